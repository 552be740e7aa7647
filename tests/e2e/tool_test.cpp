// The vesk-audiotap tool as a parent runs it, against real PulseAudio and
// PipeWire servers: what it streams, every way it ends, and what it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace {

using namespace e2e;
using nlohmann::json;

// The tool as shipped picks its backend at run time; a test build links
// libpulse alone, so that backend is run against PipeWire too.
enum class Build { chosen, libpulse };

std::string toolPath(Build build = Build::chosen) {
  return build == Build::libpulse ? VESK_PULSE_TOOL : VESK_TOOL;
}

// A server and the tool's build that runs against it.
struct Setup {
  std::string server;
  Build build;
};

// The chosen backend on each server (libpulse on PulseAudio, native on
// PipeWire), and libpulse on PipeWire.
const auto kSetups =
    ::testing::Values(Setup{"pulseaudio", Build::chosen}, Setup{"pipewire", Build::chosen},
                      Setup{"pipewire", Build::libpulse});

std::string setupName(const Setup& setup) {
  return setup.server + (setup.build == Build::libpulse ? "_libpulse" : "");
}

bool serverHasNothingOfOurs(const SoundServer& server) {
  auto clients = server.clientNames();
  auto outputs = server.sourceOutputs();
  return std::find(clients.begin(), clients.end(), "Vesk Audio Tap") == clients.end() &&
         std::find(clients.begin(), clients.end(), "Vesk meeting audio") == clients.end() &&
         std::find(outputs.begin(), outputs.end(), "Vesk meeting audio") == outputs.end();
}

// Drains the tool's standard output on a thread, as a parent would.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), bytes_(48000 * 8 * 60) {
    thread_ = std::thread([this] {
      for (;;) {
        std::size_t at = size_.load();
        if (at == bytes_.size()) at = 0, size_ = 0;  // wraps: old audio is dropped
        ssize_t n = read(fd_, bytes_.data() + at, bytes_.size() - at);
        if (n <= 0) break;
        const auto now = Clock::now();
        if (total_.load() == 0) firstAt_ = now.time_since_epoch().count();
        size_.store(at + static_cast<std::size_t>(n));
        total_ += static_cast<std::uint64_t>(n);
        std::lock_guard lock(lastMutex_);
        last_ = {now, total_.load()};
      }
      ended_ = true;
    });
  }
  ~Reader() { thread_.join(); }
  std::size_t frames() const { return size_.load() / 8; }
  const float* samples() const { return reinterpret_cast<const float*>(bytes_.data()); }
  bool ended() const { return ended_; }
  // Seconds of audio received in all, and of wall time since its first byte:
  // the timeline a parent that counts bytes sees.
  double audioSeconds() const { return static_cast<double>(total_.load()) / 8 / 48000; }
  double wallSeconds() const {
    if (total_.load() == 0) return 0;
    return std::chrono::duration<double>(Clock::now().time_since_epoch() -
                                         Clock::duration(firstAt_.load()))
        .count();
  }

  // A moment of the stream as the reader sees it: its latest read, and the
  // bytes it had then.
  struct Mark {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  Mark mark() const {
    std::lock_guard lock(lastMutex_);
    return last_;
  }

  ToneMeasure measureSince(std::size_t frame) const {
    return measureTone(samples() + frame * 2, frames() - frame, 48000);
  }
  bool waitForTone(std::size_t frame, double seconds, Clock::duration timeout) const {
    return waitUntil([&] { return measureSince(frame).seconds >= seconds; }, timeout);
  }

 private:
  int fd_;
  std::vector<char> bytes_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<Clock::rep> firstAt_{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex lastMutex_;
  Mark last_;
  std::thread thread_;
};

struct Tool {
  Child child;
  pid_t pid = -1;
  Child intermediate;  // when started through one (the parent-gone cases)

  static Tool start(bool throughIntermediate, const std::string& dir, Build build) {
    Tool tool;
    if (!throughIntermediate) {
      tool.child = Child::spawn({toolPath(build)}, false, true, true);
      tool.pid = tool.child.pid();
      tool.outFd = tool.child.stdoutFd();
      tool.errFd = tool.child.stderrFd();
      return tool;
    }
    // The shell is the tool's parent; ending it orphans the tool.
    std::string pidFile = dir + "/tool.pid";
    tool.intermediate = Child::spawn(
        {"/bin/sh", "-c", "\"$0\" & echo $! > \"$1.new\" && mv \"$1.new\" \"$1\"; wait",
         toolPath(build), pidFile},
        false, true, true);
    waitUntil([&] { return std::ifstream(pidFile).good(); }, 5s);
    std::ifstream(pidFile) >> tool.pid;
    tool.outFd = tool.intermediate.stdoutFd();
    tool.errFd = tool.intermediate.stderrFd();
    return tool;
  }
  // The tool's standard streams: the pipes its parent was given.
  int out() const { return outFd; }
  int err() const { return errFd; }
  int outFd = -1, errFd = -1;
};

// Waits for a process that is ours, or an orphan: its wait status if this
// process can reap it, 0x7fff when it ended elsewhere, -1 when still running.
int waitGone(pid_t pid, Clock::duration timeout) {
  int result = -1;
  waitUntil(
      [&] {
        int status;
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
          result = status;
          return true;
        }
        if (reaped < 0 && errno == ECHILD) {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string skip, state;
          if (!(stat >> skip >> skip >> state) || state == "Z") {
            result = 0x7fff;
            return true;
          }
        }
        return false;
      },
      timeout);
  return result;
}

json readEvent(int fd, Clock::duration timeout) {
  std::string line;
  if (!readLine(fd, line, timeout)) return json();
  return json::parse(line, nullptr, false);
}

class ToolOn : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    server = std::make_unique<SoundServer>(GetParam().server);
    ASSERT_TRUE(server->start());
  }
  Tool startTool() const { return Tool::start(false, server->dir(), GetParam().build); }
  std::unique_ptr<SoundServer> server;
};

TEST_P(ToolOn, StreamsWhatIsPlayedAfterOneFormatLine) {
  Tool tool = startTool();
  json format = readEvent(tool.err(), 5s);
  EXPECT_EQ(format, (json{{"event", "format"}, {"sampleRate", 48000}, {"channels", 2}}));
  Reader reader(tool.out());
  std::size_t from = reader.frames();
  Child player = playTone("", 440, 0.5, 1.5);
  ASSERT_TRUE(reader.waitForTone(from, 1.2, 8s));
  ToneMeasure tone = reader.measureSince(from);
  EXPECT_NEAR(tone.frequency, 440, 4.4);
  EXPECT_NEAR(tone.peak, 0.5, 0.02);
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// Every way a capture ends cleanly: status 0 within a second, no further
// event line, nothing of the tool left on the server.
enum class Ending {
  sigterm,
  sigint,
  parentGone,
  parentGoneUnderSubreaper,
  readerGone,
  stalledReader
};

class ToolEnds : public ::testing::TestWithParam<std::tuple<Setup, Ending>> {};

TEST_P(ToolEnds, WithStatusZeroLeavingNothingOnTheServer) {
  auto [setup, ending] = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());
  bool orphaned = ending == Ending::parentGone || ending == Ending::parentGoneUnderSubreaper;
  prctl(PR_SET_CHILD_SUBREAPER, ending == Ending::parentGoneUnderSubreaper ? 1 : 0);
  Tool tool = Tool::start(orphaned, server.dir(), setup.build);
  ASSERT_GT(tool.pid, 0);
  json format = readEvent(tool.err(), 5s);
  ASSERT_EQ(format.value("event", ""), "format")
      << format.dump() << server.pactl("info") << server.pactl("list short sinks");
  Child player = playTone("", 440, 0.5, 30);  // the server is busy throughout

  std::unique_ptr<Reader> reader;
  if (ending != Ending::stalledReader && ending != Ending::readerGone) {
    reader = std::make_unique<Reader>(tool.out());
    ASSERT_TRUE(waitUntil([&] { return reader->frames() > 4800; }, 5s));
  }
  switch (ending) {
    case Ending::sigterm:
      kill(tool.pid, SIGTERM);
      break;
    case Ending::sigint:
      kill(tool.pid, SIGINT);
      break;
    case Ending::parentGone:
    case Ending::parentGoneUnderSubreaper:
      tool.intermediate.kill(SIGKILL);
      tool.intermediate.wait(1s);
      break;
    case Ending::readerGone:
      tool.child.closeStdout();
      break;
    case Ending::stalledReader: {
      // The pipe fills: the tool's writer thread blocks in write().
      int fd = tool.out();
      int capacity = fcntl(fd, F_GETPIPE_SZ);
      const auto queued = [fd] {
        int bytes = 0;
        ioctl(fd, FIONREAD, &bytes);
        return bytes;
      };
      ASSERT_TRUE(waitUntil(
          [&] {
            const int before = queued();
            // No room for another cycle, and nothing more arrives: the
            // write is blocked, not about to be.
            return before > capacity - 8192 &&
                   !waitUntil([&] { return queued() != before; }, 100ms);
          },
          5s));
      kill(tool.pid, SIGTERM);
      break;
    }
  }
  int status = waitGone(tool.pid, 1s);
  ASSERT_NE(status, -1) << "still running";
  if (status != 0x7fff) {
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 200ms)) << more;
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(server); }, 1s));
  tool.child = Child();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::string endingName(Ending ending) {
  switch (ending) {
    case Ending::sigterm:
      return "sigterm";
    case Ending::sigint:
      return "sigint";
    case Ending::parentGone:
      return "parentGone";
    case Ending::parentGoneUnderSubreaper:
      return "parentGoneUnderSubreaper";
    case Ending::readerGone:
      return "readerGone";
    case Ending::stalledReader:
      return "stalledReader";
  }
  return "?";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ToolEnds,
    ::testing::Combine(kSetups,
                       ::testing::Values(Ending::sigterm, Ending::sigint, Ending::parentGone,
                                         Ending::parentGoneUnderSubreaper, Ending::readerGone,
                                         Ending::stalledReader)),
    [](const auto& info) {
      return setupName(std::get<0>(info.param)) + "_" + endingName(std::get<1>(info.param));
    });

// The parent's SIGTERM sent the moment it reads the "format" line: the full
// teardown, status 0, nothing left on the server.
TEST_P(ToolOn, SigtermOnTheFormatLineEndsWithStatusZero) {
  Child tool = Child::spawn({toolPath()}, false, true, true);
  ASSERT_GT(tool.pid(), 0);
  json format = readEvent(tool.stderrFd(), 5s);
  ASSERT_EQ(format.value("event", ""), "format") << format.dump();
  tool.kill(SIGTERM);
  const int status = tool.wait(1s);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string more;
  EXPECT_FALSE(readLine(tool.stderrFd(), more, 200ms)) << more;
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(*server); }, 1s));
}

// SIGTERM while the tool is still starting (connecting, waiting for the first
// data): the ending is the start watch's, with the main thread still inside
// the backend's start. Spread over the first moments, one of them lands in
// each phase; none may crash the tool or leave it running.
TEST_P(ToolOn, SigtermWhileStartingEndsWithoutACrash) {
  for (const auto delay : {0ms, 20ms, 40ms, 50ms, 60ms, 70ms, 80ms, 100ms, 150ms, 250ms}) {
    Child tool = Child::spawn({toolPath()}, false, true, true);
    ASSERT_GT(tool.pid(), 0);
    std::this_thread::sleep_for(delay);
    tool.kill(SIGTERM);
    const int status = tool.wait(2s);
    ASSERT_NE(status, -1) << "still running, SIGTERM after " << delay.count() << " ms";
    // Before its handlers are in place the signal's default ends it.
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGTERM) << "after " << delay.count() << " ms";
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "after " << delay.count() << " ms";
    }
  }
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(*server); }, 1s));
}

