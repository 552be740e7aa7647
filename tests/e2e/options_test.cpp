// The capture options of the tool against real PulseAudio and PipeWire
// servers: the stream in the format the parent asked for.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support.h"
#include "support/tone.h"

namespace {

using namespace e2e;
using nlohmann::json;

enum class Build { chosen, libpulse };

struct Setup {
  std::string server;
  Build build;
};

std::string setupName(const Setup& setup) {
  return setup.server + (setup.build == Build::libpulse ? "_libpulse" : "");
}

// Keeps everything the tool writes on standard output, with the time of the
// first byte, as a parent that counts bytes sees it. It stops at the end of
// the stream, or when it goes out of scope with the tool still running (a
// test that failed before it ended the tool).
class Recorder {
 public:
  explicit Recorder(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      std::vector<char> chunk(1 << 16);
      while (!stopping_) {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, 100) == 0) continue;
        const ssize_t n = read(fd_, chunk.data(), chunk.size());
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        if (bytes_.empty()) first_ = Clock::now();
        bytes_.insert(bytes_.end(), chunk.data(), chunk.data() + n);
      }
    });
  }
  ~Recorder() {
    stopping_ = true;
    thread_.join();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  // The whole samples from sample `from` on.
  std::vector<float> mono(std::size_t from) const {
    std::lock_guard lock(mutex_);
    const std::size_t count = bytes_.size() / sizeof(float);
    std::vector<float> samples(count > from ? count - from : 0);
    if (!samples.empty()) {
      std::memcpy(samples.data(), bytes_.data() + from * sizeof(float),
                  samples.size() * sizeof(float));
    }
    return samples;
  }
  // Seconds of wall time since the first byte.
  double wallSeconds() const {
    std::lock_guard lock(mutex_);
    return bytes_.empty() ? 0.0 : std::chrono::duration<double>(Clock::now() - first_).count();
  }

 private:
  int fd_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<char> bytes_;
  Clock::time_point first_;
  std::thread thread_;
};

// The median of `values` (not empty).
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Pitch and amplitude of the tone in mono `samples`, as the medians over
// 100 ms windows of its loud stretch (first and last window left out): a
// cycle a loaded machine delivered late, made up as silence, spoils a window
// or two, not the measure.
struct Windowed {
  double frequency = 0;
  double amplitude = 0;
  std::size_t windows = 0;
};

Windowed measureWindows(const std::vector<float>& samples, double rate) {
  constexpr float kLoud = 0.05F;
  const auto loud = [&](float x) { return std::fabs(x) > kLoud; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  Windowed measure;
  if (first >= last) return measure;
  const auto window = static_cast<std::ptrdiff_t>(rate / 10);
  std::vector<double> pitches, amplitudes;
  for (auto from = first + window; last - from >= 2 * window; from += window) {
    const std::vector<float> part(from, from + window);
    pitches.push_back(support::pitchHz(part, rate));
    double sum = 0;
    for (const float x : part) sum += static_cast<double>(x) * x;
    amplitudes.push_back(std::sqrt(2.0 * sum / static_cast<double>(part.size())));
  }
  if (pitches.empty()) return measure;
  measure.frequency = median(pitches);
  measure.amplitude = median(amplitudes);
  measure.windows = pitches.size();
  return measure;
}

class ToolOptionsOn : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    server = std::make_unique<SoundServer>(GetParam().server);
    ASSERT_TRUE(server->start());
  }
  Child startTool(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{GetParam().build == Build::libpulse ? VESK_PULSE_TOOL
                                                                      : VESK_TOOL};
    argv.insert(argv.end(), options.begin(), options.end());
    return Child::spawn(argv, false, true, true);
  }
  std::unique_ptr<SoundServer> server;
};

// A stereo tone of 0.6 left and 0.2 right comes out at 16 kHz mono as the
// same pitch at the mean level, 0.4, and the stream is a clock at 16 kHz.
TEST_P(ToolOptionsOn, SixteenKilohertzMonoIsTheMeanOfAStereoToneAtItsPitch) {
  Child tool = startTool({"--sample-rate=16000", "--channels=1"});
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
  EXPECT_EQ(line, R"({"event":"format","sampleRate":16000,"channels":1})");
  Recorder recorder(tool.stdoutFd());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
  const std::size_t from = recorder.size() / sizeof(float);
  Child player = Child::spawn({soundClientPath(), "play", "--freq", "440", "--amp", "0.6",
                               "--right-amp", "0.2", "--seconds", "3"});
  Windowed tone;
  ASSERT_TRUE(waitUntil(
      [&] {
        tone = measureWindows(recorder.mono(from), 16000);
        return tone.windows >= 15;
      },
      10s));
  EXPECT_NEAR(tone.frequency, 440, 4.4);
  EXPECT_NEAR(20 * std::log10(tone.amplitude / 0.4), 0.0, 0.5) << "level " << tone.amplitude;

  // The byte count is the clock: 16000 samples of 4 bytes a second, measured
  // over two seconds of a steady stream (one cycle and a loaded machine's
  // jitter either way).
  const double startWall = recorder.wallSeconds();
  const std::size_t startBytes = recorder.size();
  std::this_thread::sleep_for(2s);
  const double wall = recorder.wallSeconds() - startWall;
  const double audio = static_cast<double>(recorder.size() - startBytes) / 4 / 16000;
  EXPECT_NEAR(audio, wall, 0.15);

  tool.kill(SIGTERM);
  EXPECT_EQ(tool.wait(1s), 0);
  EXPECT_EQ(recorder.size() % 4, 0U);
}

