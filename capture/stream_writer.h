// The raw PCM stream's writer: one thread that owns standard output in
// capture mode and hands on what ioBlock put in the stream ring, through
// complete writes (app/events/write_all.h).
#pragma once

#include <chrono>
#include <cstddef>

#include "app/events/write_all.h"

namespace capture {

// The most bytes one write of the stream hands to `fd`, in whole frames of
// `frameBytes`. On a pipe or a socket it is at most PIPE_BUF, which the
// kernel takes all or nothing: whenever the tool ends, even with the writer
// blocked on a reader that stopped reading, the reader has whole frames only.
std::size_t streamChunkBytes(int fd, std::size_t frameBytes);

// The most bytes one write of the stream hands to the pipe `fd` when the
// pipe has room for all of them (see writeFromRing), or 0: not a pipe, or
// frames of `frameBytes` that a write cut at a page's end could split, or a
// system without such writes.
std::size_t streamSpanBytes(int fd, std::size_t frameBytes);

// Hands everything the ring holds now to `fd`, in writes of at most
// `chunkBytes` (silence: `silentChunkBytes`, at most 64 KiB). Stops at the
// first write that fails. The writer thread's one job; the consumer side of
// the ring, so one thread at a time.
//
// With `spanBytes` (streamSpanBytes), a pipe first gets up to that many
// bytes in one write that never waits: the kernel copies them all, or as
// many whole pages as there is room for, so a cycle goes out in one system
// call and wakes the reader once. Only what finds no room then goes in
// writes of `chunkBytes`, which may wait: whenever the tool ends, the reader
// still has whole frames only.
app::WriteResult writeFromRing(int fd, std::size_t chunkBytes, std::size_t silentChunkBytes,
                               std::size_t spanBytes = 0);

// How long what waits in the ring below a batch of ioBlock's wakes
// (capture.h: batchWriterWakes) may wait for the writer: it looks at the ring
// this long after its last look, woken or not. Above the batch's 40 ms, so
// that a steady stream always wakes it first.
inline constexpr std::chrono::milliseconds kWriterPatience{100};

// Called on the writer thread, once, when a write of the stream fails, with
// its errno (EPIPE: the reader closed its end).
using StreamFailed = void (*)(int error);

// Starts the writer thread on `fd` for the stream ring (capture::ring). It
// takes no signals. Call once, on the main thread, once the ring is
// allocated and before the device starts. A write error goes to `failed`;
// the writer writes nothing more after it.
void startStreamWriter(int fd, StreamFailed failed);

// Lets the writer hand on what is left in the ring (and the silence of an
// overflow still open), waiting at most `bound`. True when it got through.
// Call on the main thread once the device has stopped. The writer may stay
// blocked in write() after this returns: the process exits around it.
bool finishStreamWriter(std::chrono::milliseconds bound);

}  // namespace capture
