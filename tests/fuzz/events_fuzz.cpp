// Event lines from arbitrary strings: either no line at all, or one compact
// line, ended by its only newline, that parses back to the same members in
// the same order.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/events/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string code = text.substr(0, text.size() / 3);
  const std::string message = text.substr(text.size() / 3);
  const app::Event event{{"event", "error"}, {"code", code}, {"message", message}};
  const auto line = app::eventLine(event);
  if (!line) return 0;  // not UTF-8: nothing is written
  if (line->empty() || line->back() != '\n' || line->find('\n') != line->size() - 1) std::abort();
  if (line->find_first_of(" \t\r", 0) != std::string::npos) {
    // Whitespace may only appear inside strings, never between tokens.
    if (app::Event::parse(*line).dump() + "\n" != *line) std::abort();
  }
  if (app::Event::parse(*line) != event) std::abort();
  return 0;
}