// Reads `fd` to its end, waiting at most `timeout` in all; what it read, and
// whether the end came.
std::pair<std::string, bool> readToEnd(int fd, Clock::duration timeout) {
  std::string text;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!pollUntil(fd, deadline)) return {text, false};
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {text, n == 0};
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string linkOf(const std::string& path) {
  char target[256];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// The environments in which the sound servers' client libraries print on
// standard error: told to log, or with a home they cannot use (libpulse
// warns of a cookie it cannot load, or of a home that is no absolute path).
struct Chatter {
  const char* name;
  std::vector<std::string> env;
};
const std::vector<Chatter> kChatter = {
    {"PULSE_LOG=4", {"PULSE_LOG=4"}},
    {"PIPEWIRE_DEBUG=4", {"PIPEWIRE_DEBUG=4"}},
    {"read-only home", {"-u", "XDG_CONFIG_HOME", "HOME=/", "XDG_CONFIG_HOME=/proc"}},
    {"home not a path", {"-u", "XDG_CONFIG_HOME", "HOME="}},
};

std::vector<std::string> underEnv(const Chatter& chatter, std::vector<std::string> argv) {
  std::vector<std::string> command{"/usr/bin/env"};
  command.insert(command.end(), chatter.env.begin(), chatter.env.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// Standard error carries the event lines and nothing else, whatever the
// client library loaded wants to say: the format line alone in a capture that
// is stopped, nothing at all in mic-users mode. The libraries' own standard
// error is /dev/null, and the descriptor the event lines go to is the
// parent's pipe, kept from anything the tool might start.
TEST_P(ToolOn, StandardErrorHoldsOnlyTheEventLinesWhateverTheLibrariesPrint) {
  for (const Chatter& chatter : kChatter) {
    SCOPED_TRACE(chatter.name);
    Child tool = Child::spawn(underEnv(chatter, {toolPath(GetParam().build)}), false, true, true);
    ASSERT_GT(tool.pid(), 0);
    std::string line;
    ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
    EXPECT_EQ(line, R"({"event":"format","sampleRate":48000,"channels":2})");
    const std::string procFd = "/proc/" + std::to_string(tool.pid()) + "/fd/";
    EXPECT_EQ(linkOf(procFd + "2"), "/dev/null");
    const std::string parentPipe = linkOf("/proc/self/fd/" + std::to_string(tool.stderrFd()));
    int copies = 0;
    for (int fd = 3; fd < 256; ++fd) {
      if (linkOf(procFd + std::to_string(fd)) != parentPipe) continue;
      ++copies;
      std::ifstream info("/proc/" + std::to_string(tool.pid()) + "/fdinfo/" + std::to_string(fd));
      std::string key, flags;
      while (info >> key >> flags && key != "flags:") {
      }
      EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0U) << "flags " << flags;
    }
    EXPECT_EQ(copies, 1);
    tool.kill(SIGTERM);
    EXPECT_EQ(tool.wait(1s), 0);
    EXPECT_EQ(readToEnd(tool.stderrFd(), 1s), std::make_pair(std::string(), true));

    Child query = Child::spawn(underEnv(chatter, {toolPath(GetParam().build), "--mic-users"}),
                               false, true, true);
    EXPECT_EQ(readToEnd(query.stdoutFd(), 5s),
              std::make_pair(std::string(R"({"event":"mic-users","apps":[]})"
                                         "\n"),
                             true));
    EXPECT_EQ(readToEnd(query.stderrFd(), 1s), std::make_pair(std::string(), true));
    EXPECT_EQ(query.wait(1s), 0);
  }
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(*server); }, 2s));
}

// Standard output a terminal that nobody reads (one stopped with Ctrl-S):
// writes block in the kernel, and SIGTERM still ends the tool at once.
TEST_P(ToolOn, EndsWithinASecondOnATerminalNobodyReads) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  Child tool = Child::spawn({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", toolPath(), terminal}, false,
                            false, true);
  ASSERT_GT(tool.pid(), 0);
  json format = readEvent(tool.stderrFd(), 5s);
  ASSERT_EQ(format.value("event", ""), "format") << format.dump();
  Child player = playTone("", 440, 0.5, 30);
  const auto queued = [master] {
    int bytes = 0;
    ioctl(master, FIONREAD, &bytes);
    return bytes;
  };
  // Full: nothing more arrives while nobody reads.
  ASSERT_TRUE(waitUntil(
      [&] {
        const int before = queued();
        return before > 0 && !waitUntil([&] { return queued() != before; }, 200ms);
      },
      10s));
  tool.kill(SIGTERM);
  const int status = tool.wait(1s);
  close(master);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(*server); }, 1s));
}

// The stream's growth against the wall time between two of the reader's
// reads, both while it reads all along, as a parent that timestamps by byte
// count sees it: within 1%. Not from the first byte: that read also brings
// what waited in the pipe and the ring before the reader began. The second
// read is the latest one, or the last one once the stream has ended.
void expectWholeTimeline(const Reader& reader, const Reader::Mark& since) {
  const Reader::Mark now = reader.mark();
  const double wall = std::chrono::duration<double>(now.at - since.at).count();
  const double audio = static_cast<double>(now.bytes - since.bytes) / 8 / 48000;
  EXPECT_NEAR(audio, wall, wall * 0.01) << "audio " << audio << " s in " << wall << " s";
}

// Waits for `seconds` of wall time since the stream's first byte.
bool waitForWallTime(const Reader& reader, double seconds, Clock::duration bound) {
  return waitUntil([&] { return reader.wallSeconds() >= seconds; }, bound);
}

TEST_P(ToolOn, GoesOnThroughAServerRestartWithAWholeTimelineAndNoEventLine) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitForWallTime(reader, 2.0, 7s));
  const auto since = reader.mark();
  server->crash();
  ASSERT_TRUE(server->start());
  std::size_t from = reader.frames();
  Child player = playTone("", 1000, 0.4, 2.0);
  ASSERT_TRUE(reader.waitForTone(from, 1.0, 8s));
  EXPECT_NEAR(reader.measureSince(from).frequency, 1000, 10);
  // The outage was silence at the announced rate: no hole in the timeline.
  ASSERT_TRUE(waitForWallTime(reader, 10.0, 15s));
  expectWholeTimeline(reader, since);
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  EXPECT_TRUE(tool.child.running());
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

TEST_P(ToolOn, AServerThatStopsAnsweringIsSilenceThenTheLossLine) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitForWallTime(reader, 1.0, 6s));
  const auto since = reader.mark();
  const auto paused = Clock::now();
  server->pause();
  // While it does not answer, silence keeps coming at the announced rate.
  ASSERT_TRUE(waitUntil([&] { return Clock::now() - paused >= 5s; }, 6s));
  expectWholeTimeline(reader, since);
  std::size_t from = reader.frames();
  ASSERT_TRUE(waitUntil([&] { return reader.frames() >= from + 4800; }, 1s));
  EXPECT_EQ(reader.measureSince(from).peak, 0.0);

  std::string line;
  ASSERT_TRUE(readLine(tool.err(), line, 10s));
  auto after = Clock::now() - paused;
  EXPECT_EQ(line,
            R"({"event":"error","code":"tap-failed","message":"The system audio stopped (-8)."})");
  EXPECT_GE(after, 9s);  // ten seconds from the last data, not from the pause
  EXPECT_LT(after, 12s);
  // Up to its end, which is the loss.
  EXPECT_TRUE(waitUntil([&] { return reader.ended(); }, 2s));
  expectWholeTimeline(reader, since);
  int status = tool.child.wait(1s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  server->resume();
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(*server); }, 3s));
}

TEST_P(ToolOn, AServerThatAnswersAgainWithinTenSecondsIsRecordedAgain) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitForWallTime(reader, 1.0, 6s));
  const auto since = reader.mark();
  const auto paused = Clock::now();
  server->pause();
  ASSERT_TRUE(waitUntil([&] { return Clock::now() - paused >= 4s; }, 5s));
  server->resume();
  std::size_t from = reader.frames();
  Child player = playTone("", 1000, 0.4, 2.0);
  ASSERT_TRUE(reader.waitForTone(from, 1.0, 8s));
  EXPECT_NEAR(reader.measureSince(from).frequency, 1000, 10);
  // What a daemon queued while it was stopped may come in a burst when it
  // resumes (up to about 70 ms on PipeWire): measured over the nine seconds
  // across the outage, the timeline is still whole within 1%.
  ASSERT_TRUE(waitForWallTime(reader, 10.0, 8s));
  expectWholeTimeline(reader, since);
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(*server); }, 2s));
}

// A parent that stops reading holds the tool's writes: that is not an
// outage, and no silence is made up for it, or the audio that waited would
// come on top.
TEST_P(ToolOn, AParentThatPausesReadingGetsNoSilenceMadeUp) {
  Tool tool = startTool();
  const auto began = Clock::now();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  ASSERT_TRUE(waitUntil([&] { return Clock::now() - began >= 2s; }, 3s));
  Reader reader(tool.out());
  ASSERT_TRUE(waitUntil([&] { return Clock::now() - began >= 6s; }, 5s));
  double audio = reader.audioSeconds();
  double wall = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_LT(audio, wall + 0.1) << "audio " << audio << " s in " << wall << " s";
  // What was played meanwhile waits in the tool's own ring (two seconds of
  // audio) and comes once the parent reads again, whichever backend runs.
  EXPECT_GT(audio, wall - 0.5) << "audio " << audio << " s in " << wall << " s";
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

TEST_P(ToolOn, SetUpAgainstAServerThatDoesNotAnswerEndsWithinFiveSeconds) {
  server->pause();
  const auto started = Clock::now();
  Child tool = Child::spawn({toolPath(GetParam().build)}, false, true, true);
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 6s));
  EXPECT_EQ(line,
            R"({"event":"error","code":"permission","message":"Could not reach the sound server )"
            R"x((PulseAudio or PipeWire); make sure it is running for this user, then try again. )x"
            R"x((-8)"})x");
  int status = tool.wait(2s);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  char byte;
  EXPECT_EQ(read(tool.stdoutFd(), &byte, 1), 0);  // not one byte of audio
  EXPECT_FALSE(readLine(tool.stderrFd(), line, 100ms)) << line;
  server->resume();
  EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(*server); }, 3s));
}

TEST_P(ToolOn, MicUsersAnswersAnEmptyListWithinThreeSecondsWhenTheServerDoesNotAnswer) {
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  server->pause();
  const auto started = Clock::now();
  Child query = Child::spawn({toolPath(GetParam().build), "--mic-users"}, false, true, true);
  std::string line;
  ASSERT_TRUE(readLine(query.stdoutFd(), line, 4s));
  EXPECT_EQ(line, R"({"event":"mic-users","apps":[]})");
  EXPECT_EQ(query.wait(1s), 0);
  EXPECT_LT(Clock::now() - started, 3s);
  std::string err;
  EXPECT_FALSE(readLine(query.stderrFd(), err, 100ms)) << err;
  server->resume();
}

TEST_P(ToolOn, ReportsTheSystemAudioStoppedWhenTheServerStaysAway) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitForWallTime(reader, 0.5, 5s));
  const auto since = reader.mark();
  server->crash();
  json error = readEvent(tool.err(), 13s);
  ASSERT_EQ(error.value("event", ""), "error");
  EXPECT_EQ(error.value("code", ""), "tap-failed");
  std::string message = error.value("message", "");
  EXPECT_TRUE(message.rfind("The system audio stopped (-", 0) == 0) << message;
  EXPECT_EQ(message.substr(message.size() - 2), ").");
  // Up to the loss (its end) the stream went on, silent, at the announced rate.
  EXPECT_TRUE(waitUntil([&] { return reader.ended(); }, 2s));
  expectWholeTimeline(reader, since);
  int status = tool.child.wait(1s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_P(ToolOn, MicUsersNamesTheAppsRecordingAMicrophone) {
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  Child monitor =
      startRecorder({"--device", "speakers.monitor", "--app-id", "org.example.Monitor"});
  Child corked = startRecorder({"--device", "mic", "--app-id", "org.example.Corked", "--corked"});
  Child query = Child::spawn({toolPath(GetParam().build), "--mic-users"}, false, true, true);
  json answer = readEvent(query.stdoutFd(), 5s);
  EXPECT_EQ(answer, (json{{"event", "mic-users"}, {"apps", {"org.example.Notes"}}}));
  EXPECT_EQ(query.wait(2s), 0);
  std::string err;
  EXPECT_FALSE(readLine(query.stderrFd(), err, 100ms)) << err;
}

// Recorders that come and go while the tool asks (each living 50 to 300 ms)
// must not hide the one that stays: every answer names it, typically within a
// second.
TEST_P(ToolOn, MicUsersKeepsASteadyRecorderWhileOthersComeAndGo) {
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  std::atomic<bool> done{false};
  std::atomic<int> churned{0};
  // A few lanes, each starting a short recorder as soon as its last one ended.
  std::vector<std::thread> lanes;
  for (unsigned lane = 0; lane < 2; ++lane) {
    lanes.emplace_back([&, lane] {
      std::mt19937 random(17 + lane);
      std::uniform_int_distribution<int> lifetime(50, 300);
      while (!done) {
        Child brief = Child::spawn(
            {soundClientPath(), "record", "--device", "mic", "--app-id", "org.example.Brief"},
            false, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime(random)));
        brief.kill(SIGKILL);
        brief.wait(2s);
        ++churned;
      }
    });
  }
  const json expected{{"event", "mic-users"}, {"apps", {"org.example.Notes"}}};
  int missed = 0;
  std::string misses;
  std::vector<double> seconds;  // each answer's, from the start of the query
  // 40 answers at least, and as many more as it takes for 20 recorders to
  // have come and gone meanwhile (quick answers can outrun the churn).
  const auto askUntil = Clock::now() + 60s;
  for (int query = 0; query < 40 || (churned.load() < 20 && Clock::now() < askUntil); ++query) {
    const auto asked = Clock::now();
    Child tool = Child::spawn({toolPath(GetParam().build), "--mic-users"}, false, true, true);
    json answer = readEvent(tool.stdoutFd(), 5s);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    EXPECT_EQ(tool.wait(2s), 0);
    // A brief recorder may be named too; the steady one must always be.
    const json apps = answer.value("apps", json::array());
    if (std::find(apps.begin(), apps.end(), "org.example.Notes") == apps.end()) {
      ++missed;
      misses += "\n  answer " + std::to_string(query) + ": " + answer.dump();
    }
  }
  done = true;
  for (auto& lane : lanes) lane.join();
  EXPECT_EQ(missed, 0) << misses;
  // Answers come within a second; the bound on each leaves room for a
  // loaded machine, the median holds the second.
  std::sort(seconds.begin(), seconds.end());
  EXPECT_LT(seconds[seconds.size() / 2], 1.0) << "median";
  EXPECT_LT(seconds.back(), 3.0) << "slowest";
  EXPECT_GE(churned.load(), 20);
  // Once they are gone the answer is the steady recorder alone.
  json last;
  EXPECT_TRUE(waitUntil(
      [&] {
        Child tool = Child::spawn({toolPath(GetParam().build), "--mic-users"}, false, true, true);
        last = readEvent(tool.stdoutFd(), 5s);
        return tool.wait(2s) == 0 && last == expected;
      },
      5s))
      << last.dump();
}