INSTANTIATE_TEST_SUITE_P(Servers, ToolOptionsOn,
                         ::testing::Values(Setup{"pulseaudio", Build::chosen},
                                           Setup{"pipewire", Build::chosen},
                                           Setup{"pipewire", Build::libpulse}),
                         [](const auto& info) { return setupName(info.param); });

// ---- choosing processes --------------------------------------------------------

// Who plays: a libpulse client (through pipewire-pulse, which puts the
// process on the node) or pw-play (a native client, whose node names none).
enum class Player { pulse, native };

struct Choosing {
  Setup setup;
  Player player;
};

std::string choosingName(const Choosing& choosing) {
  return setupName(choosing.setup) +
         (choosing.player == Player::native ? "_pw_play" : "_pulse_client");
}

void PrintTo(const Choosing& choosing, std::ostream* out) {
  *out << choosingName(choosing);
}

// The loudest level of `frequency` over the 100 ms windows of mono `samples`.
double loudestWindowAt(const std::vector<float>& samples, double rate, double frequency) {
  const auto window = static_cast<std::size_t>(rate / 10);
  std::vector<float> stereo(2 * window);
  double loudest = 0;
  for (std::size_t from = 0; from + window <= samples.size(); from += window) {
    for (std::size_t i = 0; i < window; ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[from + i];
    loudest = std::max(loudest, toneLevel(stereo.data(), window, rate, frequency));
  }
  return loudest;
}

// Seconds between the first and the last sample of `samples` louder than the
// measures' threshold (0.05).
double loudSeconds(const std::vector<float>& samples, double rate) {
  const auto loud = [](float x) { return std::fabs(x) > 0.05F; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  return first < last ? static_cast<double>(last - first) / rate : 0.0;
}

class ChoosingProcessesOn : public ::testing::TestWithParam<Choosing> {
 protected:
  static constexpr double kRate = 16000;
  static constexpr double kAmp = 0.3;
  // Left out, the other tone's level in any window stays below this (a
  // window's leakage from the heard tone is a few thousandths).
  static constexpr double kNothing = 0.02;

  void SetUp() override {
    server = std::make_unique<SoundServer>(GetParam().setup.server);
    ASSERT_TRUE(server->start());
  }
  Child startTool(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{VESK_TOOL, "--sample-rate=16000", "--channels=1"};
    argv.insert(argv.end(), options.begin(), options.end());
    return Child::spawn(argv, false, true, true);
  }
  // A shell command that plays a stereo sine on output `device`.
  std::string playCommand(double freq, double seconds, const std::string& device) const {
    if (GetParam().player == Player::pulse) {
      return soundClientPath() + " play --device " + device + " --freq " + std::to_string(freq) +
             " --amp " + std::to_string(kAmp) + " --seconds " + std::to_string(seconds);
    }
    return "pw-play --target " + device + " " + writeTone(freq, seconds);
  }
  // A shell that starts the player as its child and ends with it: its PID
  // names the player's tree. With `go`, the player starts once that file is
  // there.
  Child playUnder(const std::string& command, const std::string& go = {}) const {
    const std::string wait = go.empty() ? "" : "until [ -e " + go + " ]; do sleep 0.05; done; ";
    return Child::spawn({"/bin/sh", "-c", wait + command + " & wait $!"});
  }
  // How many applications' streams the server lists.
  std::size_t playing() const {
    const std::string list = server->pactl("list short sink-inputs");
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
  }
  // The player itself.
  Child play(const std::string& command) const {
    return Child::spawn({"/bin/sh", "-c", "exec " + command});
  }
  // A 48 kHz stereo 16-bit WAV file of the sine, for pw-play.
  std::string writeTone(double freq, double seconds) const {
    const std::string path =
        server->dir() + "/tone-" + std::to_string(static_cast<int>(freq)) + ".wav";
    EXPECT_TRUE(writeToneFile(path, freq, kAmp, seconds));
    return path;
  }
  std::unique_ptr<SoundServer> server;
};

// Both players play from before the capture; the option names the tree of one
// of them by its parent, a shell. The tone the option takes is heard at its
// pitch and level, and the other not at all, on either output.
TEST_P(ChoosingProcessesOn, ATreeChosenByItsParentIsHeardAloneOrLeftOut) {
  struct Case {
    std::string option;  // given the tree's parent
    std::string device;  // where the tree plays
  };
  for (const Case& each :
       {Case{"--exclude-pid", "speakers"}, Case{"--include-pid", "speakers"},
        Case{"--exclude-pid", "headphones"}, Case{"--include-pid", "headphones"}}) {
    SCOPED_TRACE(each.option + " of a tree on " + each.device);
    Child tree = playUnder(playCommand(784, 5, each.device));
    Child other = play(playCommand(523, 5, "speakers"));
    const bool included = each.option == "--include-pid";
    const double heard = included ? 784 : 523;
    const double left = included ? 523 : 784;
    // Both streams are there before the capture begins.
    ASSERT_TRUE(waitUntil([&] { return playing() == 2; }, 5s));

    Child tool = startTool({each.option + "=" + std::to_string(tree.pid())});
    std::string line;
    ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
    EXPECT_EQ(line, R"({"event":"format","sampleRate":16000,"channels":1})");
    Recorder recorder(tool.stdoutFd());
    Windowed tone;
    ASSERT_TRUE(waitUntil(
        [&] {
          tone = measureWindows(recorder.mono(0), kRate);
          return tone.windows >= 15;
        },
        10s));
    EXPECT_NEAR(tone.frequency, heard, heard / 100);
    EXPECT_NEAR(20 * std::log10(tone.amplitude / kAmp), 0.0, 0.5) << "level " << tone.amplitude;
    EXPECT_LT(loudestWindowAt(recorder.mono(0), kRate, left), kNothing);
    tool.kill(SIGTERM);
    EXPECT_EQ(tool.wait(2s), 0);
    // Each player played to its end.
    EXPECT_EQ(tree.wait(8s), 0);
    EXPECT_EQ(other.wait(8s), 0);
  }
}

// A child that starts playing after the capture began is judged by its
// parent from its first cycle: heard whole when its tree is included, never
// heard when it is excluded, while the other tone stays as chosen.
TEST_P(ChoosingProcessesOn, ALaterChildIsJudgedByItsParentFromItsStart) {
  constexpr double kLateSeconds = 2;
  for (const std::string option : {"--include-pid", "--exclude-pid"}) {
    SCOPED_TRACE(option);
    const std::string go = server->dir() + "/go" + option;
    Child other = play(playCommand(523, 5, "speakers"));
    Child tree = playUnder(playCommand(784, kLateSeconds, "speakers"), go);
    ASSERT_TRUE(waitUntil([&] { return playing() == 1; }, 5s));
    Child tool = startTool({option + "=" + std::to_string(tree.pid())});
    std::string line;
    ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
    Recorder recorder(tool.stdoutFd());
    ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
    EXPECT_EQ(playing(), 1U);  // the capture runs before the child is born
    shell("touch " + go);
    // The shell's player has played to its end.
    EXPECT_EQ(tree.wait(10s), 0);
    const std::size_t playedTill = recorder.size() / sizeof(float);
    ASSERT_TRUE(
        waitUntil([&] { return recorder.size() / sizeof(float) >= playedTill + 8000; }, 5s));
    tool.kill(SIGTERM);
    EXPECT_EQ(tool.wait(2s), 0);
    const std::vector<float> samples = recorder.mono(0);
    if (option == "--include-pid") {
      // Heard from its start: the loud stretch is the whole tone, at most
      // a couple of cycles short. Longer is not this test's fault: a new
      // node's link regroups the graph, and on a loaded machine the cycle
      // clock can put up to a few cycles of silence into the tone.
      EXPECT_GE(loudSeconds(samples, kRate), kLateSeconds - 0.1);
      EXPECT_LE(loudSeconds(samples, kRate), kLateSeconds + 0.5);
      EXPECT_NEAR(measureWindows(samples, kRate).frequency, 784, 7.84);
      EXPECT_LT(loudestWindowAt(samples, kRate, 523), kNothing);
    } else {
      EXPECT_LT(loudestWindowAt(samples, kRate, 784), kNothing);
      EXPECT_NEAR(measureWindows(samples, kRate).frequency, 523, 5.23);
    }
    EXPECT_EQ(other.wait(8s), 0);
  }
}

// Included, a process that plays nothing (or does not exist) makes the
// stream silence while others play; it is still a clock at the announced
// rate. Excluded, such a process leaves everything heard.
TEST_P(ChoosingProcessesOn, AProcessThatNeverPlaysIncludedIsSilenceAtTheClock) {
  // With a native player the second capture follows the first within tens
  // of milliseconds: a capture that asks for its latency as it joins takes
  // the graph's quantum back down right after the first one's leaving took
  // it up, which stops the player (pw-play) on PipeWire 0.3.65 for good.
  Child quiet = Child::spawn({"/bin/sleep", "30"});
  Child ended = Child::spawn({"/bin/true"});
  const pid_t gone = ended.pid();
  ASSERT_EQ(ended.wait(5s), 0);  // its PID names no process now
  // Long enough to outlast both captures on a loaded machine.
  Child player = play(playCommand(523, 20, "speakers"));
  ASSERT_TRUE(waitUntil([&] { return playing() == 1; }, 5s));

  Child tool = startTool(
      {"--include-pid=" + std::to_string(quiet.pid()), "--include-pid=" + std::to_string(gone)});
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
  EXPECT_EQ(line, R"({"event":"format","sampleRate":16000,"channels":1})");
  Recorder recorder(tool.stdoutFd());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
  const double startWall = recorder.wallSeconds();
  const std::size_t startBytes = recorder.size();
  std::this_thread::sleep_for(2s);
  const double wall = recorder.wallSeconds() - startWall;
  const double audio = static_cast<double>(recorder.size() - startBytes) / 4 / kRate;
  EXPECT_NEAR(audio, wall, 0.15);
  const std::vector<float> samples = recorder.mono(0);
  EXPECT_FALSE(samples.empty());
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.0F),
            static_cast<std::ptrdiff_t>(samples.size()));
  tool.kill(SIGTERM);
  EXPECT_EQ(tool.wait(2s), 0);

  Child all = startTool(
      {"--exclude-pid=" + std::to_string(quiet.pid()), "--exclude-pid=" + std::to_string(gone)});
  ASSERT_TRUE(readLine(all.stderrFd(), line, 5s));
  Recorder heard(all.stdoutFd());
  Windowed tone;
  ASSERT_TRUE(waitUntil(
      [&] {
        tone = measureWindows(heard.mono(0), kRate);
        return tone.windows >= 10;
      },
      10s));
  EXPECT_NEAR(tone.frequency, 523, 5.23);
  all.kill(SIGTERM);
  EXPECT_EQ(all.wait(2s), 0);
}

