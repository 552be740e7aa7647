// The stream writer's wake on macOS: a dispatch semaphore.
//
// Plain C++: the semaphore needs no blocks.
#include <dispatch/dispatch.h>

#include "capture/stream_wake.h"

namespace capture {
namespace {

// Signalled by the producers: dispatch_semaphore_signal is an atomic
// increment that enters the kernel only when the writer waits on it. Made
// before main runs, so both threads find it.
const dispatch_semaphore_t streamWake = dispatch_semaphore_create(0);

}  // namespace

void wakeStreamWriter() {
  dispatch_semaphore_signal(streamWake);
}

void waitForStreamWake(std::chrono::nanoseconds bound) {
  dispatch_semaphore_wait(streamWake, dispatch_time(DISPATCH_TIME_NOW, bound.count()));
}

}  // namespace capture
