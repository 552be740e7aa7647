// Shutdown and supervision: how a capture run ends.
//
// Every way a capture run ends (SIGTERM or SIGINT, the parent gone, the
// reader of standard output gone, a failed write of the stream, the audio
// device lost for good) becomes a request to the main loop, and the main loop
// alone runs the one teardown, once, whichever request came first. The
// teardown stops the device (at once: the IO block never waits), destroys the
// IO proc, the aggregate device and the tap, gives the stream's writer thread
// a bounded moment to hand on what is left, and ends the process, whatever
// the writer is doing.
//
// Two halves behind this header:
//   lifecycle/lifecycle.cpp     the platform-free teardown (this file's
//                               handleTermination, cleanup, endCapture)
//   lifecycle/loop_posix.cpp    the main loop, signals, parent watch and the
//                               writer's wake on Linux (eventfd, pidfd, futex)
//   lifecycle/loop_macos.cpp    the same on libdispatch
#pragma once

#include <chrono>
#include <cstdint>

namespace lifecycle {

enum class ExitReason : std::uint8_t {
  terminate,    // SIGTERM or SIGINT
  parentGone,   // the parent process ended
  readerGone,   // the reader of standard output closed its end
  deviceLost,   // the audio device stopped for good
  writeFailed,  // a write of the stream failed; the status is its errno
  formatLost,   // the tap's format changed to one the tool cannot convert
};

// How long the teardown lets the writer hand on what is left in the ring.
inline constexpr std::chrono::milliseconds kDrainBound{100};
// Every ending is over within a second of its cause; an error line gets what
// the teardown leaves of that, less a margin for the exit itself.
inline constexpr std::chrono::milliseconds kEndingBound{1000};
inline constexpr std::chrono::milliseconds kExitMargin{100};

// ---- platform half ---------------------------------------------------------

// Remembers the parent process as it is at start and makes what requestExit
// needs. Call once, first thing in main, before any other thread runs.
void prepare();

// Installs, in this order: SIGPIPE ignored (it already is: app::run ignores
// it first thing, in both modes); SIGTERM observed; SIGINT observed; the
// parent watch. Linux: the parent is the process that was the parent at
// prepare(), PID 1 included; it is gone when it ends or getppid() changes. From here on each of
// them leads to endCapture on the main loop. Call once, after a successful set-up (which has held
// SIGTERM and SIGINT: one that arrived since then is handled now).
void install();

// Serves the main loop on the calling (main) thread. Never returns: the
// process ends inside endCapture.
[[noreturn]] void runMainLoop();

// Asks the main loop to end the capture. Safe from any thread and from a
// signal handler; only the first request is acted on. `status` is kept for
// ExitReason::deviceLost, ExitReason::writeFailed and ExitReason::formatLost.
void requestExit(ExitReason reason, std::int32_t status = 0);

// The stream writer's wake. wakeStreamWriter is safe on a real-time thread:
// no lock, no allocation, never waits (Linux: a futex wake, made only while
// the writer sleeps; macOS: a semaphore signal). waitForStreamWake returns
// once wakeStreamWriter has been called since it last returned (at once if
// so already); it may also return early. One waiting thread at a time.
void wakeStreamWriter();
void waitForStreamWake();

// From here on SIGTERM and SIGINT no longer end the process by themselves:
// they wait for the main loop. Set-up calls it on the main thread right
// before the device starts; until then both keep their inherited
// disposition. Linux: blocked in the calling thread, and so in every thread
// started from then on (the writer, the device's IO thread); the main loop
// opens them only while it waits. macOS: observed by dispatch sources on the
// main queue, then ignored, so no thread of the process can die of them.
void holdTerminationSignals();

// Around the device start, which can wait (for the first audio a tapped
// process plays), and the "format" line after it, which can wait too (a
// standard error nobody reads): from watchStart on, SIGTERM, SIGINT and the
// parent's end run endCapture at once on a thread of their own (on macOS, a
// queue that does not wait for set-up), whatever the start or the line does
// meanwhile, so the tool ends within a second. startReturned hands them back
// to the main loop; when an ending has already begun it never returns (the
// ending exits the process). Set-up calls both on the main thread, after
// holdTerminationSignals: startReturned once the line is written, or before
// it reports a failed start.
void watchStart();
void startReturned();

// ---- platform-free half ------------------------------------------------------

// The one teardown. Runs on the main loop, once. Ends the process: status 0,
// or for deviceLost, writeFailed and formatLost an "error" event and status 1.
[[noreturn]] void endCapture(ExitReason reason, std::int32_t status);

// The termination handler: the full teardown, then exit status 0.
[[noreturn]] void handleTermination();

// Destroys the aggregate device, then the process tap.
void cleanup();

}  // namespace lifecycle
