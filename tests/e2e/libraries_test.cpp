// The tool on a machine that has one sound server's client library, or
// neither: the tool loads them at run time, so a missing one is a backend
// that is not there. Each run hides libraries from the tool alone (a mount
// namespace of its own where their files read as /dev/null), against private
// PulseAudio and PipeWire servers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace e2e;
using nlohmann::json;

enum Hidden : unsigned { kLibpulse = 1, kLibpipewire = 2 };

std::string hiddenName(unsigned hidden) {
  if (hidden == (kLibpulse | kLibpipewire)) return "Both";
  return hidden == kLibpulse ? "Libpulse" : "Libpipewire";
}

// The tool with `args`, run where the libraries of `hidden` cannot be loaded:
// the file the loader would open for each is covered by /dev/null.
Child startHidden(unsigned hidden, const std::vector<std::string>& args) {
  std::string sonames;
  if (hidden & kLibpulse) sonames += " libpulse.so.0";
  if (hidden & kLibpipewire) sonames += " libpipewire-0.3.so.0";
  const std::string script =
      "for soname in" + sonames +
      "; do file=$(ldconfig -p | awk -v n=\"$soname\" '$1 == n && /x86-64/ { print $NF; exit }');"
      " [ -n \"$file\" ] && mount --bind /dev/null \"$file\" ||"
      " { echo \"cannot hide $soname\" >&2; exit 99; }; done; exec \"$0\" \"$@\"";
  std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, VESK_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::spawn(argv, false, true, true);
}

json readEvent(int fd, Clock::duration timeout) {
  std::string line;
  if (!readLine(fd, line, timeout)) return json();
  return json::parse(line, nullptr, false);
}

// Reads `frames` stereo frames from `fd`, waiting at most `timeout` in all.
std::vector<float> readFrames(int fd, std::size_t frames, Clock::duration timeout) {
  std::vector<float> samples(frames * 2);
  auto* bytes = reinterpret_cast<char*>(samples.data());
  std::size_t want = samples.size() * sizeof(float), have = 0;
  auto deadline = Clock::now() + timeout;
  while (have < want && Clock::now() < deadline) {
    pollfd poller{fd, POLLIN, 0};
    if (poll(&poller, 1, 100) <= 0) continue;
    ssize_t n = read(fd, bytes + have, want - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  samples.resize(have / sizeof(float) / 2 * 2);
  return samples;
}

// Everything left on `fd` until its end, waiting at most `timeout`.
std::string readToEnd(int fd, Clock::duration timeout) {
  std::string text;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd poller{fd, POLLIN, 0};
    if (poll(&poller, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool exitedWith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class HiddenLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding over a library's file takes a mount namespace: root (as in CI).
    if (geteuid() != 0) GTEST_SKIP() << "hiding a library needs root for a mount namespace";
  }
};

// ---- both libraries there: only the chosen backend's is loaded ---------------

// The sound server libraries mapped into process `pid`, by file name.
std::vector<std::string> mappedLibraries(pid_t pid) {
  std::vector<std::string> found;
  std::string maps = shell("cat /proc/" + std::to_string(pid) + "/maps");
  for (const char* name : {"libpulse.so", "libpipewire-0.3.so"}) {
    if (maps.find(name) != std::string::npos) found.push_back(name);
  }
  return found;
}

TEST(BothLibraries, OnlyTheChosenBackendsLibraryIsLoaded) {
  for (auto [kind, library] :
       {std::pair{"pulseaudio", "libpulse.so"}, std::pair{"pipewire", "libpipewire-0.3.so"}}) {
    SoundServer server(kind);
    ASSERT_TRUE(server.start());
    Child tool = Child::spawn({VESK_TOOL}, false, true, true);
    ASSERT_EQ(readEvent(tool.stderrFd(), 5s).value("event", ""), "format") << kind;
    EXPECT_EQ(mappedLibraries(tool.pid()), std::vector<std::string>{library}) << kind;
    tool.kill(SIGTERM);
    EXPECT_TRUE(exitedWith(tool.wait(2s), 0)) << kind;
  }
}

// ---- one library left: capture and mic-users on the backend that loads ------

struct OneLeft {
  std::string server;
  unsigned hidden;
  // How the tool reaches the server: "native" or "pipewire-pulse" on
  // PipeWire, "libpulse" on PulseAudio.
  std::string reachedThrough;
};

class OneLibraryLeft : public HiddenLibraries, public ::testing::WithParamInterface<OneLeft> {};

TEST_P(OneLibraryLeft, CapturesAndListsMicUsersOnTheBackendThatLoads) {
  const OneLeft& setup = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());

  Child tool = startHidden(setup.hidden, {});
  json format = readEvent(tool.stderrFd(), 5s);
  ASSERT_EQ(format, (json{{"event", "format"}, {"sampleRate", 48000}, {"channels", 2}}))
      << readToEnd(tool.stderrFd(), 1s);
  if (setup.server == "pipewire") {
    EXPECT_EQ(pipewireClientOf(tool.pid()), setup.reachedThrough);
  } else {
    auto clients = server.clientNames();
    EXPECT_NE(std::find(clients.begin(), clients.end(), "Vesk Audio Tap"), clients.end());
  }
  Child player = playTone("", 440, 0.5, 1.5);
  std::vector<float> captured = readFrames(tool.stdoutFd(), 4 * 48000, 10s);
  ASSERT_EQ(captured.size(), 4u * 48000 * 2);
  ToneMeasure tone = measureTone(captured.data(), captured.size() / 2, 48000);
  EXPECT_GE(tone.seconds, 1.2);
  EXPECT_NEAR(tone.peak, 0.5, 0.02);
  tool.kill(SIGTERM);
  EXPECT_TRUE(exitedWith(tool.wait(2s), 0));

  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  Child query = startHidden(setup.hidden, {"--mic-users"});
  EXPECT_EQ(readToEnd(query.stdoutFd(), 5s), R"({"event":"mic-users","apps":["org.example.Notes"]})"
                                             "\n");
  EXPECT_TRUE(exitedWith(query.wait(2s), 0));
  EXPECT_EQ(readToEnd(query.stderrFd(), 1s), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, OneLibraryLeft,
                         ::testing::Values(OneLeft{"pipewire", kLibpulse, "native"},
                                           OneLeft{"pipewire", kLibpipewire, "pipewire-pulse"},
                                           OneLeft{"pulseaudio", kLibpipewire, "libpulse"}),
                         [](const auto& info) {
                           return info.param.server + "_without" + hiddenName(info.param.hidden);
                         });

// ---- no backend: the line of a server that cannot be reached ------------------

struct NoneLeft {
  std::string server;
  unsigned hidden;
};

class NoLibraryThatReaches : public HiddenLibraries,
                             public ::testing::WithParamInterface<NoneLeft> {};

const char* const kPermissionLine =
    R"x({"event":"error","code":"permission","message":"Could not reach the sound server )x"
    R"x((PulseAudio or PipeWire); make sure it is running for this user, then try again. (-6)"})x"
    "\n";

