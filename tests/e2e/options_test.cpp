// The capture options of the tool against real PulseAudio and PipeWire
// servers: the stream in the format the parent asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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
// first byte, as a parent that counts bytes sees it.
class Recorder {
 public:
  explicit Recorder(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      std::vector<char> chunk(1 << 16);
      for (;;) {
        const ssize_t n = read(fd_, chunk.data(), chunk.size());
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        if (bytes_.empty()) first_ = Clock::now();
        bytes_.insert(bytes_.end(), chunk.data(), chunk.data() + n);
      }
    });
  }
  ~Recorder() { thread_.join(); }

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

}  // namespace