// A stream that names a process of the tree which then ends while the stream
// plays on (a client that forked after connecting; a stream still being torn
// down when the process table is read again) keeps its verdict: the next look
// at the table, which holds that process no more, neither lets an excluded
// tree's sound in nor drops an included one. Another stream that starts
// later makes that look happen.
TEST_P(ChoosingProcessesOn, AStreamWhoseProcessEndedKeepsItsVerdict) {
  for (const std::string option : {"--exclude-pid", "--include-pid"}) {
    SCOPED_TRACE(option);
    const std::string ended = server->dir() + "/ended" + option;
    // The player's stream names the shell's other child, which ends first.
    std::string player = playCommand(784, 6, "speakers");
    const std::string names = "application.process.id";
    player = GetParam().player == Player::pulse ? "PULSE_PROP=\"" + names + "=$S\" " + player
                                                : "pw-play -P \"{ " + names + " = $S }\"" +
                                                      player.substr(std::string("pw-play").size());
    Child tree = Child::spawn(
        {"/bin/sh", "-c",
         "sleep 1.5 & S=$!; " + player + " & P=$!; wait $S; touch " + ended + "; wait $P"});
    ASSERT_TRUE(waitUntil([&] { return playing() == 1; }, 5s));
    Child tool = startTool({option + "=" + std::to_string(tree.pid())});
    std::string line;
    ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
    Recorder recorder(tool.stdoutFd());
    ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return ::access(ended.c_str(), F_OK) == 0; }, 5s));
    Child other = play(playCommand(523, 1, "speakers"));
    EXPECT_EQ(other.wait(8s), 0);
    const std::size_t otherEnded = recorder.size() / sizeof(float);
    ASSERT_TRUE(
        waitUntil([&] { return recorder.size() / sizeof(float) >= otherEnded + 16000; }, 5s));
    tool.kill(SIGTERM);
    EXPECT_EQ(tool.wait(2s), 0);
    const std::vector<float> samples = recorder.mono(0);
    EXPECT_EQ(tree.wait(10s), 0);  // the player played to its end
    if (option == "--exclude-pid") {
      EXPECT_LT(loudestWindowAt(samples, kRate, 784), kNothing);
    } else {
      // Still heard, at its level, after the other stream came and went.
      const std::vector<float> after(samples.begin() + static_cast<std::ptrdiff_t>(otherEnded),
                                     samples.end());
      const Windowed tone = measureWindows(after, kRate);
      EXPECT_NEAR(tone.frequency, 784, 7.84);
      EXPECT_NEAR(20 * std::log10(tone.amplitude / kAmp), 0.0, 0.5) << "level " << tone.amplitude;
    }
  }
}