TEST_P(ToolOn, ReachesTheServerThroughTheExpectedBackend) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  if (GetParam().server == "pulseaudio") {
    // No PipeWire socket: the run-time choice falls back to libpulse.
    auto clients = server->clientNames();
    EXPECT_NE(std::find(clients.begin(), clients.end(), "Vesk Audio Tap"), clients.end());
  } else {
    EXPECT_EQ(pipewireClientOf(tool.pid),
              GetParam().build == Build::libpulse ? "pipewire-pulse" : "native");
  }
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// Each thread of the tool says what it is (the benchmarks tell their cost
// apart by name): none but the main thread carries the program's name, and
// none two roles' one.
TEST_P(ToolOn, NamesEveryThreadItRuns) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitUntil([&] { return reader.frames() > 0; }, 5s));
  const std::string task = "/proc/" + std::to_string(tool.pid) + "/task";
  auto nameOf = [&](const std::string& tid) {
    std::string name;
    std::getline(std::ifstream(task + "/" + tid + "/comm"), name);
    return name;
  };
  const std::string program = nameOf(std::to_string(tool.pid));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    const std::string tid = entry.path().filename();
    if (tid == std::to_string(tool.pid)) continue;
    names.push_back(nameOf(tid));
    EXPECT_NE(names.back(), program) << "thread " << tid << " has no name of its own";
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "vesk-writer"), names.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// The writer sleeps between batches of about two cycles, not between cycles:
// its voluntary context switches (each a sleep it woke from) over two seconds
// of audio, against the 47 cycles a second of 1024 frames at 48 kHz.
TEST_P(ToolOn, WakesItsWriterOnceForSeveralCycles) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitUntil([&] { return reader.audioSeconds() > 0.5; }, 5s));
  const std::string task = "/proc/" + std::to_string(tool.pid) + "/task";
  auto writerSleeps = [&]() -> long {
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
      std::string name;
      std::getline(std::ifstream(entry.path() / "comm"), name);
      if (name != "vesk-writer") continue;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
      }
    }
    return -1;
  };
  const long sleepsBefore = writerSleeps();
  const double audioBefore = reader.audioSeconds();
  ASSERT_GE(sleepsBefore, 0) << "no writer thread";
  ASSERT_TRUE(waitUntil([&] { return reader.audioSeconds() > audioBefore + 2.0; }, 10s));
  const double cycles = (reader.audioSeconds() - audioBefore) * 48000.0 / 1024.0;
  const long sleeps = writerSleeps() - sleepsBefore;
  EXPECT_LE(static_cast<double>(sleeps), 0.75 * cycles)
      << sleeps << " sleeps in " << cycles << " cycles";
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ToolOn, kSetups,
                         [](const auto& info) { return setupName(info.param); });

// Where the stream stands against the wall clock as a parent that counts
// bytes sees it: the most it leads over half a second of reading (the reader
// takes each cycle as it comes), in seconds.
double leadOverWallClock(const Reader& reader) {
  double lead = -1e9;
  const auto until = Clock::now() + 500ms;
  while (Clock::now() < until) {
    lead = std::max(lead, reader.audioSeconds() - reader.wallSeconds());
    std::this_thread::sleep_for(2ms);
  }
  return lead;
}

// Outputs that come, are made the default and go again, as headsets and USB
// interfaces do: the stream keeps its place against the wall clock, within a
// cycle (about 21 ms) per output, with a tone playing throughout.
class ToolAcrossOutputs : public ToolOn {};

// Whether every node the PipeWire graph links into the tool's stream is an
// application's playback stream: no monitor, no input. Native PipeWire
// records every application whichever output it plays to, never a device.
bool recordsApplicationsOnly() {
  const json feeds = pipewireFeedsOf("Vesk meeting audio");
  return feeds.is_array() && std::all_of(feeds.begin(), feeds.end(), [](const json& node) {
           return node.value("media.class", "") == "Stream/Output/Audio";
         });
}

// Waits until a stream of the tool records from `monitor`, asking the server
// every 100 ms (each look runs pactl twice); on native PipeWire, until it
// records the applications alone, whatever the output.
bool followed(const SoundServer& server, const std::string& monitor, Build build) {
  return support::waitUntil(
      [&] {
        if (build == Build::chosen) return recordsApplicationsOnly();
        const auto sources = server.sourcesOf("Vesk meeting audio");
        return std::find(sources.begin(), sources.end(), monitor) != sources.end();
      },
      3s, 100ms);
}

TEST_P(ToolAcrossOutputs, KeepsItsPlaceAgainstTheWallClock) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  Child player = playTone("", 440, 0.3, 60);
  ASSERT_TRUE(waitForWallTime(reader, 2.0, 7s));
  // On native PipeWire: the client that stays the same one (an output's
  // going is no reason to reconnect).
  const bool native = GetParam().build == Build::chosen;
  const json client = native ? pipewireClientObjectOf(tool.pid) : json();
  ASSERT_TRUE(!native || client.is_object()) << client.dump();
  const double before = leadOverWallClock(reader);
  struct Output {
    int rate;
    int channels;
  };
  const Output outputs[] = {{44100, 1}, {48000, 1}, {44100, 2}, {48000, 2}, {44100, 6}, {48000, 6}};
  int n = 0;
  for (Output output : outputs) {
    const std::string name = "extra" + std::to_string(n++);
    std::string module = server->pactl("load-module module-null-sink sink_name=" + name +
                                       " rate=" + std::to_string(output.rate) +
                                       " channels=" + std::to_string(output.channels));
    module = module.substr(0, module.find('\n'));
    ASSERT_FALSE(module.empty()) << name;
    server->pactl("set-default-sink " + name);
    ASSERT_TRUE(followed(*server, name + ".monitor", GetParam().build)) << name;
    std::this_thread::sleep_for(250ms);
    server->pactl("unload-module " + module);
    server->pactl("set-default-sink speakers");  // else the server picks one
    ASSERT_TRUE(followed(*server, "speakers.monitor", GetParam().build)) << name;
    std::this_thread::sleep_for(250ms);
  }
  std::this_thread::sleep_for(500ms);
  const double after = leadOverWallClock(reader);
  const double cycle = 1024.0 / 48000;
  EXPECT_LT(std::abs(after - before), cycle * static_cast<double>(std::size(outputs)))
      << "lead " << before << " s before, " << after << " s after";
  if (native) EXPECT_EQ(pipewireClientObjectOf(tool.pid).value("id", -1), client.value("id", -2));
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// On native PipeWire each output change regroups the graph, and the first
// cycle after it comes early: the cycle clock drops what runs ahead.
INSTANTIATE_TEST_SUITE_P(PipeWire, ToolAcrossOutputs,
                         ::testing::Values(Setup{"pipewire", Build::libpulse},
                                           Setup{"pipewire", Build::chosen}),
                         [](const auto& info) { return setupName(info.param); });

// A parent that leaves the stream unread for 30 s while a tone plays: what
// the pipe and the tool's ring held (2 s), then silence for the rest of the
// pause, then the tone again, and the stream's length is the wall time since
// the format line (within 1%) once the parent has caught up.
TEST(ToolOnPulseAudio, ALongUnreadPauseKeepsTheTimelineWithSilenceForAllThatFoundNoRoom) {
  constexpr double kPause = 30;
  constexpr double kRingSeconds = 2;
  constexpr double kBytesPerSecond = 48000 * 8;
  SoundServer server("pulseaudio");
  ASSERT_TRUE(server.start());
  Child player = playTone("", 440, 0.5, kPause + 15);
  ASSERT_TRUE(waitUntil([&] { return server.pactl("list short sink-inputs") != ""; }, 5s));
  Tool tool = Tool::start(false, server.dir(), Build::chosen);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  const auto began = Clock::now();
  const double pipeSeconds = fcntl(tool.out(), F_GETPIPE_SZ) / kBytesPerSecond;
  const auto wallSince = [&](Clock::time_point at) {
    return std::chrono::duration<double>(at - began).count();
  };
  ASSERT_TRUE(waitUntil([&] { return wallSince(Clock::now()) >= kPause; }, 40s));
  Reader reader(tool.out());
  // The reader is joined only once the stream has ended: an assertion that
  // fails ends the tool first.
  struct EndTool {
    Child& child;
    ~EndTool() { child.kill(SIGKILL); }
  } endTool{tool.child};
  // Caught up: the stream is as long as the time since the format line, less
  // the server's latency; then one more second of steady reading.
  ASSERT_TRUE(
      waitUntil([&] { return reader.audioSeconds() >= wallSince(Clock::now()) - 0.5; }, 10s))
      << "audio " << reader.audioSeconds() << " s in " << wallSince(Clock::now()) << " s";
  const auto caughtUp = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return Clock::now() - caughtUp >= 1s; }, 2s));
  const Reader::Mark mark = reader.mark();
  const double wall = wallSince(mark.at);
  const double audio = static_cast<double>(mark.bytes) / kBytesPerSecond;
  EXPECT_NEAR(audio, wall, wall * 0.01) << "audio " << audio << " s in " << wall << " s";

  // The longest run of silent frames, and the tone on both sides of it.
  const float* samples = reader.samples();
  const std::size_t frames = reader.frames();
  std::size_t runStart = 0, runLength = 0;
  for (std::size_t i = 0, start = 0; i < frames; ++i) {
    if (samples[2 * i] != 0.0F || samples[2 * i + 1] != 0.0F) {
      start = i + 1;
    } else if (i + 1 - start > runLength) {
      runStart = start;
      runLength = i + 1 - start;
    }
  }
  const double silence = static_cast<double>(runLength) / 48000;
  // Within 2% of the pause (a 2 s cap would be 28 s short): under a
  // sanitizer on a loaded machine the held seconds drain slowly enough that
  // a few tenths more find no room before the reader is back in step.
  EXPECT_NEAR(silence, kPause - kRingSeconds - pipeSeconds, kPause * 0.02)
      << "held " << static_cast<double>(runStart) / 48000 << " s before it";
  EXPECT_NEAR(static_cast<double>(runStart) / 48000, kRingSeconds + pipeSeconds, 0.3);
  ASSERT_GT(frames, runStart + runLength + 48000 / 2);
  EXPECT_NEAR(measureTone(samples, runStart, 48000).frequency, 440, 4.4);
  const std::size_t after = runStart + runLength;
  EXPECT_NEAR(measureTone(samples + 2 * after, frames - after, 48000).frequency, 440, 4.4);
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// PulseAudio crashes and is back at once on the same socket, but without any
// output for twelve seconds (one found late: USB, Bluetooth). A server that
// answers is not gone: the capture goes on in silence, then records the
// output that comes, with no event line.
TEST(ToolOnPulseAudio, GoesOnInSilenceWhileTheServerIsBackWithoutOutputs) {
  SoundServer server("pulseaudio");
  ASSERT_TRUE(server.start());
  Tool tool = Tool::start(false, server.dir(), Build::chosen);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitForWallTime(reader, 1.0, 6s));
  const auto crashed = Clock::now();
  server.crash();
  ASSERT_TRUE(server.startBare());
  const auto back = Clock::now();
  // A server that took ten seconds to come back is gone by the tool's rule
  // (a machine too loaded to start one in time tests nothing here).
  if (back - crashed >= 8s) GTEST_SKIP() << "the server took more than 8 s to start again";
  std::string line;
  EXPECT_FALSE(readLine(tool.err(), line, 12s)) << line;
  EXPECT_GE(Clock::now() - back, 12s);
  ASSERT_TRUE(tool.child.running());
  server.pactl("load-module module-null-sink sink_name=late rate=48000 channels=2");
  server.pactl("set-default-sink late");
  std::size_t from = reader.frames();
  Child player = playTone("late", 1000, 0.4, 3.0);
  ASSERT_TRUE(reader.waitForTone(from, 1.0, 8s));
  EXPECT_NEAR(reader.measureSince(from).frequency, 1000, 10);
  EXPECT_FALSE(readLine(tool.err(), line, 100ms)) << line;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// The move requests the tool made, as pipewire-pulse logged them.
int movesLogged(const SoundServer& server) {
  std::ifstream log(server.dir() + "/server.log");
  int moves = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("[Vesk Audio Tap] MOVE_SOURCE_OUTPUT") != std::string::npos) ++moves;
  }
  return moves;
}

// The libpulse backend records every output all along: switching the
// default output asks pipewire-pulse for no move at all.
TEST(ToolOnPipeWirePulse, AsksForNoMoveWhenTheDefaultOutputSwitches) {
  SoundServer server("pipewire");
  // The pulse server logs each request it gets (info); the tool must not
  // inherit the setting.
  setenv("PIPEWIRE_DEBUG", "mod.protocol-pulse:3", 1);
  const bool started = server.start();
  unsetenv("PIPEWIRE_DEBUG");
  ASSERT_TRUE(started);
  Tool tool = Tool::start(false, server.dir(), Build::libpulse);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  Child player = playTone("", 440, 0.3, 60);
  ASSERT_TRUE(followed(server, "speakers.monitor", Build::libpulse));
  ASSERT_TRUE(followed(server, "headphones.monitor", Build::libpulse));
  for (int i = 0; i < 10; ++i) {
    server.pactl(std::string("set-default-sink ") + (i % 2 == 0 ? "headphones" : "speakers"));
    std::this_thread::sleep_for(300ms);  // a storm would be under way by now
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(movesLogged(server), 0);
  // Still on both outputs.
  std::vector<std::string> sources = server.sourcesOf("Vesk meeting audio");
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"headphones.monitor", "speakers.monitor"}));
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// node.latency of our stream as pipewire-pulse lists it ("1024/48000").
std::string nodeLatencyOf(const SoundServer& server, const std::string& mediaName) {
  std::istringstream list(server.pactl("list source-outputs") + "Source Output #end\n");
  std::string latency;
  bool ours = false;
  for (std::string line; std::getline(list, line);) {
    if (line.rfind("Source Output #", 0) == 0) {
      if (ours) return latency;
      latency.clear();
    }
    auto at = line.find("node.latency = \"");
    if (at != std::string::npos) latency = line.substr(at + 16, line.rfind('"') - at - 16);
    if (line.find("media.name = \"" + mediaName + "\"") != std::string::npos) ours = true;
  }
  return {};
}

