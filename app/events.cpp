// Event-line encoding and the error exit.
#include "app/events.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>

#include "capture/stream_writer.h"

namespace app {

std::optional<std::string> eventLine(const Event& event) {
  try {
    // Compact, UTF-8 as is; invalid UTF-8 throws and the event is dropped.
    std::string line = event.dump();
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void emit(const Event& event) {
  if (auto line = eventLine(event)) {
    capture::writeAll(STDERR_FILENO, line->data(), line->size());
  }
}

void fail(const std::string& code, const std::string& message) {
  emit(Event{{"event", "error"}, {"code", code}, {"message", message}});
  std::exit(1);
}

std::string newUUID() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

}  // namespace app
