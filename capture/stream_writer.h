// The raw PCM stream's writer: one thread that owns standard output in
// capture mode and hands on what ioBlock put in the stream ring; and the
// complete writes that every other output (event lines, the mic-users
// answer) goes through.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace capture {

// The system calls the writer makes, behind one seam so that tests can make
// them return EINTR, EAGAIN, EPIPE or a short count.
struct WriterCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*poll)(pollfd* fds, nfds_t count, int timeout);
};
extern WriterCalls writerCalls;
extern const WriterCalls kSystemWriterCalls;

enum class WriteResult {
  written,     // every byte reached the descriptor
  readerGone,  // the reader closed its end (EPIPE)
  failed,      // any other error, left in errno; the rest was dropped
};

// Hands all `size` bytes to `fd`, looping on short writes and EINTR, and
// waiting for room where the descriptor was made non-blocking by someone
// else (EAGAIN). Never allocates.
WriteResult writeAll(int fd, const void* data, std::size_t size);

// The most bytes one write of the stream hands to `fd`, in whole frames of
// `frameBytes`. On a pipe or a socket it is at most PIPE_BUF, which the
// kernel takes all or nothing: whenever the tool ends, even with the writer
// blocked on a reader that stopped reading, the reader has whole frames only.
std::size_t streamChunkBytes(int fd, std::size_t frameBytes);

// Hands everything the ring holds now to `fd`, in writes of at most
// `chunkBytes` (silence: `silentChunkBytes`, at most 64 KiB). Stops at the
// first write that fails. The writer thread's one job; the consumer side of
// the ring, so one thread at a time.
WriteResult writeFromRing(int fd, std::size_t chunkBytes, std::size_t silentChunkBytes);

// Starts the writer thread on `fd` for the stream ring (capture::ring). It
// takes no signals. Call once, on the main thread, once the ring is
// allocated and before the device starts. A write error ends the capture
// through lifecycle::requestExit: EPIPE as the reader gone, any other as a
// failed write with its errno; the writer writes nothing more after it.
void startStreamWriter(int fd);

// Lets the writer hand on what is left in the ring (and the silence of an
// overflow still open), waiting at most `bound`. True when it got through.
// Call on the main thread once the device has stopped. The writer may stay
// blocked in write() after this returns: the process exits around it.
bool finishStreamWriter(std::chrono::milliseconds bound);

}  // namespace capture