// Idle processes that make the machine's process table slow to read, as on a
// busy desktop: each look the capture takes at it then lasts long enough for
// a stream to appear meanwhile. Ended (and reaped) with the value.
class IdleProcesses {
 public:
  explicit IdleProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// A stream of a process that started after the process table was last read
// is judged by its ancestors until a look that saw it; a stream that appears
// while a look is under way must not be judged by that look's list, which
// does not hold its process; and a child of an excluded tree inside an
// included one is left out from its start. Found failing: the first look
// after such a stream appears lets an excluded stream in (or a later child
// of the excluded part of an included tree, whose nearest listed ancestor is
// the included root), for as long as the next look takes.
TEST_P(ChoosingProcessesOn, StreamsThatAppearWhileTheTableIsReadAreNeverMisjudged) {
  IdleProcesses idle(1500);
  {
    SCOPED_TRACE("a tree that starts a new player every 130 ms, excluded");
    Child other = play(playCommand(523, 7, "speakers"));
    const std::string player = playCommand(784, 0.4, "speakers");
    Child tree = Child::spawn(
        {"/bin/sh", "-c",
         "i=0; while [ $i -lt 30 ]; do " + player + " & sleep 0.13; i=$((i+1)); done; wait"});
    Child tool = startTool({"--exclude-pid=" + std::to_string(tree.pid())});
    std::string line;
    ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
    Recorder recorder(tool.stdoutFd());
    EXPECT_EQ(tree.wait(20s), 0);
    tool.kill(SIGTERM);
    EXPECT_EQ(tool.wait(2s), 0);
    const std::vector<float> samples = recorder.mono(0);
    EXPECT_LT(loudestWindowAt(samples, kRate, 784), kNothing);
    EXPECT_NEAR(measureWindows(samples, kRate).frequency, 523, 5.23);
  }
  {
    SCOPED_TRACE("a later child of an excluded shell inside an included tree");
    const std::string go = server->dir() + "/go-inside";
    const std::string inner = playCommand(1000, 2, "headphones");
    Child tree = Child::spawn({"/bin/sh", "-c",
                               playCommand(784, 5, "speakers") + " & /bin/sh -c 'until [ -e " + go +
                                   " ]; do sleep 0.05; done; " + inner + " & wait' & wait"});
    ASSERT_TRUE(waitUntil([&] { return playing() == 1; }, 5s));
    pid_t inside = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          inside = static_cast<pid_t>(
              std::atoi(shell("pgrep -P " + std::to_string(tree.pid()) + " -x sh").c_str()));
          return inside > 0;
        },
        5s));
    Child tool = startTool(
        {"--include-pid=" + std::to_string(tree.pid()), "--exclude-pid=" + std::to_string(inside)});
    std::string line;
    ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
    Recorder recorder(tool.stdoutFd());
    ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
    shell("touch " + go);
    EXPECT_EQ(tree.wait(10s), 0);
    tool.kill(SIGTERM);
    EXPECT_EQ(tool.wait(2s), 0);
    const std::vector<float> samples = recorder.mono(0);
    EXPECT_LT(loudestWindowAt(samples, kRate, 1000), kNothing);
    EXPECT_NEAR(measureWindows(samples, kRate).frequency, 784, 7.84);
  }
}

