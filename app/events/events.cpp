// Event-line encoding and the error exit.
#include "app/events/events.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/events/write_all.h"

namespace app {
namespace {

// Set by keepStandardErrorForEvents before any other thread runs; read only
// afterwards.
int eventFd = STDERR_FILENO;

}  // namespace

void keepStandardErrorForEvents() {
  // Above 2, so it is never one of the standard descriptors; close-on-exec,
  // so that nothing the process might start inherits the parent's pipe.
  const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    ::close(copy);
    return;
  }
  // dup2 drops the close-on-exec flag on its target: descriptor 2 stays an
  // ordinary standard error, one that writes nowhere.
  const bool moved = ::dup2(null, STDERR_FILENO) == STDERR_FILENO;
  ::close(null);
  if (!moved) {
    ::close(copy);
    return;
  }
  eventFd = copy;
}

int eventDescriptor() {
  return eventFd;
}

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
    writeAll(eventFd, line->data(), line->size());
  }
}

namespace {

// One bounded line: shared by the waiting thread and the helper that writes
// it; the helper keeps it alive for as long as it runs, also when the
// process exits with the helper blocked.
struct BoundedLine {
  std::string line;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool whole = false;
};

void writeBoundedLine(const std::shared_ptr<BoundedLine>& line) {
#if defined(__APPLE__)
  ::pthread_setname_np("vesk-event-line");
#else
  ::pthread_setname_np(::pthread_self(), "vesk-event-line");
#endif
  BoundedLine& self = *line;
  const bool whole = writeAll(eventFd, self.line.data(), self.line.size()) == WriteResult::written;
  {
    std::lock_guard lock(self.mutex);
    self.done = true;
    self.whole = whole;
  }
  self.changed.notify_all();
}

}  // namespace

bool emitBy(std::chrono::steady_clock::time_point deadline, const Event& event) {
  auto line = eventLine(event);
  if (!line) return false;
  const auto self = std::make_shared<BoundedLine>();
  self->line = std::move(*line);
  // The helper takes no signals: they stay with the threads that handle them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    std::thread(writeBoundedLine, self).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return false;
  std::unique_lock lock(self->mutex);
  self->changed.wait_until(lock, deadline, [&] { return self->done; });
  return self->whole;
}

void failBy(std::chrono::steady_clock::time_point deadline, const std::string& code,
            const std::string& message) {
  emitBy(deadline, Event{{"event", "error"}, {"code", code}, {"message", message}});
  std::exit(1);
}

void fail(const std::string& code, const std::string& message) {
  failBy(std::chrono::steady_clock::now() + kFailLineBound, code, message);
}

}  // namespace app
