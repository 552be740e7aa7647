// The platform half of lifecycle/ on macOS: the main loop is libdispatch's
// main queue. Every exit request ends up there, and only the first of them
// runs endCapture, so the teardown happens once. SIGTERM, SIGINT and the
// parent watch are observed on a serial queue of their own, which runs from
// before the device start: while the start waits (for a tapped process's
// first audio), the main thread is inside it and the main queue is not
// served, so that queue runs the teardown itself. The stream writer sleeps
// on a dispatch semaphore.
//
// Plain C++: the *_f (function pointer) forms of libdispatch need no blocks.

#include <dispatch/dispatch.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "lifecycle/lifecycle.h"

namespace lifecycle {
namespace {

// Whoever ends the tool (the main queue, or the start's watch while the
// main thread is held in set-up) reads the first request, whole.
void endRequested(void*) {
  endFirstRequest();
}

// The queue of the signal sources and the parent watch: made before the
// device starts, never waiting for set-up.
dispatch_queue_t endingQueue() {
  static const dispatch_queue_t queue = dispatch_queue_create("vesk.ending", DISPATCH_QUEUE_SERIAL);
  return queue;
}

// The device start, which can wait with the main thread inside it; whichever
// of the start's return and an ending comes first decides who ends the tool.
enum StartPhase : int { kBeforeStart, kStarting, kStarted, kEnding };
std::atomic<int> startPhase{kBeforeStart};

// On the ending queue. While the start or the format line holds the main
// thread, which then serves no queue, the first request ends the tool here:
// a signal's, the parent's, or one made before (the stream's reader gone
// while the line waits).
void endWhileStarting() {
  int starting = kStarting;
  if (!startPhase.compare_exchange_strong(starting, kEnding, std::memory_order_acq_rel)) return;
  // The HAL's teardown is not known to return while a start waits: the
  // ending's hard bound ends the process whatever it does (a private
  // aggregate device and tap die with the process), and nothing of the
  // process is destroyed under the live start.
  endFirstRequest(true);
}

void endStartingRequest(void*) {
  endWhileStarting();
}

// On the ending queue.
void endFromWatch(ExitReason reason) {
  requestExit(reason);
  endWhileStarting();
}

void onTerminationSignal(void*) {
  endFromWatch(ExitReason::terminate);
}
void onParentExit(void*) {
  endFromWatch(ExitReason::parentGone);
}
void onParentCheck(void*) {
  if (parentGone()) endFromWatch(ExitReason::parentGone);
}

// The source first, then the ignore: an arrival in between still kills the
// process (the device has not started yet), and none after it is missed. The
// source sees arrivals whatever their disposition and whatever the mask.
void observeSignal(int signalNumber) {
  dispatch_source_t source = dispatch_source_create(
      DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signalNumber), 0, endingQueue());
  dispatch_source_set_event_handler_f(source, onTerminationSignal);
  dispatch_resume(source);
  signal(signalNumber, SIG_IGN);
}

void armParentWatch() {
  // The process-exit source ends the tool as soon as the parent exits.
  if (parentAtStart() > 1) {
    dispatch_source_t exitSource =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_PROC, static_cast<uintptr_t>(parentAtStart()),
                               DISPATCH_PROC_EXIT, endingQueue());
    if (exitSource != nullptr) {
      dispatch_source_set_event_handler_f(exitSource, onParentExit);
      dispatch_resume(exitSource);
    }
  }
  // The check every 2 seconds catches what the source cannot see: a tool that
  // started orphaned, or a parent that exited before the source was armed.
  const std::uint64_t period = 2 * NSEC_PER_SEC;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, endingQueue());
  dispatch_source_set_timer(timer,
                            dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(period)),
                            period, NSEC_PER_SEC / 10);
  dispatch_source_set_event_handler_f(timer, onParentCheck);
  dispatch_resume(timer);
}

}  // namespace

void prepare() {
  recordParent();
}

// Set-up holds SIGTERM and SIGINT right before the device starts: from then
// on they are the sources' (on the ending queue, served at once), so no
// thread, the HAL's included, can die of them. The sources are never
// cancelled or released: they live as long as the process, which ends inside
// endCapture.
void holdTerminationSignals() {
  observeSignal(SIGTERM);
  observeSignal(SIGINT);
}

// The parent watch runs from before the start too.
void watchStart() {
  startPhase.store(kStarting, std::memory_order_release);
  armParentWatch();
}

void startReturned() {
  int starting = kStarting;
  if (startPhase.compare_exchange_strong(starting, kStarted, std::memory_order_acq_rel)) return;
  // The ending queue is ending the tool: it exits the process.
  for (;;) pause();
}

void install() {
  signal(SIGPIPE, SIG_IGN);
  watchDevice();
}

void runMainLoop() {
  dispatch_main();
}

// Any thread. An exchange on a lock-free atomic is safe even in a signal
// handler; dispatch_async_f formally is not, but on macOS signals arrive
// through dispatch sources, never through a raw handler that would call this.
void requestExit(ExitReason reason, std::int32_t status) {
  if (!takeFirstRequest(reason, status)) return;
  dispatch_async_f(dispatch_get_main_queue(), nullptr, endRequested);
  if (startPhase.load(std::memory_order_acquire) == kStarting) {
    dispatch_async_f(endingQueue(), nullptr, endStartingRequest);
  }
}

}  // namespace lifecycle