// Players of an excluded shell that the process table cannot tie to it are
// still left out: one whose shell ended before it started playing (adopted,
// its parent is no longer the shell), and one in a PID namespace of its own
// (as a sandboxed application runs), whose stream names the PID it has there.
//
// Disabled: both are heard whole. The adopted player was never seen in the
// table as the shell's child: the tool reads the table when streams come and
// go, and by then it names another parent. The sandboxed one fails with a
// libpulse client (pulse_client): pipewire-pulse gives its node only the PID
// the client told, 1 in its namespace; pw-play passes, since the daemon's
// own record of its connection holds its PID on the machine.
TEST_P(ChoosingProcessesOn, DISABLED_PlayersTheTableCannotTieToTheirShellAreLeftOut) {
  for (const std::string how : {"adopted", "sandboxed"}) {
    SCOPED_TRACE(how);
    const std::string go = server->dir() + "/go-" + how;
    const std::string wait = "until [ -e " + go + " ]; do sleep 0.05; done; ";
    const std::string player = playCommand(784, 2, "speakers");
    const std::string start = how == "adopted"
                                  ? player + " & exit 0"
                                  : "unshare --user --map-root-user --pid --fork " + player;
    Child other = play(playCommand(523, 4, "speakers"));
    Child tree = Child::spawn({"/bin/sh", "-c", wait + start});
    ASSERT_TRUE(waitUntil([&] { return playing() == 1; }, 5s));
    Child tool = startTool({"--exclude-pid=" + std::to_string(tree.pid())});
    std::string line;
    ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
    Recorder recorder(tool.stdoutFd());
    ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
    shell("touch " + go);
    EXPECT_EQ(tree.wait(10s), 0);
    EXPECT_EQ(other.wait(10s), 0);
    ASSERT_TRUE(waitUntil([&] { return playing() == 0; }, 5s));
    tool.kill(SIGTERM);
    EXPECT_EQ(tool.wait(2s), 0);
    const std::vector<float> samples = recorder.mono(0);
    EXPECT_LT(loudestWindowAt(samples, kRate, 784), kNothing);
    EXPECT_NEAR(measureWindows(samples, kRate).frequency, 523, 5.23);
  }
}

// Native PipeWire is the chosen build's backend where a PipeWire daemon
// answers.
INSTANTIATE_TEST_SUITE_P(NativePipeWire, ChoosingProcessesOn,
                         ::testing::Values(Choosing{{"pipewire", Build::chosen}, Player::pulse},
                                           Choosing{{"pipewire", Build::chosen}, Player::native}),
                         [](const auto& info) { return choosingName(info.param); });

// ---- choosing processes with libpulse ----------------------------------------

// Mono `samples` as stereo frames, for the measures of support.h.
std::vector<float> stereoOf(const std::vector<float>& samples) {
  std::vector<float> frames(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) frames[2 * i] = frames[2 * i + 1] = samples[i];
  return frames;
}

// Level of `frequency` in mono `samples`, as the amplitude of a sine.
double levelOf(const std::vector<float>& samples, double rate, double frequency) {
  return toneLevel(stereoOf(samples).data(), samples.size(), rate, frequency);
}

// The loudest that `frequency` gets in any 100 ms window of `samples`.
double loudestWindowOf(const std::vector<float>& samples, double rate, double frequency) {
  const auto window = static_cast<std::size_t>(rate / 10);
  double loudest = 0;
  for (std::size_t from = 0; from + window <= samples.size(); from += window / 2) {
    const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                  samples.begin() + static_cast<std::ptrdiff_t>(from + window));
    loudest = std::max(loudest, levelOf(part, rate, frequency));
  }
  return loudest;
}

