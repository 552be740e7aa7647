// Complete writes through the seam of the system calls.
#include "app/events/write_all.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>

namespace app {
namespace {

ssize_t systemWrite(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int systemPoll(pollfd* fds, nfds_t count, int timeout) {
  return ::poll(fds, count, timeout);
}

// Waits until `fd` takes bytes again.
bool waitForRoom(int fd) {
  for (;;) {
    pollfd descriptor{fd, POLLOUT, 0};
    // The timeout of -1 sets no limit, so a stalled reader holds writeAll here; emitBy bounds its
    // own wait by running the write on a helper thread.
    const int ready = writerCalls.poll(&descriptor, 1, -1);
    // An error or hang-up also counts as ready; revents is not examined because the next write
    // reports the cause in errno.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

const WriterCalls kSystemWriterCalls = {systemWrite, systemPoll};
WriterCalls writerCalls = kSystemWriterCalls;

WriteResult writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // A size of zero makes no system call and counts as written.
  while (size > 0) {
    const ssize_t written = writerCalls.write(fd, bytes, size);
    if (written > 0) {
      // If 4 of 10 bytes go out, the next call starts at byte 4 with 6 left.
      bytes += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitForRoom(fd)) return WriteResult::failed;
      continue;
    }
    if (written < 0 && errno == EPIPE) return WriteResult::readerGone;
    // A zero return sets no errno, so a stale value would otherwise reach the caller.
    if (written == 0) errno = EIO;  // a descriptor that takes nothing and says nothing
    return WriteResult::failed;
  }
  return WriteResult::written;
}

}  // namespace app
