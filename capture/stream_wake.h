// The stream writer's wake: how the producers of the stream ring (ioBlock on
// the device's IO thread, the stream clock's thread) and the teardown (the
// main thread) tell the writer thread that there is something for it.
//
// The hand-off, in order:
//   1. the producer commits its frames to the ring (capture/stream_ring.h:
//      its write position, stored with release), or the teardown raises the
//      writer's `finishing` flag (release);
//   2. then it calls wakeStreamWriter, which marks the wake pending and, only
//      when the writer sleeps, wakes it;
//   3. the writer, once waitForStreamWake returns, loads the write position
//      and the flag (acquire), and so hands on every frame committed before
//      step 2.
// The wake is sticky: a wake made while the writer is busy (between its look
// at the ring and its next wait) is kept, and that wait returns at once, so no
// committed frame is left waiting for the next cycle.
//
//   capture/stream_wake_linux.cpp   a futex word, and a count of the sleepers
//   capture/stream_wake_macos.cpp   a dispatch semaphore
#pragma once

#include <chrono>

namespace capture {

// Safe on a real-time thread: no lock, no allocation, never waits (Linux: a
// futex wake, made only while the writer sleeps; macOS: a semaphore signal,
// which enters the kernel only when the writer waits on it).
void wakeStreamWriter();

// Returns once wakeStreamWriter has been called since it last returned (at
// once if so already), or once `bound` has passed; it may also return early.
// One waiting thread at a time: the writer's.
void waitForStreamWake(std::chrono::nanoseconds bound);

}  // namespace capture
