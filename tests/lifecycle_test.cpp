// Every way a capture run ends, as a process: exact stdout bytes, exact
// stderr, exit status, and the one teardown in the call log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ops = std::vector<std::string>;

const std::string kFormatLine = "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":2}\n";
const Ops kFullTeardown{"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                        "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"};

// The calls after the device start: the teardown, and nothing else that
// creates or destroys.
Ops teardown(const support::ToolProcess& tool) {
  const Ops all = support::ops(support::readLog(tool.logPath));
  const auto start = std::find(all.begin(), all.end(), "AudioDeviceStart");
  Ops after;
  for (auto it = start == all.end() ? all.end() : start + 1; it != all.end(); ++it) {
    if (*it != "AudioDeviceAddLostListener" && *it != "AudioTapAddFormatListener" &&
        *it != "ioDone") {
      after.push_back(*it);
    }
  }
  return after;
}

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
  EXPECT_EQ(teardown(tool), kFullTeardown);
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
  EXPECT_EQ(teardown(tool), kFullTeardown);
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
  EXPECT_EQ(teardown(tool), kFullTeardown);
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
  EXPECT_EQ(teardown(tool), kFullTeardown);
}

struct StallCase {
  const char* name;
  bool socket;
  int signal;
};

class EndWhileStalled : public testing::TestWithParam<StallCase> {};

// A parent that stops reading but keeps its end open: the IO thread waits on
// a full pipe, and the signal must still end the tool at once.
TEST_P(EndWhileStalled, SignalEndsWithinASecond) {
  auto tool = support::startTool(
      {{"io", {{"frames", 480}, {"periodMs", 1}}}},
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
  EXPECT_EQ(out, support::fakeStream(out.size() / 8 + 1, 2).substr(0, out.size()));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(teardown(tool), kFullTeardown);
}

INSTANTIATE_TEST_SUITE_P(Readers, EndWhileStalled,
                         testing::Values(StallCase{"pipe_sigterm", false, SIGTERM},
                                         StallCase{"pipe_sigint", false, SIGINT},
                                         StallCase{"socket_sigterm", true, SIGTERM}),
                         [](const auto& p) { return std::string(p.param.name); });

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
  EXPECT_EQ(teardown(tool), kFullTeardown);
}

}  // namespace