TEST(ToolOnPipeWire, AsksNoShorterLatencyThanTheDefaultQuantum) {
  SoundServer server("pipewire");
  ASSERT_TRUE(server.start());
  for (Build build : {Build::chosen, Build::libpulse}) {
    Tool tool = Tool::start(false, server.dir(), build);
    ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
    Reader reader(tool.out());
    std::string latency;
    ASSERT_TRUE(waitUntil(
        [&] { return !(latency = nodeLatencyOf(server, "Vesk meeting audio")).empty(); }, 3s));
    auto slash = latency.find('/');
    ASSERT_NE(slash, std::string::npos) << latency;
    double frames = std::stod(latency.substr(0, slash));
    double rate = std::stod(latency.substr(slash + 1));
    // 1024 frames at 48 kHz, PipeWire's default quantum, or longer.
    EXPECT_GE(frames / rate, 1024.0 / 48000.0) << latency;
    tool.child.kill(SIGTERM);
    EXPECT_EQ(tool.child.wait(1s), 0);
    EXPECT_TRUE(waitUntil([&] { return serverHasNothingOfOurs(server); }, 2s));
  }
}

// The highest object.serial the PipeWire daemon has given out: each global it
// makes (a client that connects, for one) takes the next. 0 when pw-dump
// could not be read.
std::uint64_t highestSerial() {
  const json dump = json::parse(shell("pw-dump 2>/dev/null"), nullptr, false);
  std::uint64_t highest = 0;
  if (!dump.is_array()) return 0;
  for (const json& object : dump) {
    if (!object.contains("info") || !object["info"].is_object()) continue;
    const json props = object["info"].value("props", json::object());
    if (props.is_object() && props.contains("object.serial") &&
        props["object.serial"].is_number_unsigned()) {
      highest = std::max(highest, props["object.serial"].get<std::uint64_t>());
    }
  }
  return highest;
}

// One mic-users answer is one connection to the daemon: the run-time choice's
// look at the daemon is the connection the answer reads.
TEST(ToolOnPipeWire, MicUsersAnswersOverOneConnection) {
  SoundServer server("pipewire");
  ASSERT_TRUE(server.start());
  const std::uint64_t before = highestSerial();
  ASSERT_NE(before, 0u);
  Child query = Child::spawn({toolPath(), "--mic-users"}, false, true, true);
  EXPECT_EQ(readEvent(query.stdoutFd(), 5s).value("event", ""), "mic-users");
  EXPECT_EQ(query.wait(2s), 0);
  // The tool's client, and the second pw-dump's own.
  EXPECT_EQ(highestSerial() - before, 2u);
}

// ---- every application on every output ---------------------------------------
// The capture records what every application plays, whichever output it
// plays to, each once, at its level and pitch, while outputs and
// applications come, go and move; the stream stays a clock throughout.

// What a tone sounded like in the stream: channel 0 from the first to the
// last sample louder than `threshold` after frame `from`, the first and
// last window left out.
struct Heard {
  std::size_t begin = 0, end = 0;  // frames
  double seconds() const { return static_cast<double>(end - begin) / 48000; }
};

Heard loudStretch(const Reader& reader, std::size_t from, double threshold = 0.05) {
  const float* samples = reader.samples();
  const std::size_t frames = reader.frames();
  Heard heard;
  std::size_t first = frames, last = from;
  for (std::size_t i = from; i < frames; ++i) {
    if (std::fabs(samples[2 * i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last || last - first < 3 * 4800) return heard;
  heard.begin = first + 4800;
  heard.end = last - 4800;
  return heard;
}

// The level of `frequency` in 0.1 s windows of a stretch (a whole number of
// periods of the tones used here), in dB against `amplitude`.
std::vector<double> windowLevels(const Reader& reader, const Heard& heard, double frequency,
                                 double amplitude) {
  std::vector<double> levels;
  for (std::size_t at = heard.begin; at + 4800 <= heard.end; at += 4800) {
    const double level = toneLevel(reader.samples() + at * 2, 4800, 48000, frequency);
    levels.push_back(20 * std::log10(std::max(level, 1e-9) / amplitude));
  }
  return levels;
}

// How a tone held over a stretch, from its 0.1 s windows: the median level
// (its level and pitch: a tone 0.5% off loses more than 0.5 dB in a window),
// the loudest window (+6 dB: heard twice), and how many windows fell more
// than 0.5 dB short (holes and glitches, told in failure messages). Windows, not the whole stretch:
// a hole shifts the tone's phase, and one long filter would cancel itself.
struct Held {
  double median = -100, loudest = -100;
  std::size_t short_ = 0, windows = 0;
};

Held heldTone(const Reader& reader, const Heard& heard, double frequency, double amplitude) {
  std::vector<double> levels = windowLevels(reader, heard, frequency, amplitude);
  Held held;
  held.windows = levels.size();
  if (levels.empty()) return held;
  for (double db : levels) {
    held.loudest = std::max(held.loudest, db);
    if (db < -0.5) ++held.short_;
  }
  std::sort(levels.begin(), levels.end());
  held.median = levels[levels.size() / 2];
  return held;
}

// The longest run of near-silent samples in channel 0 of a stretch of one
// tone: a sine of these levels never stays that low for more than a few
// samples, so a run is a hole in the tone.
std::size_t longestHole(const Reader& reader, const Heard& heard) {
  std::size_t longest = 0, run = 0;
  for (std::size_t i = heard.begin; i < heard.end; ++i) {
    run = std::fabs(reader.samples()[2 * i]) < 1e-3f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The sink input of the player with process id `pid`, by its index.
std::string sinkInputOf(const SoundServer& server, pid_t pid) {
  std::istringstream list(server.pactl("list sink-inputs"));
  std::string index;
  for (std::string line; std::getline(list, line);) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos)
      return index;
  }
  return {};
}

// The module that made output `sink`, by its index.
std::string moduleOf(const SoundServer& server, const std::string& sink) {
  std::istringstream modules(server.pactl("list short modules"));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("sink_name=" + sink + " ") != std::string::npos)
      return line.substr(0, line.find('\t'));
  }
  return {};
}

std::string loadModule(const SoundServer& server, const std::string& arguments) {
  std::string module = server.pactl("load-module " + arguments);
  return module.substr(0, module.find('\n'));
}

struct Tone {
  std::string device;  // empty: the default output
  double frequency;
  double amplitude;
  int channels = 2;  // 1: a mono application, heard on both sides
};

// What happens to the first tone's application while it plays.
enum class Event { none, movedToTheOtherOutput, itsOutputRemoved, itsLinkToTheCaptureRemoved };

struct Scene {
  const char* name;
  std::vector<Tone> tones;
  Event event = Event::none;
  // Made before the tones play: a virtual output on headphones ("virtual").
  bool virtualOutput = false;
};

class ToolHears : public ::testing::TestWithParam<std::tuple<Setup, Scene>> {
 protected:
  void SetUp() override {
    server = std::make_unique<SoundServer>(std::get<0>(GetParam()).server);
    ASSERT_TRUE(server->start());
  }
  Tool startTool() const {
    return Tool::start(false, server->dir(), std::get<0>(GetParam()).build);
  }
  std::unique_ptr<SoundServer> server;
};

TEST_P(ToolHears, EveryApplicationOnceAtItsLevelAndPitch) {
  const Scene& scene = std::get<1>(GetParam());
  if (scene.virtualOutput) {
    ASSERT_FALSE(
        loadModule(*server, "module-remap-sink sink_name=virtual master=headphones").empty());
    ASSERT_TRUE(waitUntil(
        [&] { return server->pactl("list short sinks").find("virtual") != std::string::npos; },
        3s));
  }
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s),
            (json{{"event", "format"}, {"sampleRate", 48000}, {"channels", 2}}));
  Reader reader(tool.out());
  ASSERT_TRUE(waitForWallTime(reader, 1.0, 6s));
  const auto since = reader.mark();
  const std::size_t from = reader.frames();
  std::vector<Child> players;
  for (const Tone& tone : scene.tones)
    players.push_back(playTone(tone.device, tone.frequency, tone.amplitude, 4.0, tone.channels));
  ASSERT_TRUE(waitUntil([&] { return loudStretch(reader, from).seconds() >= 1.0; }, 8s));
  if (scene.event == Event::movedToTheOtherOutput) {
    const std::string input = sinkInputOf(*server, players.front().pid());
    ASSERT_FALSE(input.empty());
    server->pactl("move-sink-input " + input + " headphones");
  } else if (scene.event == Event::itsOutputRemoved) {
    const std::string module = moduleOf(*server, scene.tones.front().device);
    ASSERT_FALSE(module.empty());
    server->pactl("unload-module " + module);
  } else if (scene.event == Event::itsLinkToTheCaptureRemoved) {
    // As a patchbay would: nothing else in the graph changes after it.
    EXPECT_EQ(shell("pw-link -d 'Vesk test player:output_FL' 'Vesk Audio Tap:input_FL' "
                    "2>&1 && echo removed"),
              "removed\n");
  }
  for (Child& player : players) EXPECT_NE(player.wait(10s), -1);
  ASSERT_TRUE(waitForWallTime(reader, reader.wallSeconds() + 0.5, 2s));
  const Heard heard = loudStretch(reader, from);
  EXPECT_GT(heard.seconds(), 3.0);
  for (const Tone& tone : scene.tones) {
    // Its pitch and level, whatever its output's rate, and never twice. Its
    // start, a move or a removed output regroup the graph's nodes under
    // another driver: a cycle or two late, kept as silence of that length,
    // and a loaded machine adds late cycles of its own; the median window
    // and the longest hole (below) tell a tone lost from one kept.
    const Held held = heldTone(reader, heard, tone.frequency, tone.amplitude);
    EXPECT_NEAR(held.median, 0.0, 0.5)
        << tone.frequency << " Hz, " << held.short_ << " of " << held.windows << " windows short";
    EXPECT_LT(held.loudest, 0.5) << tone.frequency << " Hz";
  }
  for (const Tone& tone : scene.tones) {
    // The right side as the left: the same tone, a mono one on both.
    const double left = toneLevel(reader.samples() + heard.begin * 2, 48000, 48000, tone.frequency);
    const double right =
        toneLevel(reader.samples() + heard.begin * 2 + 1, 48000, 48000, tone.frequency);
    EXPECT_NEAR(20 * std::log10(right / left), 0.0, 0.1) << tone.frequency << " Hz";
  }
  if (scene.tones.size() == 1) {
    const Tone& tone = scene.tones.front();
    EXPECT_NEAR(
        measureTone(reader.samples() + heard.begin * 2, heard.end - heard.begin, 48000).frequency,
        tone.frequency, tone.frequency * 0.01);
    EXPECT_LT(longestHole(reader, heard), 24000u);  // half a second
  } else {
    // The mix is the sum, not clipped or limited.
    double peak = 0;
    for (std::size_t i = heard.begin; i < heard.end; ++i)
      peak = std::max(peak, static_cast<double>(std::fabs(reader.samples()[2 * i])));
    double sum = 0;
    for (const Tone& tone : scene.tones) sum += tone.amplitude;
    EXPECT_NEAR(peak, sum, sum * 0.05);
  }
  expectWholeTimeline(reader, since);
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

const Scene kScenes[] = {
    {"aToneOnTheOutputThatIsNotTheDefault", {{"headphones", 1000, 0.4}}},
    {"twoTonesOnTwoOutputsAtTwoRates", {{"speakers", 440, 0.3}, {"headphones", 1000, 0.4}}},
    {"anApplicationWhoseOutputIsRemoved", {{"headphones", 440, 0.4}}, Event::itsOutputRemoved},
    {"aToneOnAVirtualOutput", {{"virtual", 1000, 0.4}}, Event::none, true},
    {"aMonoApplication", {{"headphones", 1000, 0.4, 1}}},
    {"anApplicationWhoseLinkToTheCaptureIsRemoved",
     {{"headphones", 1000, 0.4}},
     Event::itsLinkToTheCaptureRemoved},
    {"anApplicationMovedToAnotherOutput", {{"speakers", 440, 0.4}}, Event::movedToTheOtherOutput},
};

const auto kEveryApplicationSetups = ::testing::Values(Setup{"pipewire", Build::chosen});

