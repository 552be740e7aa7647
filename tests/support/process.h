// Running the fake-linked tool as a real process: pipes on its standard
// streams, its call log, bounded waits for its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace support {

using namespace std::chrono_literals;

struct ToolProcess {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
  std::string logPath;
};

struct Ended {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // exit status or signal number
  bool operator==(const Ended&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ended& ended) {
  return os << (ended.exited ? "exit status " : "signal ") << ended.code;
}

struct StartOptions {
  std::vector<std::string> args = {};
  // Start the tool from an intermediate process that the test can end, so
  // the tool loses its parent; `pid` is still the tool's.
  bool throughIntermediate = false;
  // Standard output is a socket pair, as some parents give their children.
  bool socketOut = false;
  // Standard output is this descriptor (a terminal, say); `out` is then -1.
  int stdoutFd = -1;
  // Standard error is this descriptor (a pipe the test fills, say); `err` is
  // then -1.
  int stderrFd = -1;
  // Standard output and standard error are closed when the tool starts;
  // `out` and `err` are then -1.
  bool closeOutAndErr = false;
  // Signals blocked in the mask the tool inherits.
  std::vector<int> blockedSignals = {};
  // A command the tool is started through, its path last on the command
  // line (looked up in PATH); `pid` is then the command's, and
  // findToolUnder tells the tool's.
  std::vector<std::string> launcher = {};
};

// The tool's process among the descendants of `ancestor`, once there is one.
std::optional<pid_t> findToolUnder(pid_t ancestor, std::chrono::milliseconds bound);

// Starts the tool with `script` for its fake audio layer.
ToolProcess startTool(const nlohmann::json& script, const StartOptions& options = {});

// Ends the intermediate process of a tool started through one.
void endIntermediate(const ToolProcess& tool);

// Once the tool has installed its termination handling, sends it `signal`
// and waits for its end.
std::optional<Ended> signalWhenInstalled(const ToolProcess& tool, int signal,
                                         std::chrono::milliseconds bound);

// Waits for the tool (a child, or an orphan adopted by this subreaper).
std::optional<Ended> waitEnd(pid_t pid, std::chrono::milliseconds bound);

struct Outcome {
  std::string out;
  std::string err;
  std::optional<Ended> end;
};

// For a tool that ends by itself (mic-users mode, a failed set-up): reads
// both of its streams to their end, then waits for it.
Outcome runToEnd(const ToolProcess& tool, std::chrono::milliseconds bound = 5000ms);

// Reads from `fd` until end of file, or until `bound` has passed.
std::string readToEnd(int fd, std::chrono::milliseconds bound);

// Reads from `fd` until at least `count` bytes have arrived or `bound` passed.
std::string readAtLeast(int fd, std::size_t count, std::chrono::milliseconds bound);

// The tool's call log, one JSON object per call.
std::vector<nlohmann::json> readLog(const std::string& path);
// The operation names of the log, in order.
std::vector<std::string> ops(const std::vector<nlohmann::json>& log);

// The calls after the device start that create or destroy something: the
// teardown, and nothing else (listeners, their property reads and the fake's
// own notes left out).
std::vector<std::string> teardownCalls(const ToolProcess& tool);
// What every full teardown calls, in order.
extern const std::vector<std::string> kFullTeardown;

// Waits until the tool has installed its termination handling (the last
// step of installation shows in the call log).
bool waitInstalled(const ToolProcess& tool, std::chrono::milliseconds bound = 5000ms);

// The entry of the first call named `op` in the tool's call log, or null.
nlohmann::json logEntry(const ToolProcess& tool, const std::string& op);

// CPU time the process has used so far (user and system, all threads).
std::chrono::milliseconds cpuTime(pid_t pid);

// The raw PCM stream the fake device produces: `frames` frames of
// `channels` samples from frame 0 on.
std::string fakeStream(std::size_t frames, std::uint32_t channels);

}  // namespace support
