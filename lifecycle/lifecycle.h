// Shutdown and supervision: how a capture run ends.
//
// Every way a capture run ends (SIGTERM or SIGINT, the parent gone, the
// reader of standard output gone, the audio device lost for good) becomes a
// request to the main loop, and the main loop alone runs the one teardown,
// once, whichever request came first. The teardown first makes any write the
// IO thread is blocked in give up, then stops the device (which waits for the
// IO block to return), destroys the IO proc, the aggregate device and the
// tap, and ends the process.
//
// Two halves behind this header:
//   lifecycle/lifecycle.cpp     the platform-free teardown (this file's
//                               handleTermination, cleanup, endCapture)
//   lifecycle/loop_posix.cpp    the main loop, signals and parent watch on
//                               Linux (self-pipe, pidfd)
//   lifecycle/loop_macos.cpp    the same on libdispatch
#pragma once

#include <cstdint>

namespace lifecycle {

enum class ExitReason : std::uint8_t {
  terminate,   // SIGTERM or SIGINT
  parentGone,  // the parent process ended
  readerGone,  // the reader of standard output closed its end
  deviceLost,  // the audio device stopped for good
  formatLost,  // the tap's format changed to one the tool cannot convert
};

// ---- platform half ---------------------------------------------------------

// Remembers the parent process as it is at start and makes what requestExit
// needs. Call once, first thing in main, before any other thread runs.
void prepare();

// Installs, in this order: SIGPIPE ignored; SIGTERM observed; SIGINT
// observed; the parent watch. From here on each of them leads to endCapture
// on the main loop. Call once, after a successful set-up.
void install();

// Serves the main loop on the calling (main) thread. Never returns: the
// process ends inside endCapture.
[[noreturn]] void runMainLoop();

// Asks the main loop to end the capture. Safe from any thread and from a
// signal handler; only the first request is acted on. `status` is kept for
// ExitReason::deviceLost and ExitReason::formatLost.
void requestExit(ExitReason reason, std::int32_t status = 0);

// ---- platform-free half ------------------------------------------------------

// The one teardown. Runs on the main loop, once. Ends the process: status 0,
// or for deviceLost and formatLost an "error" event and status 1.
[[noreturn]] void endCapture(ExitReason reason, std::int32_t status);

// The termination handler: the full teardown, then exit status 0.
[[noreturn]] void handleTermination();

// Destroys the aggregate device, then the process tap.
void cleanup();

}  // namespace lifecycle