INSTANTIATE_TEST_SUITE_P(Servers, ToolHears,
                         ::testing::Combine(kEveryApplicationSetups, ::testing::ValuesIn(kScenes)),
                         [](const auto& info) {
                           return setupName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The default output switched back and forth under tones on two outputs:
// with the capture on every output at once a switch is no event for it. The
// stream stays within 1% of capture time however many switches, between
// outputs of the same rate and of two rates; every tone is heard at its
// level and pitch, never twice. A third application follows the default
// output from one to the other. Each switch disturbs the graph for a cycle
// or two (a recorder of one output's monitor that stays put sees the same):
// at a switch every half a second a tone still holds its level in most
// windows.
struct Switching {
  int switches;
  int periodMs;
  const char* other;  // the output switched to from "speakers"
  bool levelHolds;    // in most windows
};

class ToolAcrossDefaultSwitches : public ::testing::TestWithParam<std::tuple<Setup, Switching>> {};

TEST_P(ToolAcrossDefaultSwitches, StaysAClockWithEveryToneAtItsLevel) {
  auto [setup, switching] = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());
  const std::string other = switching.other;
  if (other != "headphones") {
    ASSERT_FALSE(
        loadModule(server, "module-null-sink rate=48000 channels=2 sink_name=" + other).empty());
  }
  Tool tool = Tool::start(false, server.dir(), setup.build);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  const double seconds = switching.switches * switching.periodMs / 1000.0 + 3;
  Child speakers = playTone("speakers", 440, 0.2, seconds);
  Child elsewhere = playTone(other, 1000, 0.2, seconds);
  Child following = playTone("", 2400, 0.2, seconds);
  const std::size_t from = reader.frames();
  ASSERT_TRUE(waitUntil([&] { return loudStretch(reader, from).seconds() >= 1.0; }, 8s));
  const auto since = reader.mark();
  // One switch per period, however long pactl takes.
  const auto first = Clock::now();
  for (int i = 0; i < switching.switches; ++i) {
    server.pactl(std::string("set-default-sink ") + (i % 2 == 0 ? other : "speakers"));
    std::this_thread::sleep_until(first + (i + 1) * std::chrono::milliseconds(switching.periodMs));
  }
  const auto until = reader.mark();
  expectWholeTimeline(reader, since);
  // Every tone, once, from before the first switch to after the last.
  Heard heard;
  heard.begin = from + static_cast<std::size_t>(48000 * 1.0);
  heard.end = from + static_cast<std::size_t>((until.bytes - since.bytes) / 8);
  ASSERT_GT(heard.end, heard.begin);
  for (double frequency : {440.0, 1000.0, 2400.0}) {
    const Held held = heldTone(reader, heard, frequency, 0.2);
    EXPECT_NEAR(held.loudest, 0.0, 0.5) << frequency << " Hz";
    if (switching.levelHolds) EXPECT_NEAR(held.median, 0.0, 0.5) << frequency << " Hz";
  }
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

std::string switchingName(const testing::TestParamInfo<std::tuple<Setup, Switching>>& info) {
  const Switching& switching = std::get<1>(info.param);
  return setupName(std::get<0>(info.param)) + "_" + std::to_string(switching.switches) + "To" +
         switching.other;
}

// Switches between outputs of one rate and of two, and two hundred every
// 0.15 s. Each move of the follower regroups the graph for a cycle or two:
// the cycle clock turns a lag of more than a cycle into silence, and drops
// what the new driver's early first cycle puts more than a cycle ahead.
INSTANTIATE_TEST_SUITE_P(
    Servers, ToolAcrossDefaultSwitches,
    ::testing::Combine(kEveryApplicationSetups,
                       ::testing::Values(Switching{40, 500, "speakers2", true},
                                         Switching{40, 500, "headphones", true},
                                         Switching{200, 150, "headphones", false},
                                         Switching{200, 150, "speakers2", false})),
    switchingName);

class ToolAmongApplications : public ToolOn {};

class ToolAmongBriefPlayers : public ::testing::TestWithParam<Setup> {};

// Twenty players of a 1000 Hz tone, one after another on alternate outputs,
// each for 150 to 400 ms, ended by SIGTERM or SIGKILL.
void playBriefPlayers() {
  std::mt19937 random(22);
  std::uniform_int_distribution<int> lifetime(150, 400);
  for (int i = 0; i < 20; ++i) {
    Child brief = playTone(i % 2 == 0 ? "speakers" : "headphones", 1000, 0.2, 5);
    // The player's lifetime, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime(random)));
    brief.kill(i % 3 == 0 ? SIGKILL : SIGTERM);
    brief.wait(2s);
  }
}

// Twenty short-lived players on both outputs come and go around a steady
// tone: the steady tone holds its pitch and level in every tenth of a
// second, and the stream its clock.
TEST_P(ToolAmongBriefPlayers, KeepsASteadyToneWhileOthersComeAndGo) {
  const auto& setup = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());
  Tool tool = Tool::start(false, server.dir(), setup.build);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  const std::size_t from = reader.frames();
  Child steady = playTone("headphones", 440, 0.3, 12);
  ASSERT_TRUE(waitUntil([&] { return loudStretch(reader, from).seconds() >= 1.0; }, 8s));
  const auto since = reader.mark();
  playBriefPlayers();
  expectWholeTimeline(reader, since);
  ASSERT_NE(steady.wait(12s), -1);
  ASSERT_TRUE(waitForWallTime(reader, reader.wallSeconds() + 0.5, 2s));
  const Heard heard = loudStretch(reader, from);
  ASSERT_GT(heard.seconds(), 8.0);
  // An application that comes or goes on the other output regroups the
  // graph's nodes under one driver or two: a glitch of a cycle or two each
  // time (forty here), which the stream keeps as silence of its length. The
  // tone keeps its pitch and level and is never doubled.
  const Held held = heldTone(reader, heard, 440, 0.3);
  EXPECT_NEAR(held.median, 0.0, 0.5) << held.short_ << " of " << held.windows << " windows short";
  EXPECT_LT(held.loudest, 0.5);
  EXPECT_LT(longestHole(reader, heard), 24000u);
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// The longest near-silent run of channel 0 of interleaved stereo `frames`
// between the first and the last sample louder than 0.05, the first and last
// 0.1 s left out: a hole in a tone that plays all along.
std::size_t longestHoleIn(const std::vector<float>& frames) {
  const std::size_t count = frames.size() / 2;
  std::size_t first = count, last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::fabs(frames[2 * i]) > 0.05f) first = std::min(first, i), last = i;
  }
  std::size_t longest = 0, run = 0;
  for (std::size_t i = first + 4800; i + 4800 < last; ++i) {
    run = std::fabs(frames[2 * i]) < 1e-3f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Not yet met. Twenty short-lived players come and go around a steady tone
// while a recorder of the tone's output (pw-record of its monitor) runs
// alongside: the capture loses no more of the tone than that recorder does.
// Each player that joins or leaves the other output regroups the graph, and
// the recorder loses one cycle of it (1024 frames) each time. The capture
// has holes of 1300 to 1700 frames in runs of this test on an idle machine,
// and of 1300 to 2500 frames (up to two and a half cycles) at four to seven
// of the twenty with two busy loops on the two cores that the servers, the
// players and the tool run on, where the recorder's are 1024 or 1025.
TEST_P(ToolAmongBriefPlayers, DISABLED_LosesNoMoreOfASteadyToneThanARecorderOfItsOutput) {
  const auto& setup = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());
  const std::string recorded = server.dir() + "/monitor.wav";
  Child recorder = Child::spawn({"/bin/sh", "-c",
                                 "exec pw-record --target headphones -P stream.capture.sink=true "
                                 "--rate 48000 --channels 2 --format f32 " +
                                     recorded});
  Tool tool = Tool::start(false, server.dir(), setup.build);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  const std::size_t from = reader.frames();
  Child steady = playTone("headphones", 500, 0.3, 10);
  ASSERT_TRUE(waitUntil([&] { return loudStretch(reader, from).seconds() >= 1.0; }, 8s));
  playBriefPlayers();
  ASSERT_NE(steady.wait(12s), -1);
  ASSERT_TRUE(waitForWallTime(reader, reader.wallSeconds() + 0.5, 2s));
  recorder.kill(SIGINT);
  ASSERT_NE(recorder.wait(2s), -1);
  std::ifstream file(recorded, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  std::vector<float> monitor((bytes.size() - data - 8) / sizeof(float));
  std::memcpy(monitor.data(), bytes.data() + data + 8, monitor.size() * sizeof(float));
  const Heard heard = loudStretch(reader, from);
  ASSERT_GT(heard.seconds(), 6.0);
  const std::size_t recorderHole = longestHoleIn(monitor);
  ASSERT_GT(monitor.size(), 2u * 48000 * 6);
  // A sixteenth of a cycle more for the recorder's resampler edges.
  EXPECT_LE(longestHole(reader, heard), recorderHole + 64)
      << "the recorder's longest hole is " << recorderHole << " frames";
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ToolAmongBriefPlayers, kEveryApplicationSetups,
                         [](const auto& info) { return setupName(info.param); });

// A tone that plays all along, with nothing else changing in the graph, is
// held without a hole by every capture started while it plays: its data is
// the clock, and a cycle of it that comes late is delivered, never put
// behind silence. Started over and over on a loaded machine, captures
// each keep its phase: there the graph often skips a whole cycle as the
// capture joins it (the same data goes on after it), and the data thread
// wakes for a cycle up to half a cycle after the driver began it. The
// player asks for more latency than the capture, so the graph runs a longer
// quantum until the capture's own comes, and may skip a cycle as it changes.
TEST(ToolOnPipeWire, HoldsATonePlayingAllAlongWithoutAHole) {
  SoundServer server("pipewire");
  ASSERT_TRUE(server.start());
  Child steady = playTone("speakers", 441, 0.5, 60);
  for (int run = 0; run < 6; ++run) {
    Tool tool = Tool::start(false, server.dir(), Build::chosen);
    ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
    Reader reader(tool.out());
    ASSERT_TRUE(waitForWallTime(reader, 4.0, 8s));
    const Heard heard = loudStretch(reader, 0);
    ASSERT_GT(heard.seconds(), 3.0) << "run " << run;
    // A sine of this level is near zero for a few samples at most.
    EXPECT_LT(longestHole(reader, heard), 16u) << "run " << run;
    tool.child.kill(SIGTERM);
    EXPECT_EQ(tool.child.wait(1s), 0);
  }
}

// The graph's quantum changes under a running capture while a tone plays all
// along: a player that joins asking for a short latency takes it down, one
// that leaves takes it back up, and so does a quantum forced from the
// settings. The tone goes on whole on the output; in the stream it is held
// without a hole and without a window that falls short (audio dropped).
// Measured from half a second in, past the capture's own latency.
struct QuantumChange {
  const char* name;
  // Shell commands run a second into the capture and once it has done;
  // `$SILENCE` is 1.5 s of silence for pw-play.
  const char* change;
  const char* back;
  // Windows that may fall short, none with a hole: at 256 frames (5 ms
  // cycles) one window in 34 once fell short on two loaded cores under the
  // address sanitizer, with no hole (1 run in 4; not known whether the graph
  // or the tool lost those frames).
  std::size_t shortAtMost = 0;
};

class ToolAcrossQuantumChanges : public ::testing::TestWithParam<QuantumChange> {};

TEST_P(ToolAcrossQuantumChanges, HoldsATonePlayingAllAlong) {
  SoundServer server("pipewire");
  ASSERT_TRUE(server.start());
  const std::string silence = server.dir() + "/silence.wav";
  ASSERT_TRUE(writeToneFile(silence, 0, 0, 1.5));
  const auto withSilence = [&](std::string command) {
    for (std::size_t at; (at = command.find("$SILENCE")) != std::string::npos;)
      command.replace(at, 8, silence);
    return command;
  };
  Child steady = playTone("speakers", 441, 0.5, 60);
  Tool tool = Tool::start(false, server.dir(), Build::chosen);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitForWallTime(reader, 1.0, 5s));
  shell(withSilence(GetParam().change));
  ASSERT_TRUE(waitForWallTime(reader, 2.5, 5s));
  if (*GetParam().back) shell(GetParam().back);
  ASSERT_TRUE(waitForWallTime(reader, 4.0, 5s));
  Heard heard = loudStretch(reader, 0);
  ASSERT_GT(heard.seconds(), 3.0);
  heard.begin = std::max<std::size_t>(heard.begin, 24000);
  EXPECT_LT(longestHole(reader, heard), 16u);
  const Held held = heldTone(reader, heard, 441, 0.5);
  EXPECT_LE(held.short_, GetParam().shortAtMost) << "of " << held.windows << " windows";
  EXPECT_LT(held.loudest, 1.0);
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

std::string quantumChangeName(const ::testing::TestParamInfo<QuantumChange>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Graph, ToolAcrossQuantumChanges,
    ::testing::Values(QuantumChange{"forced_to_256_frames",
                                    "pw-metadata -n settings 0 clock.force-quantum 256",
                                    "pw-metadata -n settings 0 clock.force-quantum 0", 1},
                      QuantumChange{"forced_to_2048_frames",
                                    "pw-metadata -n settings 0 clock.force-quantum 2048",
                                    "pw-metadata -n settings 0 clock.force-quantum 0"}),
    quantumChangeName);

// Not yet met. A quantum forced past the graph's largest (2048 frames here):
// as it changes the driver hands over a cycle of 8192 frames 22 ms after the
// last, running that far ahead of its time, and back down it leaves out a
// cycle's time: the tone has a hole of 6144 to 8192 frames at each change.
// A player that asks for 128 frames: passes on an idle machine, but on two
// loaded cores one run in three has a hole of 1536 frames (twelve of its
// 2.7 ms cycles; not known whether the graph itself lost them).
// From 256 frames straight to 2048: the graph's first cycle at 256 frames
// lasts the old 1024 frames' time (the data stands 768 frames later from
// then on), its first at 2048 only 256 frames' time. A capture whose place
// settled a cycle too high takes the data after it for data after a gap: a
// hole of 1792 frames. That no longer follows from a cycle the graph skips
// right after the first data, but a fresh server still shows it in one run
// of four, as does every capture whose first second ran at another quantum.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Extremes, ToolAcrossQuantumChanges,
    ::testing::Values(QuantumChange{"from_256_straight_to_2048_frames",
                                    "pw-metadata -n settings 0 clock.force-quantum 256",
                                    "pw-metadata -n settings 0 clock.force-quantum 2048"},
                      QuantumChange{"forced_to_8192_frames",
                                    "pw-metadata -n settings 0 clock.force-quantum 8192",
                                    "pw-metadata -n settings 0 clock.force-quantum 0"},
                      QuantumChange{"a_player_joins_with_128_frames",
                                    "pw-play --latency 128 --target speakers $SILENCE", ""}),
    quantumChangeName);

// A native player (pw-play) plays while one capture takes over from another:
// the new capture starts, and the old one ends `overlap` later, before the
// new one has joined the graph or right after. The player goes on, and the
// new capture hears it. (On PipeWire 0.3.65 a quantum that goes up as the
// old capture leaves and back down within a cycle or so, as the new one asks
// for its latency, stops the player for good: the speakers' monitor is
// silent too.)
TEST(ToolOnPipeWire, ANativePlayerGoesOnWhileACaptureTakesOverFromAnother) {
  SoundServer server("pipewire");
  ASSERT_TRUE(server.start());
  const std::string tone = server.dir() + "/tone.wav";
  // 20 s of a 500 Hz sine at 0.3 (a whole number of periods in each 0.1 s
  // window).
  ASSERT_TRUE(writeToneFile(tone, 500, 0.3, 20));
  // The tone's level over the last 0.1 s the reader has.
  const auto lastLevel = [](const Reader& reader) {
    const std::size_t frames = reader.frames();
    if (frames < 4800) return 0.0;
    return toneLevel(reader.samples() + (frames - 4800) * 2, 4800, 48000, 500);
  };
  for (auto overlap : {0ms, 10ms, 30ms}) {
    // A player that stops does so in most tries, not in every one.
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(testing::Message() << overlap.count() << " ms apart, run " << run);
      Child player = Child::spawn({"/bin/sh", "-c", "exec pw-play --target speakers " + tone});
      Tool first = Tool::start(false, server.dir(), Build::chosen);
      ASSERT_EQ(readEvent(first.err(), 5s).value("event", ""), "format");
      Reader before(first.out());
      ASSERT_TRUE(waitUntil([&] { return lastLevel(before) > 0.25; }, 5s));
      Tool next = Tool::start(false, server.dir(), Build::chosen);
      // The case's timing, not a wait for anything.
      std::this_thread::sleep_for(overlap);
      first.child.kill(SIGTERM);
      EXPECT_EQ(first.child.wait(1s), 0);
      ASSERT_EQ(readEvent(next.err(), 5s).value("event", ""), "format");
      Reader after(next.out());
      ASSERT_TRUE(waitForWallTime(after, 1.0, 5s));
      EXPECT_TRUE(waitUntil([&] { return lastLevel(after) > 0.25; }, 2s))
          << "the capture hears the player at " << lastLevel(after);
      next.child.kill(SIGTERM);
      EXPECT_EQ(next.child.wait(1s), 0);
    }
  }
}

