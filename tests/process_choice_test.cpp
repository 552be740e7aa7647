// The verdict on a stream from the description's process list, with real
// processes: those the list was made from, and newer ones judged by their
// ancestors.
#include "coreaudio/backends/process_choice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using coreaudio::AudioObjectID;
using coreaudio::ProcessInfo;
using coreaudio::backends::noteTableLook;
using coreaudio::backends::ProcessChoice;
using coreaudio::backends::processClockNow;
using coreaudio::backends::processObjectOfPID;
using coreaudio::backends::readProcess;
using coreaudio::backends::StreamClient;
using coreaudio::backends::takeTableLookStart;

std::vector<AudioObjectID> objectsOf(const std::vector<std::int32_t>& pids) {
  std::vector<AudioObjectID> objects;
  for (const std::int32_t pid : pids) objects.push_back(processObjectOfPID(pid));
  return objects;
}

std::uint64_t startOf(std::int32_t pid) {
  ProcessInfo process{pid, 0};
  return readProcess(process) ? process.started : 0;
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
  EXPECT_TRUE(choice.takes(::getpid()));
}

// The clock a choice is dated by and the start times in /proc count alike: a
// process forked between two readings of the clock started between them.
TEST(ProcessClock, DatesAForkAsProcStartTimesDo) {
  const std::uint64_t before = processClockNow();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::uint64_t started = startOf(child);
  const std::uint64_t after = processClockNow();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_LE(before, started);
  EXPECT_LE(started, after);
}

// Looks at the table date the next choice: the earliest since the last
// take, once.
TEST(ProcessClock, TheEarliestLookAtTheTableIsTakenOnce) {
  takeTableLookStart();
  EXPECT_EQ(takeTableLookStart(), 0U);
  const std::uint64_t before = processClockNow();
  noteTableLook();
  const std::uint64_t first = processClockNow();
  while (processClockNow() == first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  noteTableLook();
  const std::uint64_t look = takeTableLookStart();
  EXPECT_GE(look, before);
  EXPECT_LE(look, first);
  EXPECT_EQ(takeTableLookStart(), 0U);
}

// A tree of real processes: the test's child C and its child G were in the
// table when the list was made (`listedAt`); then C forks N1 and G forks N2.
// Each process waits for a byte naming the role of a child to fork, and the
// child reports its PID.
enum Role { kC, kG, kN1, kN2, kRoles, kSelf, kGone, kNone };

class Tree : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto& pipe : commands_) ASSERT_EQ(::pipe(pipe.data()), 0);
    ASSERT_EQ(::pipe(reply_.data()), 0);
    pids_[kC] = ::fork();
    ASSERT_GE(pids_[kC], 0);
    if (pids_[kC] == 0) {
      ::setpgid(0, 0);
      serve(kC);
    }
    ::setpgid(pids_[kC], pids_[kC]);
    pids_[kG] = spawn(kC, kG);
    // Start times count in clock ticks: the list is dated a tick after both.
    const std::uint64_t old = std::max(startOf(pids_[kC]), startOf(pids_[kG]));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (processClockNow() <= old && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    listedAt_ = processClockNow();
    ASSERT_GT(listedAt_, old);
    pids_[kN1] = spawn(kC, kN1);
    pids_[kN2] = spawn(kG, kN2);
  }
  static void TearDownTestSuite() {
    if (pids_[kC] > 0) {
      ::kill(-pids_[kC], SIGKILL);
      ::waitpid(pids_[kC], nullptr, 0);
    }
  }

  static std::int32_t pidOf(Role role) {
    switch (role) {
      case kSelf:
        return ::getpid();
      case kGone:
        return 0x3fffffff;  // above any PID the kernel hands out
      case kNone:
        return 0;
      default:
        return pids_[role];
    }
  }
  static std::vector<std::int32_t> pidsOf(const std::vector<Role>& roles) {
    std::vector<std::int32_t> pids;
    for (const Role role : roles) pids.push_back(pidOf(role));
    return pids;
  }

  static inline std::array<std::array<int, 2>, kRoles> commands_{};
  static inline std::array<int, 2> reply_{};
  static inline std::array<pid_t, kRoles> pids_{};
  static inline std::uint64_t listedAt_ = 0;

 private:
  [[noreturn]] static void serve(Role self) {
    for (;;) {
      char role = 0;
      if (::read(commands_[self][0], &role, 1) != 1) ::_exit(0);
      if (::fork() == 0) {
        const pid_t me = ::getpid();
        if (::write(reply_[1], &me, sizeof me) != sizeof me) ::_exit(1);
        serve(static_cast<Role>(role));
      }
    }
  }
  static pid_t spawn(Role parent, Role child) {
    const char role = static_cast<char>(child);
    pid_t pid = 0;
    if (::write(commands_[parent][1], &role, 1) != 1) return 0;
    if (::read(reply_[0], &pid, sizeof pid) != sizeof pid) return 0;
    return pid;
  }
};