// The capture ends at once: the exact line, no audio, status 1; mic-users
// answers an empty list with status 0 and nothing on standard error.
TEST_P(NoLibraryThatReaches, CaptureReportsPermissionAndMicUsersIsEmpty) {
  const NoneLeft& setup = GetParam();
  SoundServer server(setup.server);
  ASSERT_TRUE(server.start());

  auto started = Clock::now();
  Child tool = startHidden(setup.hidden, {});
  // Within a second as promised; the bound leaves room for a loaded machine.
  int status = tool.wait(2s);
  auto took = Clock::now() - started;
  EXPECT_TRUE(exitedWith(status, 1)) << status;
  EXPECT_LT(took, 2s);
  EXPECT_EQ(readToEnd(tool.stderrFd(), 1s), kPermissionLine);
  EXPECT_EQ(readToEnd(tool.stdoutFd(), 1s), "");

  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  Child query = startHidden(setup.hidden, {"--mic-users"});
  EXPECT_EQ(readToEnd(query.stdoutFd(), 5s), R"({"event":"mic-users","apps":[]})"
                                             "\n");
  EXPECT_TRUE(exitedWith(query.wait(2s), 0));
  EXPECT_EQ(readToEnd(query.stderrFd(), 1s), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, NoLibraryThatReaches,
                         ::testing::Values(NoneLeft{"pulseaudio", kLibpulse | kLibpipewire},
                                           NoneLeft{"pipewire", kLibpulse | kLibpipewire},
                                           // libpipewire loads, but no PipeWire answers
                                           NoneLeft{"pulseaudio", kLibpulse}),
                         [](const auto& info) {
                           return info.param.server + "_without" + hiddenName(info.param.hidden);
                         });

// ---- a libpulse that misbehaves in pa_context_connect ------------------------

// The tool with a libpulse whose pa_context_connect blocks for a minute, or
// fails without saying why (VESK_FAKE_CONNECT), against a PulseAudio that
// answers: capture ends within 5 s with the permission line, mic-users
// answers an empty list within 3 s.
struct Misbehaving {
  const char* mode;
  int status;  // of the permission line
};

class MisbehavingLibpulse : public ::testing::TestWithParam<Misbehaving> {
 protected:
  Child start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{
        "/usr/bin/env", std::string("VESK_FAKE_CONNECT=") + GetParam().mode,
        std::string("LD_LIBRARY_PATH=") + VESK_FAKE_LIBPULSE_DIR, VESK_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child::spawn(argv, false, true, true);
  }
};

TEST_P(MisbehavingLibpulse, CaptureEndsWithinFiveSecondsWithThePermissionLine) {
  SoundServer server("pulseaudio");
  ASSERT_TRUE(server.start());
  const auto started = Clock::now();
  Child tool = start({});
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 6s));
  EXPECT_EQ(line, R"({"event":"error","code":"permission","message":"Could not reach the sound )"
                  R"x(server (PulseAudio or PipeWire); make sure it is running for this user, )x"
                  R"x(then try again. ()x" +
                      std::to_string(GetParam().status) + R"x()"})x");
  EXPECT_TRUE(exitedWith(tool.wait(2s), 1));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(readToEnd(tool.stdoutFd(), 1s), "");  // not one byte of audio
  EXPECT_EQ(readToEnd(tool.stderrFd(), 1s), "");
}

TEST_P(MisbehavingLibpulse, MicUsersAnswersWithinThreeSeconds) {
  SoundServer server("pulseaudio");
  ASSERT_TRUE(server.start());
  Child notes = startRecorder({"--device", "mic", "--app-id", "org.example.Notes"});
  const auto started = Clock::now();
  Child query = start({"--mic-users"});
  std::string line;
  ASSERT_TRUE(readLine(query.stdoutFd(), line, 4s));
  EXPECT_EQ(line, R"({"event":"mic-users","apps":[]})");
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_TRUE(exitedWith(query.wait(2s), 0));
  EXPECT_EQ(readToEnd(query.stderrFd(), 1s), "");
}

INSTANTIATE_TEST_SUITE_P(Connect, MisbehavingLibpulse,
                         ::testing::Values(Misbehaving{"block", -8}, Misbehaving{"fail", -6}),
                         [](const auto& p) { return std::string(p.param.mode); });

}  // namespace