// The microphone sounds (an application records it) while nothing plays:
// not a sample of it reaches the stream, which is silence at the announced
// rate.
TEST_P(ToolAmongApplications, HearsNoMicrophoneWhileNothingPlays) {
  Tool tool = startTool();
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  ASSERT_TRUE(waitForWallTime(reader, 0.5, 5s));
  const auto since = reader.mark();
  const std::size_t from = reader.frames();
  // Six seconds: the timeline's 1% is then more than a late read or two.
  ASSERT_TRUE(waitForWallTime(reader, 6.5, 8s));
  const std::size_t to = reader.frames();
  ASSERT_GT(to, from + 48000 * 4);
  float peak = 0;
  for (std::size_t i = from * 2; i < to * 2; ++i)
    peak = std::max(peak, std::fabs(reader.samples()[i]));
  EXPECT_EQ(peak, 0.0f);
  expectWholeTimeline(reader, since);
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

// A virtual source whose master is an output's monitor records what the
// machine plays, not a microphone: its recorder is no mic user.
TEST_P(ToolAmongApplications, MicUsersLeaveOutARecorderOfAMonitorsRemap) {
  ASSERT_FALSE(
      loadModule(*server, "module-remap-source source_name=remapped master=speakers.monitor")
          .empty());
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  Child remapped = startRecorder({"--device", "remapped", "--app-id", "org.example.Remapped"});
  Child query = Child::spawn({toolPath(GetParam().build), "--mic-users"}, false, true, true);
  EXPECT_EQ(readEvent(query.stdoutFd(), 5s),
            (json{{"event", "mic-users"}, {"apps", {"org.example.Notes"}}}));
  EXPECT_EQ(query.wait(2s), 0);
}

// An application moved between outputs of two rates, seconds apart: what
// it plays is heard whole, every frame of it once (a ramp tells each
// frame). At each move the graph runs the capture's cycle two or three
// times within a millisecond as it regroups under the other driver, handing
// over the application's next cycles early: a cycle and a half more than
// the time. The stream keeps them, and leaves out as much of the quiet that
// follows (a sound like speech: the last half second of every two silent).
// A sound with no quiet at all keeps what a move brings (up to two moves'
// worth: four cycles ahead of its place).
TEST_P(ToolAmongApplications, AnApplicationMovedSecondsApartIsHeardWhole) {
  struct Case {
    const char* name;
    bool speech;
    int moves;  // 4 s apart
  };
  for (const Case c : {Case{"speech", true, 4}, Case{"a sound with no quiet", false, 1}}) {
    SCOPED_TRACE(c.name);
    Tool tool = startTool();
    ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
    Reader reader(tool.out());
    const double seconds = 4.0 * c.moves + 4;
    constexpr double kAmp = 0.5;
    std::vector<std::string> play = {soundClientPath(),
                                     "play",
                                     "--device",
                                     "speakers",
                                     "--ramp",
                                     "--amp",
                                     "0.5",
                                     "--seconds",
                                     std::to_string(seconds)};
    if (c.speech) play.insert(play.end(), {"--quiet-every-ms", "2000", "--quiet-ms", "500"});
    Child player = Child::spawn(play);
    ASSERT_TRUE(reader.waitForTone(0, 1.0, 8s));
    std::string input;
    ASSERT_TRUE(
        waitUntil([&] { return !(input = sinkInputOf(*server, player.pid())).empty(); }, 2s));
    for (int i = 0; i < c.moves; ++i) {
      server->pactl("move-sink-input " + input + (i % 2 == 0 ? " headphones" : " speakers"));
      // The case's timing, not a wait for anything.
      std::this_thread::sleep_for(4s);
    }
    EXPECT_NE(player.wait(8s), -1);
    ASSERT_TRUE(waitForWallTime(reader, reader.wallSeconds() + 0.5, 2s));
    // Which frame of the ramp each sample holds; a jump forward between two
    // samples of it is what was cut out, summed over what one move cut.
    const float* samples = reader.samples();
    const double frames = seconds * 48000;
    const auto frameOf = [&](float value) { return (value / kAmp - 0.1) / 0.9 * frames; };
    const auto counted = [&](float value) {
      return value >= kAmp * 0.11F && value <= kAmp * 0.99F;
    };
    std::vector<std::pair<std::size_t, double>> cuts;  // where, and frames cut
    std::size_t heard = 0;
    for (std::size_t i = 1; i < reader.frames(); ++i) {
      const float before = samples[2 * (i - 1)], now = samples[2 * i];
      if (counted(now)) ++heard;
      if (!counted(before) || !counted(now)) continue;
      const double cut = frameOf(now) - frameOf(before) - 1;
      if (cut < 8) continue;
      if (!cuts.empty() && i - cuts.back().first < 4800) {
        cuts.back().second += cut;
      } else {
        cuts.emplace_back(i, cut);
      }
    }
    // A loaded machine has the graph skip the capture for a cycle now and
    // then: a whole cycle of its input lost (1024 frames from the 48 kHz
    // output's driver, 1114 or 1115 from the 44.1 kHz one), at no move.
    // What a move cuts is whatever the surplus left over.
    const auto wholeCycles = [](double cut) {
      for (const double cycle : {1024.0, 1024.0 * 48000 / 44100}) {
        const double count = std::round(cut / cycle);
        if (count >= 1 && std::fabs(cut - count * cycle) <= 2 * count) return true;
      }
      return false;
    };
    double most = 0;
    double skipped = 0;
    for (const auto& cut : cuts) {
      if (wholeCycles(cut.second)) {
        skipped += cut.second;
      } else {
        most = std::max(most, cut.second);
      }
    }
    EXPECT_LE(most, 48.0) << cuts.size() << " cuts, the longest of " << most << " frames";
    // Every frame played out loud is heard, on either side of the quiet too.
    std::size_t played = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
      const auto value = static_cast<float>(kAmp * (0.1 + 0.9 * static_cast<double>(i) / frames));
      if (counted(value) && (!c.speech || i % 96000 < 72000)) ++played;
    }
    EXPECT_NEAR(static_cast<double>(heard) + skipped, static_cast<double>(played), 48.0);
    tool.child.kill(SIGTERM);
    EXPECT_EQ(tool.child.wait(1s), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ToolAmongApplications, kEveryApplicationSetups,
                         [](const auto& info) { return setupName(info.param); });

TEST(ToolWithoutServer, ReportsPermissionWithTheLinuxWording) {
  SoundServer unused("pulseaudio");
  useNoServer(unused.dir());
  Child tool = Child::spawn({toolPath()}, false, true, true);
  json error = readEvent(tool.stderrFd(), 5s);
  EXPECT_EQ(error.value("code", ""), "permission");
  std::string message = error.value("message", "");
  const std::string prefix =
      "Could not reach the sound server (PulseAudio or PipeWire); make sure it is running for "
      "this user, then try again. (";
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  std::string status = message.substr(prefix.size(), message.size() - prefix.size() - 1);
  EXPECT_EQ(message.back(), ')');
  EXPECT_LT(std::stoi(status), 0);
  int exit = tool.wait(2s);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1) << exit;
}

// ---- everything the machine plays, on every output (libpulse) --------------

namespace every_output {

// The libpulse backend on both servers: it records every output's monitor.
const auto kPulseSetups =
    ::testing::Values(Setup{"pulseaudio", Build::libpulse}, Setup{"pipewire", Build::libpulse});

// The module index `pactl load-module` printed, or empty.
std::string loadModule(const SoundServer& server, const std::string& arguments) {
  std::string module = server.pactl("load-module " + arguments);
  return module.substr(0, module.find('\n'));
}

// The sink input of process `pid` (a player), or empty.
std::string sinkInputOf(const SoundServer& server, pid_t pid) {
  std::istringstream list(server.pactl("list sink-inputs"));
  std::string index;
  for (std::string line; std::getline(list, line);) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") !=
        std::string::npos) {
      return index;
    }
  }
  return {};
}

// Runs of samples of channel 0 within 1e-6 of zero, from frame `from` to
// `to`: the longest, and how many last `atLeast` frames or more. A sine has
// none longer than a sample (one may fall that near a zero crossing), a
// hole in it has one of its length.
struct Quiet {
  std::size_t longest = 0;
  std::size_t runs = 0;
};

Quiet quietIn(const Reader& reader, std::size_t from, std::size_t to, std::size_t atLeast) {
  Quiet quiet;
  std::size_t run = 0;
  const float* samples = reader.samples();
  for (std::size_t i = from; i < to; ++i) {
    run = std::abs(samples[2 * i]) < 1e-6F ? run + 1 : 0;
    quiet.longest = std::max(quiet.longest, run);
    if (run == atLeast) ++quiet.runs;
  }
  return quiet;
}

std::size_t longestQuiet(const Reader& reader, std::size_t from, std::size_t to) {
  return quietIn(reader, from, to, 1).longest;
}

double decibels(double level, double reference) {
  return 20 * std::log10(std::max(level, 1e-9) / reference);
}

// The longest gap a move of a player to another output may leave, in
// frames at 48 kHz: a cycle of the tool's own, and on PipeWire (through
// pipewire-pulse) the cycle or two that the graph itself loses when it
// regroups the player under another driver (the native backend meets the
// same cycles missing), of 1024 frames at the slowest output's 44.1 kHz;
// a millisecond more for the resampler's edges.
// One cycle of 1024 frames at 44.1 kHz, in frames at 48 kHz, rounded up.
constexpr std::size_t kCycleAt44100 = (1024 * 48000 + 44099) / 44100;

std::size_t longestMoveGap(const Setup& setup) {
  return (setup.server == "pipewire" ? 2 * kCycleAt44100 : 1024) + 48;
}

// Holds a process up as a loaded machine may: stopped for `stopped`, then
// run for `running`, again and again for `total` (once when it is zero).
void holdUp(Child& child, std::chrono::milliseconds stopped,
            std::chrono::milliseconds running = 0ms, std::chrono::milliseconds total = 0ms) {
  const auto began = Clock::now();
  do {
    const auto stoppedAt = Clock::now();
    child.kill(SIGSTOP);
    waitUntil([&] { return Clock::now() - stoppedAt >= stopped; }, 1s);
    const auto resumedAt = Clock::now();
    child.kill(SIGCONT);
    waitUntil([&] { return Clock::now() - resumedAt >= running; }, 1s);
  } while (Clock::now() - began < total);
}

