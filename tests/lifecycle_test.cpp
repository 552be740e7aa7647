// Every way a capture run ends, as a process: exact stdout bytes, exact
// stderr, exit status, and the one teardown in the call log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kFormatLine = "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":2}\n";

std::size_t queued(int fd) {
  int bytes = 0;
  ::ioctl(fd, FIONREAD, &bytes);
  return static_cast<std::size_t>(bytes);
}

struct SignalCase {
  const char* name;
  std::vector<int> signals;
  const char* layout;
};

class EndBySignal : public testing::TestWithParam<SignalCase> {};

TEST_P(EndBySignal, TearsDownOnceAndExitsZeroWithTheWholeStream) {
  constexpr std::size_t kFrames = 4 * 5;
  const bool planar = std::string(GetParam().layout) == "planar";
  auto tool = support::startTool(
      {{"format", {{"flags", planar ? 0x29 : 0x9}}},
       {"io", {{"frames", 4}, {"cycles", 5}, {"periodMs", 1}, {"layout", GetParam().layout}}}});
  std::string out = support::readAtLeast(tool.out, kFrames * 8, 5s);
  ASSERT_TRUE(support::waitInstalled(tool));
  for (const int signal : GetParam().signals) ::kill(tool.pid, signal);
  const auto end = support::waitEnd(tool.pid, 1s);
  ASSERT_TRUE(end) << "still running a second after the signal";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  out += support::readToEnd(tool.out, 1s);
  EXPECT_EQ(out, support::fakeStream(kFrames, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndBySignal,
                         testing::Values(SignalCase{"sigterm", {SIGTERM}, "interleaved"},
                                         SignalCase{"sigint", {SIGINT}, "interleaved"},
                                         SignalCase{"sigterm_planar", {SIGTERM}, "planar"},
                                         SignalCase{
                                             "burst",
                                             {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGTERM},
                                             "interleaved"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EndBySignal, FailingTeardownCallsDoNotStopTheRest) {
  auto tool = support::startTool({{"io", {{"cycles", 0}}},
                                  {"status",
                                   {{"AudioDeviceStop", -1},
                                    {"AudioDeviceDestroyIOProcID", -2},
                                    {"AudioHardwareDestroyAggregateDevice", -3}}}});
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 1s), (support::Ended{true, 0}));
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

TEST(EndBySignal, OtherSignalsKeepTheirDefaultAction) {
  auto tool = support::startTool({{"io", {{"cycles", 0}}}});
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGHUP, 1s), (support::Ended{false, SIGHUP}));
}

// The test process adopts orphans, as a desktop's service manager does: the
// tool's parent PID then changes to ours, not to 1.
TEST(EndWithParent, AdoptedBySubreaperEndsAtOnceWithFullTeardown) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto tool = support::startTool({{"io", {{"frames", 4}, {"cycles", 3}, {"periodMs", 1}}}},
                                 {.args = {}, .throughIntermediate = true, .socketOut = false});
  std::string out = support::readAtLeast(tool.out, 3 * 4 * 8, 5s);
  ASSERT_TRUE(support::waitInstalled(tool));
  support::endIntermediate(tool);
  const auto end = support::waitEnd(tool.pid, 1s);
  ASSERT_TRUE(end) << "still running a second after its parent ended";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  out += support::readToEnd(tool.out, 1s);
  EXPECT_EQ(out, support::fakeStream(12, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

// A parent that is PID 1 from the start (a container's entrypoint: here a
// shell first in a PID namespace of its own) is a real parent: the capture
// runs past the parent watch's checks until it is stopped.
TEST(EndWithParent, ParentThatIsPidOneFromTheStartIsWatchedNotGone) {
  auto launched = support::startTool(
      {{"io", {{"frames", 4}, {"periodMs", 1}}}},
      {.launcher = {"unshare", "--pid", "--fork", "/bin/sh", "-c", "\"$0\" & wait $!"}});
  const auto pid = support::findToolUnder(launched.pid, 5s);
  ASSERT_TRUE(pid) << "no tool under the namespace's first process";
  auto tool = launched;
  tool.pid = *pid;
  ASSERT_TRUE(support::waitInstalled(tool));
  // Two checks of the parent watch (one every 2 s), and it streams on.
  const auto installed = std::chrono::steady_clock::now();
  std::string out;
  support::waitUntil(
      [&] {
        out += support::readAtLeast(tool.out, 1, 50ms);
        return std::chrono::steady_clock::now() - installed >= 4500ms;
      },
      10s);
  ASSERT_EQ(::kill(tool.pid, 0), 0) << "ended with its parent still there";
  const std::size_t before = out.size();
  out += support::readAtLeast(tool.out, 1, 1s);
  EXPECT_GT(out.size(), before) << "no longer streams";
  ::kill(tool.pid, SIGTERM);
  // The namespace's shell passes the tool's status on, and so does unshare.
  EXPECT_EQ(support::waitEnd(launched.pid, 2s), (support::Ended{true, 0}));
  out += support::readToEnd(tool.out, 1s);
  EXPECT_EQ(out, support::fakeStream(out.size() / 8, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

TEST(EndWithReader, ReaderGoneEndsWithStatusZero) {
  auto tool = support::startTool({{"io", {{"frames", 64}, {"periodMs", 1}}}});
  ASSERT_FALSE(support::readAtLeast(tool.out, 512, 5s).empty());
  ASSERT_TRUE(support::waitInstalled(tool));
  ::close(tool.out);
  const auto end = support::waitEnd(tool.pid, 1s);
  ASSERT_TRUE(end) << "still capturing into a closed pipe";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

struct StallCase {
  const char* name;
  bool socket;
  int signal;
  std::uint32_t channels;
};

class EndWhileStalled : public testing::TestWithParam<StallCase> {};

// A parent that stops reading but keeps its end open: the writer waits on a
// full pipe, and the signal must still end the tool at once, leaving the
// reader whole frames only (6 channels: the pipe's size is no multiple of a
// frame).
TEST_P(EndWhileStalled, SignalEndsWithinASecond) {
  const std::uint32_t channels = GetParam().channels;
  auto tool = support::startTool(
      {{"format", {{"channels", channels}}}, {"io", {{"frames", 480}, {"periodMs", 1}}}},
      {.args = {}, .throughIntermediate = false, .socketOut = GetParam().socket});
  ASSERT_TRUE(support::waitInstalled(tool));
  // Full: nothing more arrives while nobody reads.
  ASSERT_TRUE(support::waitUntil(
      [&] {
        const std::size_t before = queued(tool.out);
        return before > 0 && !support::waitUntil([&] { return queued(tool.out) != before; }, 100ms);
      },
      5s));
  ::kill(tool.pid, GetParam().signal);
  const auto end = support::waitEnd(tool.pid, 1s);
  ASSERT_TRUE(end) << "stuck behind a reader that stopped reading";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  const std::string out = support::readToEnd(tool.out, 2s);
  const std::size_t frameBytes = 4 * channels;
  EXPECT_EQ(out.size() % frameBytes, 0U);
  EXPECT_EQ(out, support::fakeStream(out.size() / frameBytes, channels));
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":" + std::to_string(channels) +
                "}\n");
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

INSTANTIATE_TEST_SUITE_P(Readers, EndWhileStalled,
                         testing::Values(StallCase{"pipe_sigterm", false, SIGTERM, 2},
                                         StallCase{"pipe_sigint", false, SIGINT, 2},
                                         StallCase{"pipe_six_channels", false, SIGTERM, 6},
                                         StallCase{"socket_sigterm", true, SIGTERM, 2},
                                         StallCase{"socket_six_channels", true, SIGTERM, 6}),
                         [](const auto& p) { return std::string(p.param.name); });

// A pseudo-terminal, whose master stays open and unread, as a terminal
// stopped with Ctrl-S: writes block in the kernel, and nothing but the
// writer thread may wait on them.
struct Terminal {
  int master = -1;
  int slave = -1;
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  void closeMaster() {
    ::close(master);
    master = -1;
  }
};

TEST(EndWhileStalled, TerminalNobodyReadsEndsWithinASecond) {
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0);
  auto tool = support::startTool({{"io", {{"frames", 480}, {"periodMs", 1}}}},
                                 {.stdoutFd = terminal.slave});
  ASSERT_TRUE(support::waitInstalled(tool));
  // Full: nothing more arrives while nobody reads.
  ASSERT_TRUE(support::waitUntil(
      [&] {
        const std::size_t before = queued(terminal.master);
        return before > 0 &&
               !support::waitUntil([&] { return queued(terminal.master) != before; }, 100ms);
      },
      5s));
  ::kill(tool.pid, SIGTERM);
  const auto end = support::waitEnd(tool.pid, 1s);
  ASSERT_TRUE(end) << "stuck behind a terminal that nobody reads";
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

// The signal sent the moment the "format" line arrives, again and again: no
// window in which it kills the tool or skips the teardown.
TEST(EndBySignal, SigtermOnTheFormatLineAlwaysTearsDown) {
  for (int run = 0; run < 20; ++run) {
    auto tool = support::startTool({{"io", {{"frames", 480}, {"periodMs", 1}}}});
    std::string line;
    ASSERT_TRUE(support::waitUntil(
        [&] {
          line += support::readAtLeast(tool.err, 1, 10ms);
          return line.find('\n') != std::string::npos;
        },
        5s));
    ::kill(tool.pid, SIGTERM);
    const auto end = support::waitEnd(tool.pid, 2s);
    ASSERT_TRUE(end) << "run " << run;
    EXPECT_EQ(*end, (support::Ended{true, 0})) << "run " << run;
    EXPECT_EQ(line + support::readToEnd(tool.err, 1s), kFormatLine) << "run " << run;
    EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown) << "run " << run;
    ::close(tool.out);
    ::close(tool.err);
  }
}

// A parent thread that blocks SIGTERM passes the block on through fork and
// exec: the tool must still take it while it waits.
TEST(EndBySignal, InheritedBlockOfTheSignalsDoesNotKeepThemOut) {
  for (const int signal : {SIGTERM, SIGINT}) {
    auto tool =
        support::startTool({{"io", {{"frames", 480}}}}, {.blockedSignals = {SIGTERM, SIGINT}});
    EXPECT_EQ(support::signalWhenInstalled(tool, signal, 1s), (support::Ended{true, 0}))
        << strsignal(signal);
    EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
  }
}

// Started as `vesk-audiotap >&- 2>&-`: the stream and the event line go to
// /dev/null, nothing of the tool's own lands on descriptors 1 and 2, and the
// main loop sleeps.
TEST(Start, ClosedStandardOutputAndErrorNeitherSpinNorStopTheCapture) {
  auto tool = support::startTool({{"io", {{"frames", 480}}}}, {.closeOutAndErr = true});
  ASSERT_TRUE(support::waitInstalled(tool));
  const auto before = support::cpuTime(tool.pid);
  std::this_thread::sleep_for(2s);  // the window over which CPU time is measured
  const auto used = support::cpuTime(tool.pid) - before;
  EXPECT_LT(used, 300ms) << "busy while capturing into /dev/null";
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 1s), (support::Ended{true, 0}));
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

// A parent that closed its end of standard error before the start: the
// "format" line cannot be written, and the capture runs and streams all the
// same (SIGPIPE is ignored from the start).
TEST(Start, StandardErrorReaderGoneBeforeTheStartStillStreams) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(err[0]);
  auto tool = support::startTool({{"io", {{"frames", 4}, {"cycles", 5}, {"periodMs", 1}}}},
                                 {.stderrFd = err[1]});
  ::close(err[1]);
  std::string out = support::readAtLeast(tool.out, 5 * 4 * 8, 5s);
  ASSERT_TRUE(support::waitInstalled(tool));
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 1s), (support::Ended{true, 0}));
  out += support::readToEnd(tool.out, 1s);
  EXPECT_EQ(out, support::fakeStream(20, 2));
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

// A write that fails for another reason than a gone reader (here EIO: a
// terminal whose other side has closed) ends the capture with the error line.
TEST(EndWithWriteError, FailedWriteReportsItsErrnoAndExitsOne) {
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0);
  auto tool = support::startTool({{"io", {{"frames", 480}}}}, {.stdoutFd = terminal.slave});
  ASSERT_TRUE(support::waitInstalled(tool));
  terminal.closeMaster();
  const auto end = support::waitEnd(tool.pid, 5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 1}));
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            kFormatLine +
                "{\"event\":\"error\",\"code\":\"tap-failed\",\"message\":\"Could not write "
                "the audio stream (" +
                std::to_string(EIO) + ").\"}\n");
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