struct Verdict {
  const char* name;
  bool onlyNamed;
  std::vector<Role> listed;
  Role stream;
  bool taken;
  bool dated = true;  // the choice knows when its list was made
};

class Judged : public Tree, public testing::WithParamInterface<Verdict> {};

TEST_P(Judged, ByTheListOrByTheNearestAncestorItJudged) {
  const Verdict& v = GetParam();
  ASSERT_GT(pidOf(v.stream == kSelf || v.stream >= kRoles ? kC : v.stream), 0);
  const ProcessChoice choice(objectsOf(pidsOf(v.listed)), v.onlyNamed, v.dated ? listedAt_ : 0);
  EXPECT_EQ(choice.takes(pidOf(v.stream)), v.taken);
}

INSTANTIATE_TEST_SUITE_P(Table, Judged,
                         testing::Values(
                             // No list, no mixdown: everything, as without options.
                             Verdict{"everything", false, {}, kC, true},
                             Verdict{"everything_unknown_pid", false, {}, kNone, true},
                             Verdict{"excluded_listed", false, {kC, kG}, kC, false},
                             Verdict{"excluded_other", false, {kC, kG}, kSelf, true},
                             Verdict{"excluded_unknown_pid", false, {kC}, kNone, true},
                             Verdict{"excluded_gone", false, {kC}, kGone, true},
                             // Newer than the list: its listed parent names it.
                             Verdict{"excluded_new_child", false, {kC, kG}, kN1, false},
                             Verdict{"excluded_new_grandchild", false, {kC, kG}, kN2, false},
                             // A process the list was made from and left out decides for its
                             // new children, whatever lies above it.
                             Verdict{"excluded_old_unlisted_parent", false, {kC}, kG, true},
                             Verdict{"excluded_new_child_of_unlisted", false, {kC}, kN2, true},
                             Verdict{"included_listed", true, {kC, kG}, kG, true},
                             Verdict{"included_other", true, {kC, kG}, kSelf, false},
                             Verdict{"included_unknown_pid", true, {kC}, kNone, false},
                             Verdict{"included_gone", true, {kC}, kGone, false},
                             Verdict{"included_new_child", true, {kC, kG}, kN1, true},
                             // Included C less excluded G: a new child of G is left out, though C
                             // is among its ancestors.
                             Verdict{
                                 "included_less_excluded_new_grandchild", true, {kC}, kN2, false},
                             Verdict{"included_less_excluded_new_child", true, {kC}, kN1, true},
                             // A mixdown of nothing (an included PID that never played): silence.
                             Verdict{"included_empty", true, {}, kC, false},
                             // A list of unknown date: every process not listed is judged by its
                             // ancestors.
                             Verdict{"undated_excluded_ancestor", false, {kC}, kG, false, false},
                             Verdict{"undated_included_ancestor", true, {kC}, kN2, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A client judged once keeps its verdict when its process has ended: no later
// list holds that process, yet its stream may still play.
TEST(JudgedClient, KeepsItsVerdictOnceItsProcessHasEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  StreamClient client{child};
  ProcessChoice(objectsOf({child}), false, processClockNow() + 1).judge(client);
  EXPECT_FALSE(client.taken);
  // Still running: a new list that no longer names it takes it.
  ProcessChoice(objectsOf({1}), false, processClockNow() + 1).judge(client);
  EXPECT_TRUE(client.taken);
  ProcessChoice(objectsOf({child}), false, processClockNow() + 1).judge(client);
  EXPECT_FALSE(client.taken);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ProcessChoice(objectsOf({1}), false, processClockNow() + 1).judge(client);
  EXPECT_FALSE(client.taken);
  // Without a choice everything is taken, ended or not.
  ProcessChoice().judge(client);
  EXPECT_TRUE(client.taken);
}

// A new child that its listed parent named, whose parent then ends before the
// next look at the table: the table shows it adopted, outside every tree, so
// the list made from it does not hold it. It keeps the verdict its ancestry
// gave it: left out when excluded, heard when included.
TEST(JudgedClient, KeepsItsVerdictWhenItsParentEndsBeforeTheNextList) {
  // Orphans come to the test, which reaps them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool included : {false, true}) {
    SCOPED_TRACE(included ? "included" : "excluded");
    std::array<int, 2> reply{};
    ASSERT_EQ(::pipe(reply.data()), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      if (::write(reply[1], &child, sizeof child) != sizeof child) ::_exit(1);
      for (;;) ::pause();
    }
    pid_t child = 0;
    ASSERT_EQ(::read(reply[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(reply[0]);
    ::close(reply[1]);
    // The list was made before the child started: its parent names it.
    StreamClient client{child};
    ProcessChoice(objectsOf({parent}), included, startOf(child)).judge(client);
    EXPECT_EQ(client.taken, included);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    ProcessInfo adopted{child, 0};
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (readProcess(adopted) && adopted.parent == parent &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(adopted.parent, parent);
    // The next list, made from a table where the child was adopted.
    ProcessChoice(objectsOf({1}), included, processClockNow() + 1).judge(client);
    EXPECT_EQ(client.taken, included);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