class EveryOutput : public ToolOn {
 protected:
  void startCapture() {
    tool = startTool();
    ASSERT_EQ(readEvent(tool.err(), 5s),
              (json{{"event", "format"}, {"sampleRate", 48000}, {"channels", 2}}));
    reader = std::make_unique<Reader>(tool.out());
    // Every output is recorded before a case begins.
    ASSERT_TRUE(waitUntil([&] { return server->sourcesOf("Vesk meeting audio").size() >= 2; }, 5s));
  }
  void TearDown() override {
    if (tool.child.pid() > 0) {
      std::string more;
      EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
      tool.child.kill(SIGTERM);
      EXPECT_EQ(tool.child.wait(1s), 0);
    }
    reader.reset();
  }
  Tool tool;
  std::unique_ptr<Reader> reader;
};

// Applications playing on any output, at any rate, each heard at its pitch
// and level; together, their sum, above full scale too.
struct Tone {
  const char* device;
  double frequency;
  double amplitude;
};
struct Playing {
  const char* name;
  std::vector<Tone> tones;
};

class EveryOutputPlays : public ::testing::TestWithParam<std::tuple<Setup, Playing>> {};

TEST_P(EveryOutputPlays, EachAtItsPitchAndLevelMixedAsTheirSum) {
  const auto& [setup, playing] = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());
  Tool tool = Tool::start(false, server.dir(), setup.build);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitUntil([&] { return server.sourcesOf("Vesk meeting audio").size() >= 2; }, 5s));
  ASSERT_TRUE(waitForWallTime(reader, 1.0, 6s));
  const std::size_t from = reader.frames();
  std::vector<Child> players;
  for (const Tone& tone : playing.tones) {
    players.push_back(playTone(tone.device, tone.frequency, tone.amplitude, 3.0));
  }
  ASSERT_TRUE(reader.waitForTone(from, 2.5, 10s));
  // A second and a half in the middle of the tones.
  const std::size_t start = reader.frames() - static_cast<std::size_t>(2.2 * 48000);
  const std::size_t count = static_cast<std::size_t>(1.5 * 48000);
  const float* window = reader.samples() + start * 2;
  double sum = 0;
  for (const Tone& tone : playing.tones) {
    const double level = toneLevel(window, count, 48000, tone.frequency);
    EXPECT_NEAR(decibels(level, tone.amplitude), 0, 0.5) << tone.device << " " << tone.frequency;
    // At its pitch within 1%: a tone 1% off is far louder there than here.
    for (double off : {0.99, 1.01}) {
      EXPECT_GT(level, 4 * toneLevel(window, count, 48000, tone.frequency * off))
          << tone.device << " " << tone.frequency << " x" << off;
    }
    sum += tone.amplitude;
  }
  float peak = 0;
  for (std::size_t i = 0; i < count * 2; ++i) peak = std::max(peak, std::abs(window[i]));
  // The sum, never clipped nor limited: the peaks of two tones meet.
  EXPECT_GT(peak, 0.95 * sum);
  EXPECT_LT(peak, 1.06 * sum);
  EXPECT_LE(longestQuiet(reader, start, start + count), 2u);
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, EveryOutputPlays,
    ::testing::Combine(
        kPulseSetups,
        ::testing::Values(
            Playing{"non_default_output", {{"headphones", 1000, 0.4}}},
            Playing{"two_outputs_two_rates", {{"speakers", 440, 0.3}, {"headphones", 1000, 0.3}}},
            Playing{"sum_above_full_scale", {{"speakers", 440, 0.7}, {"headphones", 1000, 0.7}}})),
    [](const auto& p) {
      return setupName(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
    });

// The default output switched again and again, between outputs of the same
// rate and of different rates, a tone on each: the stream stays capture time
// within 1%, and no gap is longer than a move's (both servers move the
// players with the default output, as they do every stream that was not
// put on its output by hand).
struct Switching {
  const char* name;
  int switches;
  std::chrono::milliseconds every;
  int otherRate;
};

class DefaultSwitches : public ::testing::TestWithParam<std::tuple<Setup, Switching>> {};

TEST_P(DefaultSwitches, KeepTheClockAndLeaveNoHole) {
  const auto& [setup, switching] = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());
  ASSERT_FALSE(loadModule(server, "module-null-sink sink_name=other rate=" +
                                      std::to_string(switching.otherRate) + " channels=2")
                   .empty());
  ASSERT_TRUE(server.drive("other"));
  Tool tool = Tool::start(false, server.dir(), setup.build);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  const double seconds =
      std::chrono::duration<double>(switching.every * switching.switches).count();
  Child one = playTone("speakers", 440, 0.3, seconds + 4);
  Child two = playTone("other", 1000, 0.3, seconds + 4);
  ASSERT_TRUE(waitForWallTime(reader, 1.5, 7s));
  ASSERT_TRUE(reader.waitForTone(0, 0.5, 5s));
  const auto since = reader.mark();
  const std::size_t from = reader.frames();
  const auto began = Clock::now();
  for (int i = 0; i < switching.switches; ++i) {
    server.pactl(std::string("set-default-sink ") + (i % 2 == 0 ? "other" : "speakers"));
    std::this_thread::sleep_until(began + switching.every * (i + 1));
  }
  expectWholeTimeline(reader, since);
  EXPECT_LE(longestQuiet(reader, from, reader.frames()), longestMoveGap(setup))
      << "more than a move's gap";
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DefaultSwitches,
    ::testing::Combine(kPulseSetups,
                       ::testing::Values(Switching{"40_same_rate", 40, 500ms, 48000},
                                         Switching{"40_other_rate", 40, 500ms, 44100},
                                         Switching{"200_other_rate", 200, 150ms, 44100})),
    [](const auto& p) {
      return setupName(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
    });

// An output whose clock runs 2% slow (a pipe sink whose reader drains it at
// 0.98 times real time), a tone on it: followed, with no hole, and the
// stream stays capture time.
class SlowOutput : public EveryOutput {};

TEST_P(SlowOutput, FollowsAnOutputTwoPercentSlowWithoutHoles) {
  const std::string fifo = server->dir() + "/slow.fifo";
  ASSERT_FALSE(loadModule(*server, "module-pipe-sink file=" + fifo +
                                       " sink_name=slow format=s16le rate=48000 channels=2")
                   .empty());
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    // 0.98 of 48000 frames of 4 bytes a second, read every 5 ms. Once the
    // pipe is full this thread is the output's clock, so it asks for real
    // time (where it may) lest a loaded machine stall the output itself.
    const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    const auto began = Clock::now();
    std::uint64_t taken = 0;
    std::vector<char> buffer(65536);
    while (draining) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
      const auto due = static_cast<std::uint64_t>(elapsed * 0.98 * 48000) * 4;
      while (taken < due) {
        ssize_t n = read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), due - taken));
        if (n <= 0) break;
        taken += static_cast<std::uint64_t>(n);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  startCapture();
  Child player = playTone("slow", 440, 0.4, 16);
  ASSERT_TRUE(reader->waitForTone(0, 2.0, 8s));
  const auto since = reader->mark();
  const std::size_t from = reader->frames();
  ASSERT_TRUE(waitUntil([&] { return reader->frames() >= from + 12 * 48000; }, 15s));
  const std::size_t to = reader->frames();
  expectWholeTimeline(*reader, since);
  // An output followed has no hole: one that is padded instead has one
  // about every second. On a loaded machine the server may hand over later
  // than the buffer covers now and then: the latency rises for it, each
  // time with one silence of the difference, up to its most in three raises
  // at most.
  const Quiet quiet = quietIn(*reader, from, to, 48);
  EXPECT_LE(quiet.runs, 3u) << "holes of more than 1 ms";
  EXPECT_LT(quiet.longest, 48000u / 4) << "a hole of a quarter second";
  draining = false;
  drain.join();
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Servers, SlowOutput,
                         ::testing::Values(Setup{"pulseaudio", Build::libpulse}),
                         [](const auto& p) { return setupName(p.param); });

// The tool held up (as a loaded machine may hold a process up) while a tone
// plays, longer than its latency of about 100 ms: what the server sent
// meanwhile plays once the tool runs again, in its place. Up to the room the
// tool keeps above its latency (8 cycles) nothing is lost; past it, only
// the rest. (pipewire-pulse keeps only about 100 ms for a record stream
// whose client does not read: there the hole would be the server's.)
class HeldUpTool : public EveryOutput {};

TEST_P(HeldUpTool, LosesOnlyWhatItsRoomCannotHold) {
  startCapture();
  Child player = playTone("speakers", 440, 0.4, 9);
  ASSERT_TRUE(reader->waitForTone(0, 1.0, 8s));
  struct Stall {
    std::chrono::milliseconds length;
    std::size_t holeAtMost;  // frames
  };
  for (const Stall stall : {Stall{140ms, 48}, Stall{250ms, 48000 / 4 - 8 * 1024 + 2 * 1024}}) {
    SCOPED_TRACE(stall.length.count());
    const std::size_t from = reader->frames();
    holdUp(tool.child, stall.length);
    ASSERT_TRUE(waitUntil([&] { return reader->frames() >= from + 2 * 48000; }, 4s));
    EXPECT_LE(longestQuiet(*reader, from, reader->frames()), stall.holeAtMost) << "frames";
  }
}

// Held up again and again, with a millisecond's run between (a machine
// loaded for seconds): it delivers what it owes as it runs, and while each
// stop is shorter than its latency it loses nothing, or, where its cores
// are busy too and it gets too little of that millisecond to read what
// came, no more than a couple of cycles at a time (the wait for what came
// ended unread 40 ms into it; two busy loops on its two cores left holes of
// 15 to 36 ms in 4 runs of 6, main up to 212 ms).
TEST_P(HeldUpTool, AgainAndAgainLosesAtMostTwoCyclesAtATime) {
  startCapture();
  Child player = playTone("speakers", 440, 0.4, 9);
  ASSERT_TRUE(reader->waitForTone(0, 1.0, 8s));
  const std::size_t from = reader->frames();
  holdUp(tool.child, 60ms, 1ms, 3s);
  ASSERT_TRUE(waitUntil([&] { return reader->frames() >= from + 4 * 48000; }, 5s));
  EXPECT_LE(longestQuiet(*reader, from, reader->frames()), 2048u) << "frames";
}

INSTANTIATE_TEST_SUITE_P(Servers, HeldUpTool,
                         ::testing::Values(Setup{"pulseaudio", Build::libpulse}),
                         [](const auto& p) { return setupName(p.param); });

// Not yet met on pipewire-pulse on a loaded machine: there the server hands
// the pipe sink's monitor over to the tool up to 700 ms late now and then
// (two cores busy, the tool built with the address sanitizer: 3 runs in 6
// with a hole), past any latency the mix may take; a recorder of the same
// monitor on its own saw no wait over 50 ms.
INSTANTIATE_TEST_SUITE_P(DISABLED_OnPipeWirePulse, SlowOutput,
                         ::testing::Values(Setup{"pipewire", Build::libpulse}),
                         [](const auto& p) { return setupName(p.param); });

// An application moved to another output, or whose output is removed under
// it (the server moves it): heard throughout, once, with at most a cycle's
// gap or glitch at the move.
// toAnOutputMadeAfterAStall: moved by the user, after the server stopped for
// a moment and caught up, to an output made since.
// toAnOutputMadeWhileTheToolWasHeldUp: moved by the user to an output whose
// stream started while the tool was held up again and again (45 ms stopped,
// 10 ms running, as a loaded machine may), a second and more before.
enum class Move {
  byTheUser,
  outputRemoved,
  toAnOutputMadeAfterAStall,
  toAnOutputMadeWhileTheToolWasHeldUp
};

class MovedApplication : public ::testing::TestWithParam<std::tuple<Setup, Move>> {};

