/*
 * Starts the fake-backed tool as a child process and lets a test drive it, read its output and
 * learn how it ended. startTool hands the tool its JSON script and a log path through the
 * environment; the tool's calls are then read back from that log, one JSON object per line, which
 * is how the waiting and teardown helpers know what it has done. Waits take a bound and report a
 * timeout through their result. A tool started through an intermediate process is also entered in
 * the shared list `intermediates`, from which endIntermediate later lets that process go.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "coreaudio/fake/fake.h"

extern char** environ;

namespace support {
namespace {

std::atomic<int> runCounter{0};

// The pid keeps test processes running side by side apart, the counter keeps the runs within one
// process apart.
std::string newLogPath() {
  return "/tmp/vesk-fake-" + std::to_string(::getpid()) + "-" + std::to_string(runCounter++) +
         ".log";
}

// The message comes from errno, so nothing that could change errno may stand between the failed
// call and this check.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Inherited VESK_FAKE_ entries are left out first: a second VESK_FAKE_SCRIPT in the block would
// leave it open which one the tool sees.
std::vector<std::string> environmentWith(const nlohmann::json& script, const std::string& log) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("VESK_FAKE_", 0) != 0) env.push_back(text);
  }
  env.push_back("VESK_FAKE_SCRIPT=" + script.dump());
  env.push_back("VESK_FAKE_LOG=" + log);
  return env;
}

// The result points into `strings`, which must outlive it and stay unchanged until the spawn. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Intermediate processes by tool pid: the write end that keeps each alive.
std::vector<std::pair<pid_t, std::pair<pid_t, int>>> intermediates;

}  // namespace

// The caller owns the descriptors in `out` and `err` and has to reap the process, for instance
// with waitEnd. A stream that the options close or send elsewhere comes back as -1.
ToolProcess startTool(const nlohmann::json& script, const StartOptions& options) {
  ToolProcess tool;
  tool.logPath = newLogPath();
  ::unlink(tool.logPath.c_str());
  int out[2];
  int err[2];
  if (options.socketOut) {
    // Close-on-exec keeps these ends out of the tool, and out of other tools started meanwhile,
    // where a stray write end would hold back end-of-file. The dup2 actions below make copies
    // without the flag, so the tool keeps its stdout and stderr.
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0, "socketpair");
  } else {
    check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  }
  check(::pipe2(err, O_CLOEXEC) == 0, "pipe");

  // A launcher goes in front: launcher {a, b} with args {x} runs `a b <tool> x`, and argv[0] is
  // then the launcher.
  std::vector<std::string> argStrings = options.launcher;
  argStrings.push_back(VESK_FAKE_TOOL);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = environmentWith(script, tool.logPath);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.closeOutAndErr) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, options.stdoutFd >= 0 ? options.stdoutFd : out[1],
                                     STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.stderrFd >= 0 ? options.stderrFd : err[1],
                                     STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : options.blockedSignals) sigaddset(&blocked, signal);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  // Without this flag the tool would inherit the signal mask of the calling thread. With it,
  // exactly `blockedSignals` are blocked, and none if that list is empty.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  if (!options.throughIntermediate) {
    check(::posix_spawnp(&tool.pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0,
          "posix_spawn");
  } else {
    // `report` brings the tool's pid back, since only the middle process learns it from the spawn.
    // `hold` keeps the middle process alive: it blocks reading until the test closes hold[1]. For
    // that to work it must first close its own copy of hold[1], or its read would never end.
    int report[2];
    int hold[2];
    check(::pipe2(report, O_CLOEXEC) == 0 && ::pipe2(hold, O_CLOEXEC) == 0, "pipe");
    const pid_t middle = ::fork();
    check(middle >= 0, "fork");
    if (middle == 0) {
      ::close(hold[1]);
      ::close(report[0]);
      pid_t child = -1;
      if (::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
        ::_exit(127);
      }
      [[maybe_unused]] ssize_t w = ::write(report[1], &child, sizeof(child));
      char byte;
      [[maybe_unused]] ssize_t r = ::read(hold[0], &byte, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    check(::read(report[0], &tool.pid, sizeof(tool.pid)) == sizeof(tool.pid), "read pid");
    ::close(report[0]);
    // The middle process still holds the fork's copies of out[1] and err[1], so these pipes reach
    // end-of-file only after endIntermediate as well as the tool's own end.
    intermediates.push_back({tool.pid, {middle, hold[1]}});
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // This process has just closed its write ends; had it kept them, readToEnd could never see
  // end-of-file and would run into its bound.
  tool.out = out[0];
  tool.err = err[0];
  if (options.closeOutAndErr) {
    ::close(tool.out);
    ::close(tool.err);
    tool.out = tool.err = -1;
  } else {
    if (options.stdoutFd >= 0) {
      ::close(tool.out);
      tool.out = -1;
    }
    if (options.stderrFd >= 0) {
      ::close(tool.err);
      tool.err = -1;
    }
  }
  return tool;
}

namespace {

// Gives 0 when the process is already gone, which ends a walk up the tree. Searching from the
// right copes with a ')' inside the name: `42 (a) b) S 7 ...` gives 7.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // pid (comm) state ppid ...: the name may hold spaces, so after its ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

// Finds the tool by the executable it runs, so it doesn't matter how many shells or launchers lie
// between. The walk starts at the parent, so `ancestor` itself is never the answer.
std::optional<pid_t> findToolUnder(pid_t ancestor, std::chrono::milliseconds bound) {
  std::error_code error;
  const auto tool = std::filesystem::canonical(VESK_FAKE_TOOL, error);
  std::optional<pid_t> found;
  waitUntil(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
          const std::string name = entry.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          std::error_code ignored;
          // A process that has ended or may not be inspected gives an empty path here and is
          // passed over.
          if (std::filesystem::read_symlink(entry.path() / "exe", ignored) != tool) continue;
          const pid_t pid = std::stoi(name);
          for (pid_t up = parentOf(pid); up > 1; up = parentOf(up)) {
            if (up == ancestor) {
              found = pid;
              return true;
            }
          }
        }
        return false;
      },
      bound);
  return found;
}

// Closing the hold pipe ends the middle process's read, it exits, and waitpid reaps it. The tool,
// if still running, thereby loses its parent. For a tool started directly there is no entry and
// nothing happens.
void endIntermediate(const ToolProcess& tool) {
  for (auto& [toolPid, middle] : intermediates) {
    if (toolPid != tool.pid) continue;
    ::close(middle.second);
    int status = 0;
    ::waitpid(middle.first, &status, 0);
  }
}

namespace {

// Reads until fread gives nothing instead of asking for the size, because files under /proc report
// a size of 0. A file that can't be opened gives an empty string.
std::string fileText(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
    std::fclose(file);
  }
  return text;
}

// What a process that failed to end is doing, thread by thread, for the log.
void describeStuck(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string report =
      "process " + std::to_string(pid) + " did not end:\n" + fileText(base + "/status");
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
    const std::string path = task.path().string();
    report += "thread " + task.path().filename().string() + " " + fileText(path + "/comm") +
              "  wchan " + fileText(path + "/wchan") + "\n  syscall " + fileText(path + "/syscall");
    const std::string status = fileText(path + "/status");
    const auto blocked = status.find("SigBlk");
    if (blocked != std::string::npos)
      report += "  " + status.substr(blocked, status.find('\n', blocked) - blocked) + "\n";
  }
  std::fputs(report.c_str(), stderr);
}

}  // namespace

// `pid` must be a direct child not yet reaped, since success here reaps it. Exit code 3 gives
// {true, 3}, death by SIGTERM {false, 15}. On a timeout the process is described on stderr and
// left running.
std::optional<Ended> waitEnd(pid_t pid, std::chrono::milliseconds bound) {
  std::optional<Ended> ended;
  const bool done = waitUntil(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        ended =
            WIFEXITED(status) ? Ended{true, WEXITSTATUS(status)} : Ended{false, WTERMSIG(status)};
        return true;
      },
      bound);
  if (!done) describeStuck(pid);
  return ended;
}

namespace {

// Returns what has arrived when `enough` agrees, at end-of-file, on a read error or at the
// deadline, so callers must check the length. One deadline covers all reads: a slow trickle of
// data doesn't extend it.
std::string readUntil(int fd, std::chrono::milliseconds bound,
                      const std::function<bool(const std::string&)>& enough) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buffer[65536];
  while (!enough(data)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // A timeout and an interrupted poll both go round again; the deadline check above decides
    // whether to stop.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

std::string readToEnd(int fd, std::chrono::milliseconds bound) {
  return readUntil(fd, bound, [](const std::string&) { return false; });
}

// May return more than `count` bytes, as each read takes whatever is there, up to the buffer's
// size.
std::string readAtLeast(int fd, std::size_t count, std::chrono::milliseconds bound) {
  return readUntil(fd, bound, [count](const std::string& data) { return data.size() >= count; });
}

// The output is read before the wait because a tool blocked on a full pipe could not exit. Each of
// the three steps gets the whole bound, so the call may take up to three times as long.
Outcome runToEnd(const ToolProcess& tool, std::chrono::milliseconds bound) {
  Outcome outcome;
  outcome.out = readToEnd(tool.out, bound);
  outcome.err = readToEnd(tool.err, bound);
  outcome.end = waitEnd(tool.pid, bound);
  return outcome;
}

std::vector<nlohmann::json> readLog(const std::string& path) {
  std::vector<nlohmann::json> log;
  std::ifstream file(path);
  std::string line;
  // The writer may be in the middle of a line: one without its newline yet is
  // read next time.
  while (std::getline(file, line) && !file.eof()) log.push_back(nlohmann::json::parse(line));
  return log;
}

std::vector<std::string> ops(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> names;
  for (const auto& entry : log) names.push_back(entry.at("op").get<std::string>());
  return names;
}

const std::vector<std::string> kFullTeardown{"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                                             "AudioHardwareDestroyAggregateDevice",
                                             "AudioHardwareDestroyProcessTap"};

// Lists in log order what followed the first AudioDeviceStart, less listener, property and I/O
// entries: AudioDeviceStart, ioDone, AudioDeviceStop gives just AudioDeviceStop. An op not named
// below is kept, so an unexpected call shows up in a comparison. Without a start the list is
// empty.
std::vector<std::string> teardownCalls(const ToolProcess& tool) {
  const auto all = ops(readLog(tool.logPath));
  const auto start = std::find(all.begin(), all.end(), "AudioDeviceStart");
  std::vector<std::string> after;
  for (auto it = start == all.end() ? all.end() : start + 1; it != all.end(); ++it) {
    if (*it != "AudioDeviceAddLostListener" && *it != "AudioTapAddFormatListener" &&
        *it != "AudioDeviceAddFormatListener" && *it != "removeListeners" &&
        *it != "AudioObjectGetPropertyData" && *it != "ioDone" && *it != "ioPaused" &&
        *it != "requestFormatReport") {
      after.push_back(*it);
    }
  }
  return after;
}

bool waitInstalled(const ToolProcess& tool, std::chrono::milliseconds bound) {
  return waitUntil(
      [&] {
        const auto names = ops(readLog(tool.logPath));
        return std::find(names.begin(), names.end(), "AudioDeviceAddLostListener") != names.end();
      },
      bound);
}

// `bound` covers only the end after the signal; the wait before it uses waitInstalled's default.
// An empty result means either wait ran out.
std::optional<Ended> signalWhenInstalled(const ToolProcess& tool, int signal,
                                         std::chrono::milliseconds bound) {
  if (!waitInstalled(tool)) return std::nullopt;
  ::kill(tool.pid, signal);
  return waitEnd(tool.pid, bound);
}

// The first entry with this op, or a JSON null if there is none.
nlohmann::json logEntry(const ToolProcess& tool, const std::string& op) {
  for (const auto& entry : readLog(tool.logPath)) {
    if (entry.value("op", "") == op) return entry;
  }
  return nullptr;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
  // Fields 14 and 15 of /proc/<pid>/stat, after the parenthesised name.
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string field;
  long long ticks = 0;
  // The text after the name begins with field 3, hence the first index. User and system time are
  // added up: 25 and 5 ticks at 100 per second make 30 * 1000 / 100 = 300 ms.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Samples are interleaved in native byte order: 2 frames of 2 channels give 16 bytes, both
// channels of frame 0 before those of frame 1.
std::string fakeStream(std::size_t frames, std::uint32_t channels) {
  std::string bytes;
  bytes.reserve(frames * channels * sizeof(float));
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      const float value = coreaudio::fake::sampleValue(frame, channel);
      bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
  }
  return bytes;
}

}  // namespace support
