// Writing the raw PCM stream: complete writes, and a way out for exit paths.
#include "capture/stream_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace capture {
namespace {

std::atomic<bool> abandoned{false};
// The stream's descriptor when it is a socket: written with send() so that a
// full socket is EAGAIN without changing the socket's flags.
std::atomic<int> socketOut{-1};

ssize_t systemWrite(int fd, const void* data, std::size_t size) {
  if (fd == socketOut.load(std::memory_order_relaxed)) {
    return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return ::write(fd, data, size);
}

int systemPoll(pollfd* fds, nfds_t count, int timeout) {
  return ::poll(fds, count, timeout);
}

// Readable once writes are abandoned: wakes a writer waiting for room. Made
// on first use (openStreamOutput makes it on the main thread, before the IO
// thread runs), never closed.
struct AbandonPipe {
  int fds[2] = {-1, -1};
  AbandonPipe() {
    if (::pipe(fds) != 0) return;
    for (const int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
};

const AbandonPipe& abandonPipe() {
  static const AbandonPipe pipe;
  return pipe;
}

// Waits until `fd` takes bytes again or writes are abandoned.
bool waitForRoom(int fd) {
  for (;;) {
    if (abandoned.load(std::memory_order_acquire)) return false;
    const int wake = abandonPipe().fds[0];
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    const nfds_t count = wake >= 0 ? 2 : 1;
    const int ready = writerCalls.poll(fds, count, -1);
    if (ready < 0 && errno != EINTR) return false;
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return false;
    if (ready > 0) return true;
  }
}

}  // namespace

const WriterCalls kSystemWriterCalls = {systemWrite, systemPoll};
WriterCalls writerCalls = kSystemWriterCalls;

WriteResult writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (abandoned.load(std::memory_order_acquire)) return WriteResult::abandoned;
    const ssize_t written = writerCalls.write(fd, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitForRoom(fd)) {
        return abandoned.load(std::memory_order_acquire) ? WriteResult::abandoned
                                                         : WriteResult::failed;
      }
      continue;
    }
    if (written < 0 && errno == EPIPE) return WriteResult::readerGone;
    return WriteResult::failed;
  }
  return WriteResult::written;
}

int openStreamOutput() {
  abandonPipe();
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0) return STDOUT_FILENO;
  if (S_ISSOCK(info.st_mode)) {
    socketOut.store(STDOUT_FILENO, std::memory_order_relaxed);
    return STDOUT_FILENO;
  }
  if (S_ISFIFO(info.st_mode)) {
    // A fresh open of the same pipe: its O_NONBLOCK is ours alone.
    const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) return own;
    // No /proc: the pipe is ours to write; make it non-blocking in place.
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  }
  // Regular files and devices take bytes without waiting on a reader.
  return STDOUT_FILENO;
}

void abandonWrites() {
  abandoned.store(true, std::memory_order_release);
  if (const int wake = abandonPipe().fds[1]; wake >= 0) {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake, &byte, 1);
    errno = saved;
  }
}

bool writesAbandoned() {
  return abandoned.load(std::memory_order_acquire);
}

}  // namespace capture