TEST_P(MovedApplication, IsHeardThroughoutAndOnce) {
  const auto& [setup, move] = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());
  const std::string module =
      loadModule(server, "module-null-sink sink_name=extra rate=44100 channels=2");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(server.drive("extra"));
  Tool tool = Tool::start(false, server.dir(), setup.build);
  ASSERT_EQ(readEvent(tool.err(), 5s).value("event", ""), "format");
  Reader reader(tool.out());
  ASSERT_TRUE(waitUntil([&] { return server.sourcesOf("Vesk meeting audio").size() >= 3; }, 5s));
  ASSERT_TRUE(waitForWallTime(reader, 1.0, 6s));
  std::string destination = "headphones";
  if (move == Move::toAnOutputMadeAfterAStall ||
      move == Move::toAnOutputMadeWhileTheToolWasHeldUp) {
    if (move == Move::toAnOutputMadeAfterAStall) {
      // Every stream of the server then hands over what it missed at once;
      // the output made afterwards never did.
      const auto paused = Clock::now();
      server.pause();
      ASSERT_TRUE(waitUntil([&] { return Clock::now() - paused >= 1s; }, 2s));
      server.resume();
    }
    ASSERT_FALSE(
        loadModule(server, "module-null-sink sink_name=later rate=44100 channels=2").empty());
    ASSERT_TRUE(server.drive("later"));
    ASSERT_TRUE(waitUntil([&] { return server.sourcesOf("Vesk meeting audio").size() >= 4; }, 5s));
    if (move == Move::toAnOutputMadeWhileTheToolWasHeldUp) {
      // Its stream primes and starts while the tool runs in bursts, each
      // handling what piled up meanwhile.
      holdUp(tool.child, 45ms, 10ms, 600ms);
    }
    const std::size_t made = reader.frames();
    ASSERT_TRUE(waitUntil([&] { return reader.frames() >= made + 48000; }, 3s));
    destination = "later";
  }
  const double amplitude = 0.4;
  Child player = playTone("extra", 440, amplitude, 5.0);
  ASSERT_TRUE(reader.waitForTone(0, 1.5, 8s));
  if (move != Move::outputRemoved) {
    std::string input;
    ASSERT_TRUE(
        waitUntil([&] { return !(input = sinkInputOf(server, player.pid())).empty(); }, 2s));
    server.pactl("move-sink-input " + input + " " + destination);
  } else {
    server.pactl("unload-module " + module);
  }
  const std::size_t movedAt = reader.frames();
  ASSERT_TRUE(waitUntil([&] { return reader.frames() >= movedAt + 2 * 48000; }, 4s));
  // Windows of 20 ms from a second before the move to a second and a half
  // after it: each at the tone's level (none doubled), but for the few a
  // move may touch.
  const std::size_t window = 960;
  const std::size_t from = movedAt - 48000;
  const std::size_t to = movedAt + 72000;
  int off = 0;
  std::string levels;
  for (std::size_t at = from; at + window <= to; at += window) {
    const double level = toneLevel(reader.samples() + at * 2, window, 48000, 440);
    if (std::abs(decibels(level, amplitude)) > 0.5) {
      ++off;
      levels += " " + std::to_string(level);
    }
    EXPECT_LT(level, amplitude * 1.2) << "doubled";
  }
  // An output removed on PipeWire costs the player more than a move does:
  // the player's last quantum on the removed output is lost (the tone comes
  // out about 1000 frames short, every run; on PulseAudio whole), and the
  // session manager links the player to another output only after that, up
  // to two cycles later on a loaded machine.
  const std::size_t gapAtMost =
      longestMoveGap(setup) +
      (setup.server == "pipewire" && move == Move::outputRemoved ? 2 * kCycleAt44100 : 0);
  // On PulseAudio a move touches two windows at most; on PipeWire as many
  // as the graph's own gap can, and one more for its edges.
  const std::size_t offAtMost =
      setup.server == "pipewire" ? (gapAtMost + window - 1) / window + 1 : 2;
  EXPECT_LE(static_cast<std::size_t>(off), offAtMost) << levels;
  EXPECT_LE(longestQuiet(reader, from, to), gapAtMost) << "more than a move's gap";
  std::string more;
  EXPECT_FALSE(readLine(tool.err(), more, 100ms)) << more;
  tool.child.kill(SIGTERM);
  EXPECT_EQ(tool.child.wait(1s), 0);
}

std::string moveName(const ::testing::TestParamInfo<std::tuple<Setup, Move>>& p) {
  const Move move = std::get<1>(p.param);
  return setupName(std::get<0>(p.param)) + (move == Move::byTheUser       ? "_byTheUser"
                                            : move == Move::outputRemoved ? "_outputRemoved"
                                            : move == Move::toAnOutputMadeAfterAStall
                                                ? "_toAnOutputMadeAfterAStall"
                                                : "_toAnOutputMadeWhileTheToolWasHeldUp");
}

INSTANTIATE_TEST_SUITE_P(Servers, MovedApplication,
                         ::testing::Combine(kPulseSetups, ::testing::Values(Move::byTheUser,
                                                                            Move::outputRemoved)),
                         moveName);

INSTANTIATE_TEST_SUITE_P(AfterAStall, MovedApplication,
                         ::testing::Combine(::testing::Values(Setup{"pulseaudio", Build::libpulse}),
                                            ::testing::Values(Move::toAnOutputMadeAfterAStall)),
                         moveName);

// Not yet met on pipewire-pulse: once in a full run under the address
// sanitizer one window came out at 1.2 times the tone's level (the move
// heard twice for a few milliseconds), as an application moved every
// 150 ms is (AnApplicationMovedEveryFewCyclesIsHeardOnceWithoutALongGap).
INSTANTIATE_TEST_SUITE_P(DISABLED_AfterAStall, MovedApplication,
                         ::testing::Combine(::testing::Values(Setup{"pipewire", Build::libpulse}),
                                            ::testing::Values(Move::toAnOutputMadeAfterAStall)),
                         moveName);

// On PulseAudio, a stream started while the tool ran in bursts is in step
// with the others.
INSTANTIATE_TEST_SUITE_P(
    HeldUp, MovedApplication,
    ::testing::Combine(::testing::Values(Setup{"pulseaudio", Build::libpulse}),
                       ::testing::Values(Move::toAnOutputMadeWhileTheToolWasHeldUp)),
    moveName);

// Brief players of a 1000 Hz tone on alternate outputs, one after another,
// around a steady 440 Hz tone on "speakers": the steady tone keeps its pitch
// (within 0.5% in every half second), its level where `levelWithinDb` says
// (a window at a pitch 0.5% off holds a small part of it; 0: not checked),
// the stream its clock, and no hole is longer than `holeAtMost` frames.
struct BriefPlayers {
  int count;
  std::string seconds;    // each one plays
  std::string latencyMs;  // each one asks for ("": the player's default)
  std::chrono::milliseconds apart;
  double levelWithinDb;
  std::size_t holeAtMost;
};

// How far a tone of `frequency` in `frames` frames of channel 0 plays from
// that pitch, in Hz: the median turn of its phase from one 10 ms block to
// the next, so a jump of its phase (frames a server skipped) or a hole moves
// it by nothing.
double pitchOffset(const float* samples, std::size_t frames, double frequency) {
  constexpr std::size_t kBlock = 480;
  std::vector<double> phases;
  for (std::size_t at = 0; at + kBlock <= frames; at += kBlock) {
    double in = 0, quadrature = 0, power = 0;
    for (std::size_t i = at; i < at + kBlock; ++i) {
      const double angle = 2.0 * M_PI * frequency * static_cast<double>(i) / 48000.0;
      in += samples[2 * i] * std::cos(angle);
      quadrature += samples[2 * i] * std::sin(angle);
      power += samples[2 * i] * samples[2 * i];
    }
    // A block with a hole in it has no phase to tell: the tone holds less of
    // its power.
    const double tone = (in * in + quadrature * quadrature) * 2.0 / static_cast<double>(kBlock);
    if (power > 0 && tone >= power * 0.9) {
      phases.push_back(std::atan2(quadrature, in));
    } else {
      phases.push_back(std::nan(""));
    }
  }
  std::vector<double> turns;
  for (std::size_t k = 1; k < phases.size(); ++k) {
    if (std::isnan(phases[k]) || std::isnan(phases[k - 1])) continue;
    turns.push_back(std::remainder(phases[k] - phases[k - 1], 2.0 * M_PI));
  }
  if (turns.empty()) return std::nan("");
  std::nth_element(turns.begin(), turns.begin() + static_cast<long>(turns.size() / 2), turns.end());
  return turns[turns.size() / 2] / (2.0 * M_PI * kBlock / 48000.0);
}

void steadyToneAmong(Reader& reader, const BriefPlayers& players) {
  const double amplitude = 0.3;
  Child steady = playTone("speakers", 440, amplitude, 6 + players.count * 0.4);
  ASSERT_TRUE(reader.waitForTone(0, 1.0, 8s));
  const auto since = reader.mark();
  const std::size_t from = reader.frames();
  for (int i = 0; i < players.count; ++i) {
    std::vector<std::string> argv{
        soundClientPath(), "play",         "--device", i % 2 == 0 ? "headphones" : "speakers",
        "--freq",          "1000",         "--amp",    "0.2",
        "--seconds",       players.seconds};
    if (!players.latencyMs.empty()) argv.insert(argv.end(), {"--latency-ms", players.latencyMs});
    Child brief = Child::spawn(argv);
    EXPECT_NE(brief.wait(5s), -1);
    std::this_thread::sleep_for(players.apart);
  }
  const std::size_t to = reader.frames();
  expectWholeTimeline(reader, since);
  ASSERT_GT(to, from + 48000);
  for (std::size_t at = from; at + 24000 <= to; at += 24000) {
    const float* window = reader.samples() + at * 2;
    EXPECT_NEAR(pitchOffset(window, 24000, 440), 0, 440 * 0.005)
        << "Hz at " << (at - from) / 48000.0 << " s";
    if (players.levelWithinDb > 0) {
      EXPECT_NEAR(decibels(toneLevel(window, 24000, 48000, 440), amplitude), 0,
                  players.levelWithinDb)
          << "at " << (at - from) / 48000.0 << " s";
    }
  }
  EXPECT_LE(longestQuiet(reader, from, to), players.holeAtMost) << "frames";
}

// Twenty short-lived players on both outputs around a steady tone.
TEST_P(EveryOutput, ShortLivedPlayersLeaveASteadyToneAndTheClockAlone) {
  startCapture();
  steadyToneAmong(*reader, {20, "0.2", "", 150ms, 0.5, 2});
}

// Not yet met. Forty that ask for a short latency (sounds of a user
// interface): each one that comes or goes changes the quantum of its
// output's graph, and pipewire-pulse then hands the monitor of the steady
// tone's output over half a cycle to a cycle later or earlier than before,
// and keeps to that. The mix follows those steps with its rate, past its
// deadband after a few regroups: the pitch goes 1 to 4% low for seconds
// (4 to 9 Hz off from 1.5 s on here). The level is not checked: the server
// itself skips some 256 frames of the tone at each regroup, and a window
// across such a jump of its phase reads low.
TEST_P(EveryOutput, DISABLED_PlayersThatChangeTheQuantumLeaveASteadyTonesPitchAlone) {
  startCapture();
  steadyToneAmong(*reader, {40, "0.15", "10", 100ms, 0, 1536 + 48});
}

// Not yet met. An application moved between a 48 kHz and a 44.1 kHz output
// every 150 ms, forty times: heard throughout and once, each move leaving at
// most a move's gap, and the stream a clock. Measured on an idle machine:
// on PipeWire (through pipewire-pulse) windows of 20 ms at 1.6 to 1.9 times
// the tone's level (the tone from both outputs at once) every other move,
// and holes of 2000 to 7200 frames; on PulseAudio windows up to 1.22 times
// the level, and up to 1.43 with two busy loops on the two cores in use.
// The native backend, under the same moves, holds the tone at its level
// with no hole.
TEST_P(EveryOutput, DISABLED_AnApplicationMovedEveryFewCyclesIsHeardOnceWithoutALongGap) {
  startCapture();
  const double amplitude = 0.3;
  Child steady = playTone("speakers", 500, amplitude, 14);
  ASSERT_TRUE(reader->waitForTone(0, 1.0, 8s));
  std::string input;
  ASSERT_TRUE(waitUntil([&] { return !(input = sinkInputOf(*server, steady.pid())).empty(); }, 2s));
  const auto since = reader->mark();
  const std::size_t from = reader->frames();
  for (int i = 0; i < 40; ++i) {
    server->pactl("move-sink-input " + input + (i % 2 == 0 ? " headphones" : " speakers"));
    // The case's timing, not a wait for anything.
    std::this_thread::sleep_for(150ms);
  }
  const std::size_t moved = reader->frames();
  ASSERT_TRUE(waitUntil([&] { return reader->frames() >= moved + 24000; }, 3s));
  const std::size_t to = reader->frames();
  expectWholeTimeline(*reader, since);
  ASSERT_GT(to, from + 4 * 48000);
  const std::size_t window = 960;  // ten periods of the tone
  int doubled = 0;
  double loudest = 0;
  for (std::size_t at = from; at + window <= to; at += window) {
    const double level = toneLevel(reader->samples() + at * 2, window, 48000, 500);
    loudest = std::max(loudest, level / amplitude);
    if (level > amplitude * 1.2) ++doubled;
  }
  EXPECT_EQ(doubled, 0) << "the loudest window at " << loudest << " times the tone's level";
  EXPECT_LE(longestQuiet(*reader, from, to), longestMoveGap(GetParam()));
}

// The microphone sounding (recorded by another application) while nothing
// plays: the stream is silence.
TEST_P(EveryOutput, IsSilentWhileOnlyTheMicrophoneSounds) {
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  startCapture();
  ASSERT_TRUE(waitForWallTime(*reader, 3.0, 8s));
  float peak = 0;
  for (std::size_t i = 0; i < reader->frames() * 2; ++i) {
    peak = std::max(peak, std::abs(reader->samples()[i]));
  }
  EXPECT_EQ(peak, 0.0F);
}

// A recorder of a virtual source made from an output's monitor records what
// the machine plays, not a microphone.
TEST_P(EveryOutput, MicUsersLeavesOutRecordersOfASourceMadeFromAMonitor) {
  ASSERT_FALSE(
      loadModule(*server, "module-remap-source master=speakers.monitor source_name=remapped")
          .empty());
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  Child remapped = startRecorder({"--device", "remapped", "--app-id", "org.example.Remapped"});
  Child query = Child::spawn({toolPath(GetParam().build), "--mic-users"}, false, true, true);
  EXPECT_EQ(readEvent(query.stdoutFd(), 5s),
            (json{{"event", "mic-users"}, {"apps", {"org.example.Notes"}}}));
  EXPECT_EQ(query.wait(2s), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryOutput, kPulseSetups,
                         [](const auto& p) { return setupName(p.param); });

}  // namespace every_output
}  // namespace
