// The verdict on a stream from the description's process list, with real
// processes for the ancestry of a process the list has not judged yet.
#include "coreaudio/backends/process_choice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using coreaudio::AudioObjectID;
using coreaudio::backends::parentOf;
using coreaudio::backends::ProcessChoice;
using coreaudio::backends::processObjectOfPID;

std::vector<AudioObjectID> objectsOf(const std::vector<std::int32_t>& pids) {
  std::vector<AudioObjectID> objects;
  for (const std::int32_t pid : pids) objects.push_back(processObjectOfPID(pid));
  return objects;
}

TEST(ProcessObjects, ArePIDsInARangeOfTheirOwnAndNothingElse) {
  EXPECT_EQ(processObjectOfPID(1), 0x40000001U);
  EXPECT_EQ(processObjectOfPID(4194304), 0x40000000U + 4194304U);
  for (const std::int32_t bad : {0, -1, -4, 0x40000000, INT32_MAX}) {
    EXPECT_EQ(processObjectOfPID(bad), 0U) << bad;
  }
  // Objects of other kinds (the process list's, taps, devices) and the 0 of
  // "no process" name no PID.
  const ProcessChoice choice({0U, 0x10000005U, 0x105U, 0x40000000U}, false);
  EXPECT_FALSE(choice.limits());
  EXPECT_TRUE(choice.takes(5, false));
}

struct Verdict {
  const char* name;
  bool onlyNamed;
  std::vector<std::int32_t> listed;
  std::int32_t pid;
  bool lookedAt;
  bool taken;
};

class Listed : public testing::TestWithParam<Verdict> {};

TEST_P(Listed, TakesWhatTheListSays) {
  const Verdict& v = GetParam();
  EXPECT_EQ(ProcessChoice(objectsOf(v.listed), v.onlyNamed).takes(v.pid, v.lookedAt), v.taken);
}

INSTANTIATE_TEST_SUITE_P(Table, Listed,
                         testing::Values(
                             // No list, no mixdown: everything, as without options.
                             Verdict{"everything", false, {}, 1234, true, true},
                             Verdict{"everything_unknown_pid", false, {}, 0, false, true},
                             Verdict{"excluded_listed", false, {1234, 99}, 1234, true, false},
                             Verdict{"excluded_other", false, {1234}, 4321, true, true},
                             Verdict{"excluded_unknown_pid", false, {1234}, 0, false, true},
                             Verdict{"included_listed", true, {1234}, 1234, true, true},
                             Verdict{"included_other", true, {1234}, 4321, true, false},
                             Verdict{"included_unknown_pid", true, {1234}, 0, false, false},
                             // A mixdown of nothing (an included PID that never played): silence.
                             Verdict{"included_empty", true, {}, 1234, false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A child of the test's own process, started after the list was made: judged
// by its ancestors until the list has looked at it.
class Ancestry : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::pause();
        ::_exit(0);
      }
      [[maybe_unused]] const ssize_t sent = ::write(fds[1], &grandchild, sizeof grandchild);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    ASSERT_EQ(::read(fds[0], &grandchild_, sizeof grandchild_),
              static_cast<ssize_t>(sizeof grandchild_));
    ::close(fds[0]);
  }
  void TearDown() override {
    if (grandchild_ > 0) ::kill(grandchild_, SIGKILL);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  pid_t child_ = 0;
  pid_t grandchild_ = 0;
};

TEST_F(Ancestry, ANewDescendantIsJudgedByItsListedAncestorUntilLookedAt) {
  std::int32_t parent = 0;
  ASSERT_TRUE(parentOf(grandchild_, parent));
  EXPECT_EQ(parent, child_);

  const ProcessChoice excluding(objectsOf({::getpid()}), false);
  EXPECT_FALSE(excluding.takes(grandchild_, false));  // a descendant of a listed process
  EXPECT_TRUE(excluding.takes(grandchild_, true));    // looked at, and not listed
  const ProcessChoice including(objectsOf({child_}), true);
  EXPECT_TRUE(including.takes(grandchild_, false));
  EXPECT_FALSE(including.takes(grandchild_, true));
  // Not below the listed process: its parent, its sibling.
  EXPECT_FALSE(including.takes(::getpid(), false));
  const ProcessChoice ofGrandchild(objectsOf({grandchild_}), true);
  EXPECT_FALSE(ofGrandchild.takes(child_, false));
  // A process that has ended has no ancestors.
  EXPECT_FALSE(parentOf(0x3fffffff, parent));
  EXPECT_FALSE(including.takes(0x3fffffff, false));
}

}  // namespace
