// The raw PCM stream's writer: hands every byte to the descriptor, and can be
// told to give up so that no exit path waits on a reader that stopped reading.
#pragma once

#include <poll.h>
#include <sys/types.h>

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
  abandoned,   // abandonWrites() was called; the rest was dropped
  failed,      // any other error; the rest was dropped
};

// Hands all `size` bytes to `fd`, looping on short writes and EINTR and
// waiting while the descriptor is full (EAGAIN). Never allocates.
WriteResult writeAll(int fd, const void* data, std::size_t size);

// Opens the descriptor for the raw PCM stream on standard output. Where
// standard output is a pipe it gets a non-blocking open file description of
// its own, so that a full pipe means waiting in poll, which abandonWrites
// can cut short, and the parent's description stays as it was. Call once, on
// the main thread, before the device starts.
int openStreamOutput();

// Makes the write in progress, if any, and every later write give up at once.
// Safe from any thread and from a signal handler.
void abandonWrites();
bool writesAbandoned();

}  // namespace capture