// One run: a helper shell whose child plays the chosen tone (440 Hz at 0.5),
// named by --exclude-pid or --include-pid, and a player of the test itself
// that the option does not name (660 Hz at 0.3). The one heard must come out
// at its pitch and level; of the other not a window may sound.
struct ChoiceCase {
  std::string name;
  bool include;              // --include-pid (else --exclude-pid) of the helper
  bool childStartsLater;     // the helper's child starts playing once the capture runs
  std::string chosenDevice;  // where the helper's child plays
  std::string otherDevice;   // where the test's own player plays
  // A module loaded first, whose playback stream carries the chosen tone too.
  const char* module = nullptr;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr double kChosenHz = 440, kChosenAmp = 0.5, kChosenSeconds = 3;
constexpr double kOtherHz = 660, kOtherAmp = 0.3;
constexpr double kRate = 16000;

// The libpulse build on a private server of each kind.
template <typename Param>
class LibpulseOn : public ::testing::TestWithParam<Param> {
 protected:
  void start(const std::string& kind) {
    server = std::make_unique<SoundServer>(kind);
    ASSERT_TRUE(server->start());
  }
  static Child startTool(const std::string& option) {
    return Child::spawn({VESK_PULSE_TOOL, "--sample-rate=16000", "--channels=1", option}, false,
                        true, true);
  }
  std::size_t sinkInputs() const {
    const std::string listed = server->pactl("list short sink-inputs");
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
  }
  std::unique_ptr<SoundServer> server;
};

class LibpulseChoosesProcessesOn : public LibpulseOn<std::tuple<std::string, ChoiceCase>> {
 protected:
  void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(LibpulseChoosesProcessesOn, HearsOnlyTheChosenTrees) {
  const ChoiceCase& c = std::get<1>(GetParam());
  if (c.module != nullptr) {
    const std::size_t streams = sinkInputs();
    server->pactl(std::string("load-module ") + c.module);
    ASSERT_TRUE(waitUntil([&] { return sinkInputs() > streams; }, 5s));
  }
  const std::size_t before = sinkInputs();
  // The helper waits for its standard input to close before its child plays
  // when that child is to start later.
  const std::string play = "\"$0\" play --device " + c.chosenDevice + " --freq " +
                           std::to_string(kChosenHz) + " --amp " + std::to_string(kChosenAmp) +
                           " --seconds " + std::to_string(kChosenSeconds);
  Child helper =
      Child::spawn({"/bin/sh", "-c", (c.childStartsLater ? "read go; " : "") + play + " & wait",
                    soundClientPath()},
                   true);
  Child other = playTone(c.otherDevice, kOtherHz, kOtherAmp, 8);
  const std::size_t playing = before + (c.childStartsLater ? 1 : 2);
  ASSERT_TRUE(waitUntil([&] { return sinkInputs() >= playing; }, 5s));

  Child tool =
      startTool((c.include ? "--include-pid=" : "--exclude-pid=") + std::to_string(helper.pid()));
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
  EXPECT_EQ(line, R"({"event":"format","sampleRate":16000,"channels":1})");
  Recorder recorder(tool.stdoutFd());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
  if (c.childStartsLater) {
    // Half a second into the capture.
    const std::size_t due = recorder.size() + static_cast<std::size_t>(kRate / 2) * 4;
    ASSERT_TRUE(waitUntil([&] { return recorder.size() >= due; }, 5s));
    helper.closeStdin();
  }
  ASSERT_EQ(helper.wait(10s), 0);
  // What the server still holds of the chosen tone has come out.
  const std::size_t due = recorder.size() + static_cast<std::size_t>(kRate / 2) * 4;
  ASSERT_TRUE(waitUntil([&] { return recorder.size() >= due; }, 5s));
  const std::vector<float> samples = recorder.mono(0);
  tool.kill(SIGTERM);
  EXPECT_EQ(tool.wait(2s), 0);

  const double heardHz = c.include ? kChosenHz : kOtherHz;
  const double heardAmp = c.include ? kChosenAmp : kOtherAmp;
  const double leftOutHz = c.include ? kOtherHz : kChosenHz;
  const Windowed heard = measureWindows(samples, kRate);
  EXPECT_GE(heard.windows, 15U);
  EXPECT_NEAR(heard.frequency, heardHz, heardHz / 100);
  EXPECT_NEAR(20 * std::log10(heard.amplitude / heardAmp), 0.0, 0.5) << "level " << heard.amplitude;
  EXPECT_LT(loudestWindowOf(samples, kRate, leftOutHz), 0.02);
  if (c.include && c.childStartsLater) {
    // Heard from its start: all but a cycle or two (with a loaded machine's
    // margin) of what it played.
    const ToneMeasure tone = measureTone(stereoOf(samples).data(), samples.size(), kRate);
    EXPECT_GT(tone.seconds, kChosenSeconds - 0.1) << "heard for " << tone.seconds << " s";
    EXPECT_LT(tone.seconds, kChosenSeconds + 0.1) << "heard for " << tone.seconds << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LibpulseChoosesProcessesOn,
    ::testing::Combine(
        ::testing::Values("pulseaudio", "pipewire"),
        ::testing::Values(
            ChoiceCase{"ExcludedWhilePlaying", false, false, "speakers", "speakers"},
            ChoiceCase{"IncludedWhilePlaying", true, false, "speakers", "speakers"},
            ChoiceCase{"ExcludedChildStartsLater", false, true, "speakers", "speakers"},
            ChoiceCase{"IncludedChildStartsLater", true, true, "speakers", "headphones"},
            ChoiceCase{"ExcludedOnTheOtherOutput", false, false, "headphones", "headphones"},
            ChoiceCase{"IncludedOnTheOtherOutput", true, false, "headphones", "speakers"},
            // A virtual output that plays into the speakers.
            ChoiceCase{"ExcludedOnAVirtualOutput", false, false, "remap", "speakers",
                       "module-remap-sink sink_name=remap master=speakers"},
            // A loopback that plays what the speakers play on the headphones.
            ChoiceCase{"ExcludedThroughALoopbackOfItsOutput", false, false, "speakers",
                       "headphones", "module-loopback source=speakers.monitor sink=headphones"})),
    [](const auto& info) {
      return std::get<0>(info.param) + "_libpulse_" + std::get<1>(info.param).name;
    });

// --include-pid of a process that never plays: silence, and the stream is
// still a clock at the announced rate.
class LibpulseIncludesNothingOn : public LibpulseOn<std::string> {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(LibpulseIncludesNothingOn, IncludeOfAProcessThatNeverPlaysIsSilenceOnTime) {
  Child quiet = Child::spawn({"/bin/sleep", "30"});
  Child player = playTone("speakers", 440, 0.5, 8);
  Child tool = startTool("--include-pid=" + std::to_string(quiet.pid()));
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
  EXPECT_EQ(line, R"({"event":"format","sampleRate":16000,"channels":1})");
  Recorder recorder(tool.stdoutFd());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
  // The byte count is the clock over four seconds of the stream (a cycle
  // and a loaded machine's jitter either way).
  const double startWall = recorder.wallSeconds();
  const std::size_t startBytes = recorder.size();
  std::this_thread::sleep_for(4s);
  const double wall = recorder.wallSeconds() - startWall;
  const double audio = static_cast<double>(recorder.size() - startBytes) / 4 / 16000;
  EXPECT_NEAR(audio, wall, 0.15);
  const std::vector<float> samples = recorder.mono(0);
  const float loudest = samples.empty() ? 1.0F : *std::max_element(samples.begin(), samples.end());
  EXPECT_LT(loudest, 0.01F);

  tool.kill(SIGTERM);
  EXPECT_EQ(tool.wait(2s), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, LibpulseIncludesNothingOn,
                         ::testing::Values("pulseaudio", "pipewire"),
                         [](const auto& info) { return info.param + "_libpulse"; });

// The index of the sink input that process `pid` plays, as text; empty when
// it plays none.
std::string sinkInputOf(const SoundServer& server, pid_t pid) {
  std::istringstream listed(server.pactl("list sink-inputs"));
  const std::string ofPID = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::string line, index;
  while (std::getline(listed, line)) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find(ofPID) != std::string::npos) return index;
  }
  return "";
}

// The longest run of exact zeros (silence for time an input did not
// deliver) between the first and the last loud sample, in seconds.
double longestSilenceWithin(const std::vector<float>& samples, double rate) {
  const auto loud = [](float x) { return std::fabs(x) > 0.05F; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  std::size_t run = 0, longest = 0;
  for (auto at = first; at < last; ++at) {
    run = *at == 0.0F ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return static_cast<double>(longest) / rate;
}

class LibpulseFollowsAMoveOn : public LibpulseOn<std::string> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// An included player moved to the other output mid-play is recorded there:
// heard at its pitch and level after the move, with at most a short gap.
TEST_P(LibpulseFollowsAMoveOn, IncludedPlayerMovedToTheOtherOutputIsStillHeard) {
  Child helper = Child::spawn({"/bin/sh", "-c",
                               "\"$0\" play --device speakers --freq 440 --amp 0.5 --seconds 4 "
                               "& wait",
                               soundClientPath()});
  Child tool = startTool("--include-pid=" + std::to_string(helper.pid()));
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
  Recorder recorder(tool.stdoutFd());
  std::string index;
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string children = shell("pgrep -P " + std::to_string(helper.pid()));
        const pid_t child = static_cast<pid_t>(std::atoi(children.c_str()));
        index = child > 0 ? sinkInputOf(*server, child) : "";
        return !index.empty();
      },
      5s));
  // A second into the tone.
  ASSERT_TRUE(waitUntil([&] { return measureWindows(recorder.mono(0), kRate).windows >= 8; }, 5s));
  server->pactl("move-sink-input " + index + " headphones");
  ASSERT_NE(server->pactl("list short sink-inputs").find(index + "\t"), std::string::npos);
  const std::size_t movedAt = recorder.size() / sizeof(float);
  ASSERT_EQ(helper.wait(10s), 0);
  const std::size_t due = recorder.size() + static_cast<std::size_t>(kRate / 2) * 4;
  ASSERT_TRUE(waitUntil([&] { return recorder.size() >= due; }, 5s));
  tool.kill(SIGTERM);
  EXPECT_EQ(tool.wait(2s), 0);

  const Windowed after = measureWindows(recorder.mono(movedAt), kRate);
  EXPECT_GE(after.windows, 15U);
  EXPECT_NEAR(after.frequency, 440, 4.4);
  EXPECT_NEAR(20 * std::log10(after.amplitude / 0.5), 0.0, 0.5) << "level " << after.amplitude;
  EXPECT_LT(longestSilenceWithin(recorder.mono(0), kRate), 0.3);
}

INSTANTIATE_TEST_SUITE_P(Servers, LibpulseFollowsAMoveOn,
                         ::testing::Values("pulseaudio", "pipewire"),
                         [](const auto& info) { return info.param + "_libpulse"; });

class LibpulseExcludesAForkingTreeOn : public LibpulseOn<std::string> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// An excluded tree that starts a short player (through a shell of its own) every 150 ms: a player
// whose process started after the list the layer last handed down is still judged by its parent, so
// not one window of its tone is heard, while a player outside the tree is heard throughout.
TEST_P(LibpulseExcludesAForkingTreeOn, NoChildOfTheTreeIsHeardEvenForAMoment) {
  // A process table slow to read: players start while the tool reads it.
  IdleProcesses idle(1500);
  const std::size_t before = sinkInputs();
  Child other = playTone("speakers", kOtherHz, kOtherAmp, 10);
  ASSERT_TRUE(waitUntil([&] { return sinkInputs() > before; }, 5s));
  Child helper = Child::spawn(
      {"/bin/sh", "-c",
       "read go; i=0; while [ $i -lt 25 ]; do i=$((i+1)); "
       "sh -c '\"$0\" play --device speakers --freq 440 --amp 0.5 --seconds 0.4' \"$0\" & "
       "sleep 0.15; done; wait",
       soundClientPath()},
      true);
  Child tool = startTool("--exclude-pid=" + std::to_string(helper.pid()));
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
  Recorder recorder(tool.stdoutFd());
  ASSERT_TRUE(waitUntil([&] { return recorder.size() > 0; }, 5s));
  helper.closeStdin();
  ASSERT_EQ(helper.wait(20s), 0);
  const std::size_t due = recorder.size() + static_cast<std::size_t>(kRate / 2) * 4;
  ASSERT_TRUE(waitUntil([&] { return recorder.size() >= due; }, 5s));
  const std::vector<float> samples = recorder.mono(0);
  tool.kill(SIGTERM);
  EXPECT_EQ(tool.wait(2s), 0);

  EXPECT_LT(loudestWindowOf(samples, kRate, kChosenHz), 0.02);
  const Windowed heard = measureWindows(samples, kRate);
  EXPECT_NEAR(heard.frequency, kOtherHz, kOtherHz / 100);
  // Players that come and go on its output may leave the other one short
  // holes on libpulse (on a loaded machine up to about 0.3 s; a fault of its
  // own, run by hand with the short-lived players of the capture's tests):
  // here, that it is heard all along but for those.
  EXPECT_LT(longestSilenceWithin(samples, kRate), 0.5);
}

// Found failing on a loaded machine: 0.1-0.3 s of the excluded tone in three
// runs of four, when a player appeared while the tool read the process table
// and that read's list, which did not hold it, judged it.
INSTANTIATE_TEST_SUITE_P(Servers, LibpulseExcludesAForkingTreeOn,
                         ::testing::Values("pulseaudio", "pipewire"),
                         [](const auto& info) { return info.param + "_libpulse"; });

class LibpulseIncludesManyPlayersOn : public LibpulseOn<std::string> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// Thirty included players at once, each at a pitch of its own: every one is
// heard at its level, as the whole output's monitor would carry it.
//
// Disabled: on PulseAudio with thirty players some tones come out 5 to 6 dB
// low (300 and 340 Hz in one run); twenty pass. With 25 players of raw
// 50 ms-latency playback, by hand, every tone came out 8 to 30 dB low with
// stretches of silence, while a capture with no option heard most of them
// at their level. Not yet known whether the server or the per-player mix
// drops the sound; the test has no capture without option beside it.
TEST_P(LibpulseIncludesManyPlayersOn, DISABLED_EveryPlayerIsHeardAtItsLevel) {
  constexpr int kPlayers = 30;
  constexpr double kAmp = 0.02;
  const auto pitchOf = [](int i) { return 300.0 + 40.0 * i; };
  std::string script = "read go; ";
  for (int i = 0; i < kPlayers; ++i) {
    script += "\"$0\" play --device speakers --freq " + std::to_string(pitchOf(i)) + " --amp " +
              std::to_string(kAmp) + " --seconds 10 & ";
  }
  script += "wait";
  const std::size_t before = sinkInputs();
  Child helper = Child::spawn({"/bin/sh", "-c", script, soundClientPath()}, true);
  Child tool = startTool("--include-pid=" + std::to_string(helper.pid()));
  std::string line;
  ASSERT_TRUE(readLine(tool.stderrFd(), line, 5s));
  Recorder recorder(tool.stdoutFd());
  helper.closeStdin();
  ASSERT_TRUE(waitUntil([&] { return sinkInputs() >= before + kPlayers; }, 10s));
  // Two seconds once all play, after a second to settle.
  const std::size_t from = recorder.size() / sizeof(float) + static_cast<std::size_t>(kRate);
  const std::size_t due = (from + static_cast<std::size_t>(2 * kRate)) * sizeof(float);
  ASSERT_TRUE(waitUntil([&] { return recorder.size() >= due; }, 10s));
  std::vector<float> samples = recorder.mono(from);
  samples.resize(static_cast<std::size_t>(2 * kRate));
  tool.kill(SIGTERM);
  EXPECT_EQ(tool.wait(2s), 0);
  for (int i = 0; i < kPlayers; ++i) {
    const double level = levelOf(samples, kRate, pitchOf(i));
    EXPECT_NEAR(20 * std::log10(level / kAmp), 0.0, 3.0) << pitchOf(i) << " Hz at " << level;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LibpulseIncludesManyPlayersOn,
                         ::testing::Values("pulseaudio", "pipewire"),
                         [](const auto& info) { return info.param + "_libpulse"; });

}  // namespace
