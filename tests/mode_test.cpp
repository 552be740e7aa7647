// Mode selection: only an argument exactly equal to "--mic-users" (element 0
// included) selects mic-users mode; everything else is capture mode.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/run.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// One command line and the mode it must select. The first element of argv stands for the program
// name, yet it is matched like the others.
struct ModeCase {
  std::vector<const char*> argv;
  bool micUsers;
};

class ModeSelection : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeSelection, MatchesWholeArgumentsOnly) {
  const auto& argv = GetParam().argv;
  // The count comes from the vector and no null pointer follows the last element, so the function
  // has to stop at the count.
  EXPECT_EQ(app::isMicUsersMode(static_cast<int>(argv.size()), argv.data()), GetParam().micUsers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModeSelection,
    testing::Values(
        ModeCase{{"tool"}, false}, ModeCase{{"tool", "--mic-users"}, true},
        ModeCase{{"tool", "x", "--mic-users"}, true},
        ModeCase{{"tool", "--mic-users", "--mic-users"}, true}, ModeCase{{"--mic-users"}, true},
        ModeCase{{"tool", "--mic-users="}, false}, ModeCase{{"tool", "--mic-users=1"}, false},
        ModeCase{{"tool", "--mic-users "}, false}, ModeCase{{"tool", " --mic-users"}, false},
        ModeCase{{"tool", "--MIC-USERS"}, false}, ModeCase{{"tool", "--mic-user"}, false},
        ModeCase{{"tool", "-mic-users"}, false}, ModeCase{{"tool", "--help"}, false}));

TEST(ModeSelection, MicUsersModeTouchesNoCaptureObjectAndWritesNoStderr) {
  // The empty script names no processes, hence the empty apps array below; the unknown argument in
  // front must not hide the mode.
  auto tool = support::startTool({}, {.args = {"--verbose", "--mic-users"}});
  const auto run = support::runToEnd(tool);
  EXPECT_EQ(run.end, (support::Ended{true, 0}));
  EXPECT_EQ(run.out, "{\"event\":\"mic-users\",\"apps\":[]}\n");
  EXPECT_EQ(run.err, "");
  // Making a tap would log an operation of another name, such as AudioHardwareCreateProcessTap,
  // and fail here.
  for (const auto& op : support::ops(support::readLog(tool.logPath))) {
    EXPECT_TRUE(op == "AudioObjectGetPropertyDataSize" || op == "AudioObjectGetPropertyData") << op;
  }
}

TEST(ModeSelection, UnknownArgumentsCaptureSilently) {
  // With zero cycles no audio is delivered, but the format line is still due.
  auto tool = support::startTool({{"io", {{"cycles", 0}}}}, {.args = {"--help", "-x"}});
  // Capture goes on until it is signalled, so this waits for the first output instead of the end
  // of the stream.
  const std::string err = support::readAtLeast(tool.err, 1, 5s);
  EXPECT_EQ(err, "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":2}\n");
  // SIGTERM's default action would kill the process, whereas a handled one ends it with status 0.
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 5s), (support::Ended{true, 0}));
}

}  // namespace
