// The writer thread of the raw PCM stream.
#include "capture/stream_writer.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/capture.h"
#include "capture/stream_wake.h"
#include "capture/thread_name.h"

namespace capture {
namespace {

// Silence comes from here: zero pages that are never written.
constexpr std::size_t kSilenceBytes = 64 * 1024;
unsigned char silence[kSilenceBytes];

std::size_t wholeFrames(std::size_t bytes, std::size_t frameBytes) {
  return std::max(frameBytes, bytes / frameBytes * frameBytes);
}

// Cleared for good once the kernel turns down writes that never wait (one
// older than pipes' RWF_NOWAIT). The consumer's alone, like the ring's side.
bool spansWork = true;

// One write of `bytes` that never waits: how many the pipe took (all, or
// whole pages), 0 when it had no room, -1 with errno on a failure.
ssize_t writeWithoutWaiting(int fd, const unsigned char* data, std::size_t bytes) {
#if defined(__linux__) && defined(RWF_NOWAIT)
  iovec piece{const_cast<unsigned char*>(data), bytes};
  for (;;) {
    const ssize_t taken = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (taken >= 0) return taken;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
#else
  (void)fd;
  (void)data;
  (void)bytes;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// The first `bytes` of `chunk`, as a chunk to release.
StreamRing::Chunk firstOf(const StreamRing::Chunk& chunk, std::size_t bytes) {
  return {chunk.data, bytes};
}

// Shared by the writer thread and the main thread; never freed, since the
// process may exit with the writer still blocked in write().
struct Writer {
  int fd = -1;
  StreamFailed failed = nullptr;
  std::size_t chunkBytes = 0;
  std::size_t silentChunkBytes = 0;
  std::size_t spanBytes = 0;
  std::atomic<bool> finishing{false};
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
};
Writer* writer = nullptr;

void markDone(Writer& self) {
  {
    std::lock_guard lock(self.mutex);
    self.done = true;
  }
  self.doneChanged.notify_all();
}

// Linux: the writer never preempts the thread that wakes it. Woken by the
// device's IO thread in the middle of its cycle, a writer of the default
// policy would take the CPU from it at once, and the IO thread would have to
// be run again to finish its cycle: two switches more per cycle, for nothing,
// since the ring holds 2 seconds. As a batch thread it runs once the IO
// thread sleeps, or on another CPU, with the same share of CPU time as
// before. (A real-time IO thread is never preempted by it anyway.)
void yieldToWaker() {
#if defined(__linux__)
  const sched_param none{};
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
#endif
}

void runWriter(Writer& self) {
  nameThisThread("vesk-writer");
  yieldToWaker();
  for (;;) {
    const app::WriteResult result =
        writeFromRing(self.fd, self.chunkBytes, self.silentChunkBytes, self.spanBytes);
    if (result != app::WriteResult::written) {
      self.failed(result == app::WriteResult::readerGone ? EPIPE : errno);
      break;
    }
    // Finishing, and the ring seen empty after that: done. The wake is
    // sticky, so one that comes between the check and the wait is kept.
    if (self.finishing.load(std::memory_order_acquire) &&
        ring.peek(self.chunkBytes, self.silentChunkBytes).bytes == 0) {
      break;
    }
    waitForStreamWake(kWriterPatience);
  }
  markDone(self);
}

}  // namespace

app::WriteResult writeFromRing(int fd, std::size_t chunkBytes, std::size_t silentChunkBytes,
                               std::size_t spanBytes) {
  silentChunkBytes = std::min(silentChunkBytes, kSilenceBytes);
  spanBytes = std::min(spanBytes, kSilenceBytes);
  // Until the pipe has no room: then the rest goes in writes that may wait.
  bool spans = spansWork && spanBytes > chunkBytes;
  for (;;) {
    const StreamRing::Chunk chunk =
        spans ? ring.peek(spanBytes, spanBytes) : ring.peek(chunkBytes, silentChunkBytes);
    if (chunk.bytes == 0) return app::WriteResult::written;
    const unsigned char* data = chunk.data != nullptr ? chunk.data : silence;
    if (spans) {
      const ssize_t taken = writeWithoutWaiting(fd, data, chunk.bytes);
      if (taken < 0 && errno == EPIPE) return app::WriteResult::readerGone;
      if (taken < 0 && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) {
        return app::WriteResult::failed;
      }
      if (taken < 0) spansWork = false;
      if (taken <= 0 || static_cast<std::size_t>(taken) < chunk.bytes) spans = false;
      if (taken <= 0) continue;
      auto handed = static_cast<std::size_t>(taken);
      // Whole pages are whole frames here (streamSpanBytes); were a frame cut
      // all the same, its rest goes at once, in one write the kernel takes
      // whole.
      if (const std::size_t cut = handed % ring.frameBytes(); cut != 0) {
        const std::size_t rest = std::min(ring.frameBytes() - cut, chunk.bytes - handed);
        const app::WriteResult result = app::writeAll(fd, data + handed, rest);
        if (result != app::WriteResult::written) return result;
        handed += rest;
      }
      ring.release(firstOf(chunk, handed));
      continue;
    }
    const app::WriteResult result = app::writeAll(fd, data, chunk.bytes);
    if (result != app::WriteResult::written) return result;
    ring.release(chunk);
  }
}

std::size_t streamSpanBytes(int fd, std::size_t frameBytes) {
#if defined(__linux__) && defined(RWF_NOWAIT)
  struct stat info {};
  // A write the pipe cannot take whole stops at a page's end, after what it
  // merged into the last page (the write's size modulo the page): whole
  // frames when a frame's size divides PIPE_BUF, and so the page.
  const bool wholePages = frameBytes != 0 && PIPE_BUF % frameBytes == 0;
  if (wholePages && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
    return wholeFrames(kSilenceBytes, frameBytes);
  }
#else
  (void)fd;
  (void)frameBytes;
#endif
  return 0;
}

std::size_t streamChunkBytes(int fd, std::size_t frameBytes) {
  constexpr std::size_t kLargeChunk = 1 << 20;
  struct stat info {};
  const bool atomicWrites =
      ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
  return wholeFrames(atomicWrites ? PIPE_BUF : kLargeChunk, frameBytes);
}

void startStreamWriter(int fd, StreamFailed failed) {
  auto* self = new Writer;
  self->fd = fd;
  self->failed = failed;
  self->chunkBytes = streamChunkBytes(fd, ring.frameBytes());
  self->silentChunkBytes =
      std::min(self->chunkBytes, wholeFrames(kSilenceBytes, ring.frameBytes()));
  self->spanBytes = streamSpanBytes(fd, ring.frameBytes());
  writer = self;
  // The writer takes no signals: SIGTERM and SIGINT belong to the main loop,
  // and a gone reader is EPIPE here, not SIGPIPE.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread(runWriter, std::ref(*self)).detach();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool finishStreamWriter(std::chrono::milliseconds bound) {
  Writer* self = writer;
  if (self == nullptr) return true;
  ring.closeOverflow();
  self->finishing.store(true, std::memory_order_release);
  wakeStreamWriter();
  std::unique_lock lock(self->mutex);
  return self->doneChanged.wait_for(lock, bound, [&] { return self->done; });
}

}  // namespace capture
