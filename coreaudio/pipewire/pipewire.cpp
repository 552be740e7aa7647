// The audio layer over native PipeWire (libpipewire-0.3), its own client of
// the daemon rather than one of pipewire-pulse's: the capture is a stream
// that every application's playback stream is linked into (MonitorStream),
// whose IO block the cycle clock calls once per cycle; the process objects are a snapshot of the
// registry's clients. The capture follows a choice of processes
// (MonitorStream). Daemon failures are given as the libpulse backend gives
// them (statusOf in session.h). Here: the run-time probe, the set-up
// deadlines and the backend's table.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "coreaudio/backends/backend.h"
#include "coreaudio/pipewire/monitor_stream.h"
#include "coreaudio/pipewire/process_list.h"
#include "coreaudio/pipewire/session.h"

namespace coreaudio::pipewire {

namespace {

// ---- the run-time choice and the set-up deadlines ---------------------------

// A daemon that does not answer ends capture set-up by kSetUpBudget and
// mic-users by kMicUsersBudget, counted from the probe when there was one
// (it has spent part of them), else from the call.
constexpr cycles::Nanoseconds kProbeTimeout = 1 * cycles::kNanosecondsPerSecond;
constexpr cycles::Nanoseconds kSetUpBudget = 4 * cycles::kNanosecondsPerSecond;
constexpr cycles::Nanoseconds kMicUsersBudget = 2500 * cycles::kNanosecondsPerMillisecond;
cycles::Nanoseconds probedAt = 0;

cycles::Nanoseconds deadlineAfter(cycles::Nanoseconds budget) {
  cycles::Nanoseconds from = probedAt != 0 ? probedAt : cycles::monotonicNow();
  probedAt = 0;  // the probe's head start counts once
  return from + budget;
}

// Whether a socket lies where libpipewire would connect: PIPEWIRE_REMOTE (a
// path, or a name in the runtime directory), else pipewire-0, in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR. Where there is none (a
// PulseAudio desktop), the library is not even loaded: it would only cost
// the process its memory.
bool socketThere() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string path = remote && *remote ? remote : "pipewire-0";
  if (path.front() != '/') {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return false;
    path = std::string(dir) + "/" + path;
  }
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The probe's connection, kept for the look at the processes that follows
// it in mic-users mode: one answer costs one connection. A capture, which
// makes a connection of its own, lets it go first.
std::unique_ptr<Connection> probed;

// PipeWire is there when this user's socket takes a connection and the
// library loads. No socket, or one nobody listens on (PulseAudio; a sandbox
// that offers only the pulse socket), fails at once: libpulse then. A daemon
// that takes the connection but does not answer within a second is PipeWire
// all the same, wedged or slow, and pipewire-pulse would be no better: the
// native backend then waits out the set-up deadline and reports the timeout.
bool daemonAnswers() {
  if (!socketThere() || !loadLibrary()) return false;
  probedAt = cycles::monotonicNow();
  // It watches recorders, as the look at the processes needs.
  auto connection = std::make_unique<Connection>("vesk-pipewire-probe");
  const int res = connection->open("Vesk Audio Tap", true, probedAt + kProbeTimeout);
  if (res != 0 && !(res == -ETIMEDOUT && connection->connected())) return false;
  probed = std::move(connection);
  return true;
}

std::unique_ptr<backends::MonitorSource> newSource() {
  probed.reset();
  return std::make_unique<MonitorStream>();
}

cycles::Nanoseconds setUpDeadline() {
  return deadlineAfter(kSetUpBudget);
}

bool processSnapshot(std::vector<backends::ProcessEntry>& processes) {
  return snapshotProcesses(processes, deadlineAfter(kMicUsersBudget), std::move(probed));
}

}  // namespace

}  // namespace coreaudio::pipewire

namespace coreaudio::backends {

const Backend pipewire = {
    "pipewire",
    coreaudio::pipewire::daemonAnswers,
    coreaudio::pipewire::newSource,
    coreaudio::pipewire::setUpDeadline,
    coreaudio::pipewire::processSnapshot,
    true,  // MonitorStream links only the nodes of the chosen processes
};

}  // namespace coreaudio::backends
