// Complete writes: every output of the tool (the raw PCM stream, the event
// lines, the mic-users answer) reaches its descriptor through writeAll.
// Called from any thread; it keeps no state but the seam below, which tests
// set before any other thread runs.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace app {

// The system calls a complete write makes, behind one seam so that tests can
// make them return EINTR, EAGAIN, EPIPE or a short count.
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

}  // namespace app
