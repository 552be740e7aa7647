// Shutdown and supervision: when and how a capture run ends.
//
// Every way a capture run ends (SIGTERM or SIGINT, the parent gone, the
// reader of standard output gone, a failed write of the stream, the audio
// device lost for good) becomes a request to the main loop, and the main loop
// alone runs the one ending, once, whichever request came first: the teardown
// of what set-up built (capture::tearDown: the device stopped, the IO proc,
// the aggregate device and the tap destroyed, the writer given a bounded
// moment), then the error line or not, and the exit, whatever the writer is
// doing. This room decides when that happens; capture/ knows how.
//
// Who calls what: app::run calls prepare, install and runMainLoop on the main
// thread, and hands set-up the four functions of capture::Supervision
// (holdTerminationSignals, watchStart, startReturned on the main thread;
// streamFailed on the writer thread). requestExit is safe from any thread and
// from a signal handler. The ending runs on the main loop, or, while the
// device start holds the main thread, on the start's watch.
//
//   lifecycle/lifecycle.cpp     the platform-free half: the first request, the
//                               parent check, the device's listeners and the
//                               ending (endCapture, handleTermination)
//   lifecycle/loop_posix.cpp    the main loop, signals and parent watch on
//                               Linux (eventfd, pidfd, ppoll)
//   lifecycle/loop_macos.cpp    the same on libdispatch
#pragma once

#include <sys/types.h>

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
// Whatever the teardown or a line does meanwhile (an audio-system call that
// hangs while its server restarts, a standard error nobody reads), the
// process ends this long after its ending began: with the error line if it
// is one's and the line has not been begun yet, and without running any
// exit-time destructor.
inline constexpr std::chrono::milliseconds kHardExitAfter{800};

// ---- platform half ---------------------------------------------------------

// Remembers the parent process as it is at start and makes what requestExit
// needs. Call once, first thing in main, before any other thread runs.
void prepare();

// Installs, in this order: SIGPIPE ignored (it already is: app::run ignores
// it first thing, in both modes); SIGTERM observed; SIGINT observed; the
// device's listeners; the parent watch. Linux: the parent is the process that
// was the parent at prepare(), PID 1 included; it is gone when it ends or
// getppid() changes. From here on each of them leads to endCapture on the
// main loop. Call once, after a successful set-up (which has held SIGTERM and
// SIGINT: one that arrived since then is handled now).
void install();

// Serves the main loop on the calling (main) thread. Never returns: the
// process ends inside endCapture.
[[noreturn]] void runMainLoop();

// Asks the main loop to end the capture. Safe from any thread and from a
// signal handler; only the first request is acted on. `status` is kept for
// ExitReason::deviceLost, ExitReason::writeFailed and ExitReason::formatLost.
void requestExit(ExitReason reason, std::int32_t status = 0);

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

// A failed write of the stream, on the writer thread: EPIPE is the reader
// gone, any other errno a failed write.
void streamFailed(int error);

// The parent at prepare(), and whether it is gone now: the tool has been
// re-parented (an orphan is adopted by PID 1 or by the nearest subreaper).
// Linux: a parent that is PID 1 from the start (a container's entrypoint)
// is a real parent, watched like any other. macOS: PID 1 is launchd, which
// only adopts, so a parent of 1 is gone.
void recordParent();
pid_t parentAtStart();
bool parentGone();

// The first exit request: recorded by one compare-and-swap on a lock-free
// word (safe in a signal handler), so that whoever ends the tool reads the
// request that won, whole; every later one is dropped. takeFirstRequest is
// true when this one won.
bool takeFirstRequest(ExitReason reason, std::int32_t status);
bool exitRequested();
ExitReason requestedReason();

// Ends the tool as the first request asks: handleTermination for SIGTERM and
// SIGINT, endCapture for the others. `duringStart`: called by the start's
// watch while the main thread may still be inside the device start (or the
// "format" line); the process then ends without exit-time destructors, none
// of which may run under a live audio-system call.
[[noreturn]] void endFirstRequest(bool duringStart = false);

// True once an ending has begun (its teardown may still run): set-up writes
// no "format" line from then on.
bool endingBegun();

// The device's listeners, in install(): a lost device and a format the tool
// cannot convert become exit requests.
void watchDevice();

// The one ending. Runs once. Tears down what set-up built, then ends the
// process: status 0, or for deviceLost, writeFailed and formatLost an
// "error" event and status 1.
[[noreturn]] void endCapture(ExitReason reason, std::int32_t status);

// The termination handler, for SIGTERM and SIGINT: the full teardown, then
// exit status 0.
[[noreturn]] void handleTermination();

}  // namespace lifecycle