// Standard error a pipe nobody reads, full by the time the device is lost:
// the error line cannot be written, and the ending still comes within its
// second, with status 1 and the whole stream.
TEST(EndWithDevice, LostDeviceWithStandardErrorFullStillEndsWithStatusOne) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  constexpr long kCycles = 1000;
  auto tool = support::startTool({{"io", {{"frames", 4}, {"periodMs", 2}}},
                                  {"loseDeviceAfterCycles", kCycles},
                                  {"lostStatus", -7}},
                                 {.stderrFd = err[1]});
  std::string line;
  ASSERT_TRUE(support::waitUntil(
      [&] {
        line += support::readAtLeast(err[0], 1, 10ms);
        return line.find('\n') != std::string::npos;
      },
      5s));
  ASSERT_EQ(line, kFormatLine);
  // Filled through a description of its own, so that the tool's stays
  // blocking: its next write waits for a reader that never comes.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(err[1])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  ::close(err[1]);
  std::size_t filled = 0;
  const std::string block(4096, 'x');
  for (ssize_t n = 0; (n = ::write(filler, block.data(), block.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_GT(queued(err[0]), 0U);
  // The loss comes about two seconds after the start; the end a second later
  // at most (the bound leaves room for a loaded machine).
  const auto end = support::waitEnd(tool.pid, 8s);
  ASSERT_TRUE(end) << "stuck writing the error line";
  EXPECT_EQ(*end, (support::Ended{true, 1}));
  EXPECT_EQ(support::readToEnd(tool.out, 1s), support::fakeStream(4 * kCycles, 2));
  // The pipe was full before the loss: it holds the filling and no more.
  EXPECT_EQ(support::readToEnd(err[0], 1s), std::string(filled, 'x'));
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
  ::close(filler);
  ::close(err[0]);
}

// A start that waits for audio (as with "tapautostart" while nothing plays):
// the signal, or the parent's end, stops the tool while the start still
// waits, with every object set-up made released and nothing written.
struct WaitingStartCase {
  const char* name;
  int signal;  // 0: the parent ends instead
};

class EndWhileStarting : public testing::TestWithParam<WaitingStartCase> {};

TEST_P(EndWhileStarting, EndsWithinASecondReleasingWhatSetUpMade) {
  const bool parentEnds = GetParam().signal == 0;
  if (parentEnds) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  auto tool = support::startTool({{"startWaitsMs", 5000}, {"io", {{"frames", 480}}}},
                                 {.throughIntermediate = parentEnds});
  ASSERT_TRUE(support::waitUntil(
      [&] { return !support::logEntry(tool, "AudioDeviceStart").is_null(); }, 5s));
  std::this_thread::sleep_for(1s);  // the scenario: a second into the waiting start
  if (parentEnds) {
    support::endIntermediate(tool);
  } else {
    ::kill(tool.pid, GetParam().signal);
  }
  // The tool ends within its second; the bound leaves room for a loaded
  // machine and stays far below the 4 s the start would still wait.
  const auto end = support::waitEnd(tool.pid, 2500ms);
  ASSERT_TRUE(end) << "still waiting in the start";
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  EXPECT_EQ(support::readToEnd(tool.out, 1s), "");
  EXPECT_EQ(support::readToEnd(tool.err, 1s), "");
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndWhileStarting,
                         testing::Values(WaitingStartCase{"sigterm", SIGTERM},
                                         WaitingStartCase{"sigint", SIGINT},
                                         WaitingStartCase{"parent_gone", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// Standard error a pipe nobody reads, full from before the start: the device
// runs (the stream flows) while the "format" line cannot be written. The
// signal, the parent's end or the reader's still ends the tool within its
// second, with status 0, whole frames and everything released; the line is
// not forced in.
struct AnnouncingCase {
  const char* name;
  int signal;  // 0: the parent ends instead
  bool readerEnds;
};

class EndWhileAnnouncing : public testing::TestWithParam<AnnouncingCase> {};

TEST_P(EndWhileAnnouncing, FullStandardErrorDoesNotHoldTheEnding) {
  const bool parentEnds = GetParam().signal == 0 && !GetParam().readerEnds;
  if (parentEnds) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // Filled through a description of its own, so that the tool's stays
  // blocking: its write of the line waits for a reader that never comes.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(err[1])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::size_t filled = 0;
  const std::string block(4096, 'x');
  for (ssize_t n = 0; (n = ::write(filler, block.data(), block.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);
  auto tool = support::startTool({{"io", {{"frames", 4}, {"periodMs", 1}}}},
                                 {.throughIntermediate = parentEnds, .stderrFd = err[1]});
  ::close(err[1]);
  // Audio on standard output: the start has returned, and the line waits.
  std::string out = support::readAtLeast(tool.out, 8, 5s);
  ASSERT_FALSE(out.empty()) << "the device never started";
  if (GetParam().readerEnds) {
    ::close(tool.out);
  } else if (parentEnds) {
    support::endIntermediate(tool);
  } else {
    ::kill(tool.pid, GetParam().signal);
  }
  // Within its second; the bound leaves room for a loaded machine.
  const auto end = support::waitEnd(tool.pid, 2500ms);
  ASSERT_TRUE(end) << "held by the format line on a full standard error";
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  if (!GetParam().readerEnds) {
    out += support::readToEnd(tool.out, 1s);
    EXPECT_EQ(out.size() % 8, 0U);
    EXPECT_EQ(out, support::fakeStream(out.size() / 8, 2));
  }
  ::close(filler);
  EXPECT_EQ(support::readToEnd(err[0], 1s), std::string(filled, 'x'));
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
  ::close(err[0]);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndWhileAnnouncing,
                         testing::Values(AnnouncingCase{"sigterm", SIGTERM, false},
                                         AnnouncingCase{"sigint", SIGINT, false},
                                         AnnouncingCase{"parent_gone", 0, false},
                                         AnnouncingCase{"reader_gone", 0, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A start that returns after its wait is an ordinary capture from then on.
TEST(EndWhileStarting, StartThatReturnsCapturesAsUsual) {
  auto tool = support::startTool({{"startWaitsMs", 300}, {"io", {{"frames", 4}, {"cycles", 3}}}});
  std::string out = support::readAtLeast(tool.out, 3 * 4 * 8, 5s);
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 1s), (support::Ended{true, 0}));
  out += support::readToEnd(tool.out, 1s);
  EXPECT_EQ(out, support::fakeStream(12, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

TEST(EndWithDevice, LostDeviceReportsAndExitsOne) {
  auto tool = support::startTool(
      {{"io", {{"frames", 4}, {"periodMs", 1}}}, {"loseDeviceAfterCycles", 3}, {"lostStatus", -7}});
  const auto end = support::waitEnd(tool.pid, 5s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(support::readToEnd(tool.out, 1s), support::fakeStream(12, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            kFormatLine +
                "{\"event\":\"error\",\"code\":\"tap-failed\",\"message\":\"The system audio "
                "stopped (-7).\"}\n");
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
  // No listener outlives the objects it watches.
  const auto all = support::ops(support::readLog(tool.logPath));
  const auto removed = std::find(all.begin(), all.end(), "removeListeners");
  EXPECT_LT(removed, std::find(all.begin(), all.end(), "AudioHardwareDestroyAggregateDevice"));
}

// An audio-system call that hangs on the ending's path (its server
// restarting): the ending is still over within its second, with the exit
// status and the error line of its cause, whole frames on standard output,
// and the teardown as far as it got. A private tap and aggregate device die
// with the process.
struct HangCase {
  const char* name;
  const char* hangs;
  bool lost;  // the device is lost (an error ending) instead of SIGTERM
  std::vector<std::string> teardown;
};

class EndWithHangingCall : public testing::TestWithParam<HangCase> {};

TEST_P(EndWithHangingCall, EndsWithinASecondAnyway) {
  json script = {{"io", {{"frames", 4}, {"periodMs", 1}}}, {"hangMs", {{GetParam().hangs, 5000}}}};
  if (GetParam().lost) {
    script["loseDeviceAfterCycles"] = 50;
    script["lostStatus"] = -7;
  }
  auto tool = support::startTool(script);
  ASSERT_TRUE(support::waitInstalled(tool));
  std::string out = support::readAtLeast(tool.out, 8, 5s);
  const auto began = std::chrono::steady_clock::now();
  if (!GetParam().lost) ::kill(tool.pid, SIGTERM);
  // Far below the 5 s the call hangs; room for a loaded machine.
  const auto end = support::waitEnd(tool.pid, GetParam().lost ? 3s : 2500ms);
  ASSERT_TRUE(end) << "held by the hanging call";
  if (!GetParam().lost) {
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  }
  EXPECT_EQ(*end, (support::Ended{true, GetParam().lost ? 1 : 0}));
  out += support::readToEnd(tool.out, 1s);
  EXPECT_EQ(out, support::fakeStream(out.size() / 8, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            kFormatLine + (GetParam().lost ? "{\"event\":\"error\",\"code\":\"tap-failed\","
                                             "\"message\":\"The system audio stopped (-7).\"}\n"
                                           : ""));
  EXPECT_EQ(support::teardownCalls(tool), GetParam().teardown);
  const auto all = support::ops(support::readLog(tool.logPath));
  EXPECT_EQ(std::count(all.begin(), all.end(), "exitDuringCall"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndWithHangingCall,
    testing::Values(HangCase{"sigterm_stop_hangs", "AudioDeviceStop", false, {"AudioDeviceStop"}},
                    HangCase{"sigterm_destroy_device_hangs",
                             "AudioHardwareDestroyAggregateDevice",
                             false,
                             {"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                              "AudioHardwareDestroyAggregateDevice"}},
                    HangCase{"lost_destroy_device_hangs",
                             "AudioHardwareDestroyAggregateDevice",
                             true,
                             {"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                              "AudioHardwareDestroyAggregateDevice"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A start the teardown does not end: the ending, on the start's watch, ends
// the process while the main thread is still inside the start, without any
// exit-time destructor under it; and a start that answers 0 once the
// teardown has destroyed its device announces nothing.
struct LiveStartCase {
  const char* name;
  json script;
};

class EndDuringLiveStart : public testing::TestWithParam<LiveStartCase> {};

TEST_P(EndDuringLiveStart, EndsWithinASecondAnnouncingNothing) {
  auto tool = support::startTool(GetParam().script);
  ASSERT_TRUE(support::waitUntil(
      [&] { return !support::logEntry(tool, "AudioDeviceStart").is_null(); }, 5s));
  std::this_thread::sleep_for(300ms);  // the scenario: the start waits
  ::kill(tool.pid, SIGTERM);
  const auto end = support::waitEnd(tool.pid, 2500ms);
  ASSERT_TRUE(end) << "still waiting in the start";
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  EXPECT_EQ(support::readToEnd(tool.out, 1s), "");
  EXPECT_EQ(support::readToEnd(tool.err, 1s), "");
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
  const auto all = support::ops(support::readLog(tool.logPath));
  EXPECT_EQ(std::count(all.begin(), all.end(), "exitDuringCall"), 0)
      << "exit-time destructors ran under the live start";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndDuringLiveStart,
    testing::Values(LiveStartCase{"start_outlives_the_teardown",
                                  {{"startWaitsMs", 5000}, {"startIgnoresDestroy", true}}},
                    // The tap's destruction takes a while: the start has answered 0 by then.
                    LiveStartCase{"start_answers_zero_after_the_teardown_began",
                                  {{"startWaitsMs", 5000},
                                   {"startOnDestroy", 0},
                                   {"hangMs", {{"AudioHardwareDestroyProcessTap", 400}}}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
