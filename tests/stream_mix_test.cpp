// The mix of record streams on their own clocks, driven with made-up devices
// (their rates, their clocks' errors, their fragment rhythms) and a made-up
// monotonic clock: no server, no timer.
#include "coreaudio/cycles/stream_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace coreaudio;
using namespace coreaudio::cycles;

constexpr Nanoseconds kMs = kNanosecondsPerMillisecond;
constexpr Nanoseconds kStart = 1000 * kNanosecondsPerSecond;  // any monotonic origin

std::vector<float> delivered;

void collect(const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
             AudioBufferList*, const AudioTimeStamp*) {
  const auto* data = static_cast<const float*>(input->mBuffers[0].mData);
  delivered.insert(delivered.end(), data, data + input->mBuffers[0].mDataByteSize / sizeof(float));
}

StreamMix::Settings settings() {
  StreamMix::Settings s;
  s.rate = 48000;
  s.channels = 2;
  s.framesPerCycle = 1024;
  return s;
}

// A device that hands over a fragment every `fragment` of its own frames. Its
// clock runs (1 + drift) times real time; it is silent (pushes nothing) while
// `paused` says so.
struct Device {
  std::uint32_t rate = 48000;
  double drift = 0;
  std::uint32_t fragment = 1024;
  std::function<float(std::uint64_t frame, std::uint32_t rate)> signal;
  std::function<bool(double seconds)> paused = [](double) { return false; };
  // While it holds, it makes frames but hands none over; then what it held,
  // all at once or (catchUp > 0) that many fragments a millisecond.
  std::function<bool(double seconds)> holds = [](double) { return false; };
  std::uint32_t catchUp = 0;
  std::size_t bytesPerPush = 0;  // 0: whole fragments; else pieces of this many bytes
  // Its server keeps at most this many frames for a loop held up (0: all),
  // the older lost.
  std::uint64_t keepsAtMost = 0;
  double startsAt = 0;  // seconds of real time before its first frame
  // How far its hand-over runs behind its clock at a moment, in seconds: a
  // step of it is a server whose timeline stepped (its graph regrouped).
  std::function<double(double seconds)> lateBy = [](double) { return 0.0; };
  StreamMix::Input* input = nullptr;
  std::uint64_t made = 0;  // frames made so far
};

std::function<float(std::uint64_t, std::uint32_t)> sine(double frequency, double amplitude) {
  return [=](std::uint64_t frame, std::uint32_t rate) {
    return static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / rate));
  };
}

std::function<float(std::uint64_t, std::uint32_t)> level(float value) {
  return [=](std::uint64_t, std::uint32_t) { return value; };
}

// Runs `seconds` of real time in 1 ms steps: each device pushes the fragments
// its clock has made by then, and the mix ticks. At the steps where
// `loopRuns` says no, the owner's loop is held up (a loaded machine): nothing
// is pushed nor ticked until it runs again. With `tickOnceItHolds` the owner
// ticks as soon as a push leaves no input that would run dry, before it has
// pushed the rest.
void run(StreamMix& mix, std::vector<Device>& devices, double seconds, double from = 0,
         const std::function<bool(double seconds)>& loopRuns = {}, bool tickOnceItHolds = false) {
  std::vector<float> bytes;
  for (double t = from; t < from + seconds; t += 0.001) {
    if (loopRuns && !loopRuns(t)) continue;
    const Nanoseconds now = kStart + static_cast<Nanoseconds>(t * 1e9);
    for (Device& device : devices) {
      if (t < device.startsAt) continue;
      const auto due = static_cast<std::uint64_t>(
          std::max(0.0, t - device.startsAt - device.lateBy(t)) * device.rate * (1 + device.drift));
      if (device.paused(t)) {
        device.made = due;
        continue;
      }
      if (device.holds(t)) continue;
      if (device.keepsAtMost != 0 && due > device.made + device.keepsAtMost) {
        device.made += (due - device.made - device.keepsAtMost) / device.fragment * device.fragment;
      }
      for (std::uint32_t handed = 0;
           device.made + device.fragment <= due && (device.catchUp == 0 || handed < device.catchUp);
           ++handed) {
        bytes.clear();
        for (std::uint32_t i = 0; i < device.fragment; ++i) {
          float value = device.signal(device.made + i, device.rate);
          bytes.push_back(value);
          bytes.push_back(value);
        }
        device.made += device.fragment;
        const std::size_t total = bytes.size() * sizeof(float);
        const std::size_t piece = device.bytesPerPush ? device.bytesPerPush : total;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t at = 0; at < total; at += piece) {
          mix.push(device.input, data + at, std::min(piece, total - at), now);
        }
        if (tickOnceItHolds && mix.heldUp(now) && !mix.wouldRunDry(now)) mix.tick(now);
      }
    }
    mix.tick(now);
  }
}

// Channel 0 of what was delivered, from `seconds` on.
std::vector<float> channel0From(double seconds) {
  std::vector<float> out;
  for (std::size_t i = static_cast<std::size_t>(seconds * 48000) * 2; i < delivered.size(); i += 2)
    out.push_back(delivered[i]);
  return out;
}

// The longest run of samples within 1e-4 of zero: a sine has none longer
// than a sample or two, a hole has one of its length.
std::size_t longestQuiet(const std::vector<float>& samples) {
  std::size_t longest = 0, run = 0;
  for (float s : samples) {
    run = std::abs(s) < 1e-4F ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

double frequencyOf(const std::vector<float>& samples) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return crossings < 2
             ? 0
             : static_cast<double>(crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

class StreamMixTest : public ::testing::Test {
 protected:
  void SetUp() override { delivered.clear(); }
  StreamMix mix{settings()};
};

// Devices at other rates and on clocks that run fast or slow: each is
// followed by a rate adjustment close to its clock's error, with no hole
// and nothing dropped, and the stream is capture time whatever they do.
struct Following {
  const char* name;
  std::uint32_t rate;
  double drift;
  std::uint32_t fragment;
};

class StreamMixFollows : public ::testing::TestWithParam<Following> {};

TEST_P(StreamMixFollows, ADeviceClockWithoutHoles) {
  delivered.clear();
  const Following c = GetParam();
  StreamMix mix(settings());
  mix.start(collect, kStart);
  Device device{c.rate, c.drift, c.fragment, sine(1000, 0.5)};
  device.input = mix.addInput(c.rate);
  ASSERT_NE(device.input, nullptr);
  std::vector<Device> devices{device};
  run(mix, devices, 60);
  EXPECT_EQ(mix.framesDelivered(), 60u * 48000 / 1024 * 1024);
  EXPECT_EQ(mix.shortCycles(device.input), 0u);
  EXPECT_EQ(mix.framesDropped(device.input), 0u);
  EXPECT_NEAR(mix.adjustment(device.input), c.drift, 0.002);
  // After the first second (priming and settling), a whole sine at the
  // device's pitch as its clock makes it.
  const auto samples = channel0From(1.0);
  EXPECT_LE(longestQuiet(samples), 2u);
  EXPECT_NEAR(frequencyOf(samples), 1000 * (1 + c.drift), 1000 * 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StreamMixFollows,
    ::testing::Values(Following{"same_rate", 48000, 0, 1024},
                      Following{"other_rate", 44100, 0, 941},
                      Following{"two_percent_slow", 48000, -0.02, 1024},
                      Following{"two_percent_fast_other_rate", 44100, 0.02, 941},
                      Following{"two_percent_slow_big_fragments", 48000, -0.02, 2048},
                      Following{"small_fragments", 96000, 0.001, 256}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StreamMixTest, IsTheSumOfItsInputsNeverClipped) {
  mix.start(collect, kStart);
  std::vector<Device> devices{{48000, 0, 1024, level(0.8F)}, {44100, 0.01, 941, level(0.7F)}};
  for (Device& device : devices) device.input = mix.addInput(device.rate);
  run(mix, devices, 5);
  const auto samples = channel0From(2.0);
  ASSERT_FALSE(samples.empty());
  for (float s : samples) ASSERT_NEAR(s, 1.5F, 0.01F);
}

// A device that stops handing over (an output that went idle, a stream the
// server holds) takes nothing from the others, picks up again when it
// resumes, and is never counted as silence the others must carry.
TEST_F(StreamMixTest, AnInputWithNothingContributesNothing) {
  mix.start(collect, kStart);
  std::vector<Device> devices{{48000, 0, 1024, level(0.25F)}, {48000, 0, 1024, level(0.5F)}};
  devices[1].paused = [](double t) { return t >= 2.0 && t < 3.0; };
  for (Device& device : devices) device.input = mix.addInput(device.rate);
  run(mix, devices, 5);
  const auto samples = channel0From(0);
  auto at = [&](double t) { return samples[static_cast<std::size_t>(t * 48000)]; };
  EXPECT_NEAR(at(1.5), 0.75F, 0.01F);
  EXPECT_NEAR(at(2.6), 0.25F, 0.01F);  // the paused one is not there
  EXPECT_NEAR(at(4.5), 0.75F, 0.01F);  // and back
  EXPECT_EQ(mix.shortCycles(devices[0].input), 0u);
  EXPECT_EQ(mix.framesDelivered(), 5u * 48000 / 1024 * 1024);
}

// A device that delivers a second late, all at once (a server that resumed):
// the time was already delivered, so the input keeps its newest target
// level and drops the rest; the stream stays capture time.
TEST_F(StreamMixTest, ABurstAfterItsTimePassedIsDroppedToTheTarget) {
  mix.start(collect, kStart);
  std::vector<Device> devices{{48000, 0, 1024, sine(440, 0.5)}};
  devices[0].input = mix.addInput(48000);
  run(mix, devices, 2);
  // Nothing for a second, then that second in one push.
  devices[0].paused = [](double) { return true; };
  run(mix, devices, 1, 2);
  const std::uint64_t made = devices[0].made;
  devices[0].made = made - 48000;
  devices[0].paused = [](double) { return false; };
  run(mix, devices, 2, 3);
  const std::uint64_t dropped = mix.framesDropped(devices[0].input);
  EXPECT_GT(dropped, 48000u * 7 / 10);
  EXPECT_LT(dropped, 48000u);
  EXPECT_EQ(mix.framesDelivered(), 5u * 48000 / 1024 * 1024);
  EXPECT_LE(longestQuiet(channel0From(4.0)), 2u);  // playing again, whole
}

// A device whose server hands over unevenly (on a loaded machine, up to
// 125 ms late, then all that it made meanwhile): the first wait too long
// for the latency leaves one hole; the latency then covers such waits, for
// every input, and nothing more is cut or dropped.
TEST_F(StreamMixTest, FollowsAServerThatHandsOverLateAndUnevenly) {
  mix.start(collect, kStart);
  std::vector<Device> devices{{48000, 0, 1024, sine(440, 0.5)}, {44100, 0, 941, level(0.0F)}};
  devices[0].holds = [](double t) {
    const double at = std::fmod(t, 0.7);
    return t > 1.5 && at >= 0.2 && at < (std::fmod(t, 1.4) < 0.7 ? 0.325 : 0.285);
  };
  for (Device& device : devices) device.input = mix.addInput(device.rate);
  run(mix, devices, 12);
  EXPECT_EQ(mix.framesDelivered(), 12u * 48000 / 1024 * 1024);
  // The first waits (at 2.1 s and 2.8 s) may cut it; none after them.
  EXPECT_LE(longestQuiet(channel0From(3.0)), 2u);
  const std::uint64_t dropped = mix.framesDropped(devices[0].input);
  run(mix, devices, 4, 12);
  EXPECT_EQ(mix.framesDropped(devices[0].input), dropped);
  EXPECT_EQ(mix.shortCycles(devices[1].input), 0u);
}

// The same server, its one output driven as the backend drives it, on a
// machine where the timer comes late (a tick with three cycles due, no loop
// held up: the frames came later than that tick), or where the device runs
// slow (its level stands below target when a wait begins): after the first
// waits the latency covers them, and nothing more is cut.
struct LateServer {
  const char* name;
  double drift;
  double timerLate;  // seconds after the cycle after the next one is due
  double lateBy;     // how long the server holds its frames, every 0.7 s
};

void PrintTo(const LateServer& c, std::ostream* os) {
  *os << c.name;
}

class StreamMixLateServer : public ::testing::TestWithParam<LateServer> {};

TEST_P(StreamMixLateServer, IsFollowed) {
  delivered.clear();
  const LateServer c = GetParam();
  StreamMix mix(settings());
  mix.start(collect, kStart);
  Device device{48000, c.drift, 1024, sine(440, 0.5)};
  device.holds = [&c](double t) {
    const double at = std::fmod(t, 0.7);
    return t > 1.5 && at >= 0.2 && at < 0.2 + c.lateBy;
  };
  device.input = mix.addInput(device.rate);
  const Nanoseconds after =
      durationOf(1024, 48000) + static_cast<Nanoseconds>(c.timerLate * kNanosecondsPerSecond);
  Nanoseconds timerAt = 0;
  std::vector<float> bytes;
  for (double t = 0; t < 12; t += 0.0005) {
    const Nanoseconds now = kStart + static_cast<Nanoseconds>(t * 1e9);
    if (now >= timerAt) timerAt = mix.tick(now) + after;
    const auto due = static_cast<std::uint64_t>(t * device.rate * (1 + device.drift));
    while (!device.holds(t) && device.made + device.fragment <= due) {
      bytes.clear();
      for (std::uint32_t i = 0; i < device.fragment; ++i) {
        bytes.push_back(device.signal(device.made + i, device.rate));
        bytes.push_back(bytes.back());
      }
      device.made += device.fragment;
      mix.push(device.input, bytes.data(), bytes.size() * sizeof(float), now);
      timerAt = mix.tick(now) + after;
    }
  }
  mix.tick(kStart + 12 * kNanosecondsPerSecond);
  EXPECT_EQ(mix.framesDelivered(), 12u * 48000 / 1024 * 1024);
  EXPECT_LE(mix.shortCycles(device.input), 2u);
  EXPECT_LE(longestQuiet(channel0From(5.0)), 2u);
}

INSTANTIATE_TEST_SUITE_P(Servers, StreamMixLateServer,
                         ::testing::Values(LateServer{"timer_on_time", 0, 0, 0.125},
                                           LateServer{"timer_22_ms_late", 0, 0.022, 0.125},
                                           LateServer{"device_two_percent_slow", -0.02, 0, 0.07},
                                           LateServer{"device_three_percent_slow_timer_late", -0.03,
                                                      0.022, 0.08}),
                         [](const auto& p) { return std::string(p.param.name); });

// Not yet met. A server whose timeline steps now and then (pipewire-pulse,
// as players come and go: each regroup of the graph hands a monitor over a
// cycle later, or half a cycle earlier, than before, and it keeps to that):
// each step that leaves the input short should be silence of its length
// once, not a rate to follow, so that the pitch holds. The rate follows
// them: 2.2 to 2.6% off within 10 s here, and a steady tone on
// pipewire-pulse goes 1 to 4% low for seconds. A rule that made up steps of
// three quarters of a cycle took silence for steps that a loop held up a
// moment makes of a device's bursty fragments (4 set-ups in 700 of a sweep)
// and still let the half-cycle steps add up in some runs, so it was taken
// back out.
struct Steps {
  const char* name;
  std::uint32_t rate;
  std::uint32_t fragment;
};

void PrintTo(const Steps& c, std::ostream* os) {
  *os << c.name;
}

class StreamMixSteps : public ::testing::TestWithParam<Steps> {};

TEST_P(StreamMixSteps, AreSilenceOnceAndLeaveThePitchAlone) {
  delivered.clear();
  const Steps c = GetParam();
  StreamMix mix(settings());
  mix.start(collect, kStart);
  Device device{c.rate, 0, c.fragment, sine(1000, 0.5)};
  // From 2 s on, every 0.3 s: a cycle later, then half a cycle earlier.
  const double cycle = 1024.0 / 48000;
  device.lateBy = [cycle](double t) {
    if (t < 2) return 0.0;
    const auto steps = static_cast<int>((t - 2) / 0.3) + 1;
    return (steps / 2) * cycle / 2 + (steps % 2) * cycle;
  };
  device.input = mix.addInput(c.rate);
  std::vector<Device> devices{device};
  double furthest = 0;
  for (int tenth = 0; tenth < 100; ++tenth) {
    run(mix, devices, 0.1, tenth / 10.0);
    furthest = std::max(furthest, std::fabs(mix.adjustment(device.input)));
  }
  EXPECT_EQ(mix.framesDelivered(), 10u * 48000 / 1024 * 1024);
  EXPECT_LT(furthest, 0.002) << "the rate followed the steps";
  EXPECT_LE(longestQuiet(channel0From(1.0)), 1024u + 64) << "frames";
}

INSTANTIATE_TEST_SUITE_P(DISABLED_Servers, StreamMixSteps,
                         ::testing::Values(Steps{"same_rate", 48000, 1024},
                                           Steps{"other_rate", 44100, 941},
                                           Steps{"small_fragments", 48000, 480}),
                         [](const auto& p) { return std::string(p.param.name); });

// A device that hands over two cycles or more at a time (in one piece or
// several), or a fragment 12 ms late now and then, its level standing
// where the loop's ticks fall among its fragments, through a loop held up
// for 20 or 30 ms now and then (which moves that for good), is followed by
// its rate without a hole: no rule may take that move for a step of its
// timeline.
struct LargeFragments {
  const char* name;
  std::uint32_t rate;
  double drift;
  std::uint32_t fragment;
  double stalledFor;             // seconds the owner's loop is held up,
  double every = 0.25;           // every this many seconds
  std::size_t bytesPerPush = 0;  // 0: whole fragments
  bool lateNowAndThen = false;   // every 16th fragment comes 12 ms late
};

void PrintTo(const LargeFragments& c, std::ostream* os) {
  *os << c.name;
}

class StreamMixLargeFragments : public ::testing::TestWithParam<LargeFragments> {};

TEST_P(StreamMixLargeFragments, ThroughLoopStallsLeaveNoHole) {
  delivered.clear();
  const LargeFragments c = GetParam();
  StreamMix mix(settings());
  mix.start(collect, kStart);
  Device device{c.rate, c.drift, c.fragment, sine(1000, 0.5)};
  device.bytesPerPush = c.bytesPerPush;
  if (c.lateNowAndThen) {
    const double sixteen = 16.0 * c.fragment / c.rate;
    device.holds = [sixteen](double t) { return std::fmod(t, sixteen) < 0.012; };
  }
  device.input = mix.addInput(device.rate);
  std::vector<Device> devices{device};
  run(mix, devices, 20, 0, [&c](double t) { return std::fmod(t, c.every) >= c.stalledFor; });
  EXPECT_LE(longestQuiet(channel0From(2.0)), 2u) << "frames";
  EXPECT_EQ(mix.shortCycles(device.input), 0u);
  EXPECT_NEAR(mix.adjustment(device.input), c.drift, 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StreamMixLargeFragments,
    ::testing::Values(
        LargeFragments{"two_percent_slow_two_cycles", 48000, -0.02, 2048, 0.020},
        LargeFragments{"two_percent_slow_two_cycles_30_ms", 48000, -0.02, 2048, 0.030},
        LargeFragments{"two_percent_slow_1800_frames", 48000, -0.02, 1800, 0.020},
        LargeFragments{"one_percent_slow_2200_frames", 48000, -0.01, 2200, 0.020},
        LargeFragments{"on_time_2200_frames_30_ms", 48000, 0, 2200, 0.030},
        LargeFragments{"2200_frames_in_pieces", 48000, 0, 2200, 0.020, 0.25, 4096},
        LargeFragments{"2200_frames_in_pieces_every_370_ms", 48000, 0, 2200, 0.020, 0.37, 4096},
        LargeFragments{"one_percent_slow_1800_frames_in_pieces", 48000, -0.01, 1800, 0.020, 0.37,
                       4096},
        LargeFragments{"a_fragment_late_now_and_then", 44100, 0, 941, 0.020, 0.25, 0, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Which of two inputs, one playing 0.25 and the other 0.5, each sample of
// channel 0 from `seconds` on lacks.
struct Missing {
  std::size_t quarter = 0;
  std::size_t half = 0;
};

Missing missingFrom(double seconds) {
  Missing missing;
  for (const float s : channel0From(seconds)) {
    missing.quarter += std::abs(s - 0.25F) < 0.05F || std::abs(s - 0.75F) < 0.05F ? 0U : 1U;
    missing.half += s > 0.4F ? 0U : 1U;
  }
  return missing;
}

// A device that pauses a moment (it makes nothing meanwhile, so nothing comes
// late) is no server that hands over late: its hole is its pause and a
// fragment, and the others are not cut for a latency that would cover it.
struct Pause {
  const char* name;
  std::uint32_t rate;
  std::uint32_t fragment;
  double seconds;
};

void PrintTo(const Pause& c, std::ostream* os) {
  *os << c.name;
}

class StreamMixPause : public ::testing::TestWithParam<Pause> {};

TEST_P(StreamMixPause, LeavesTheOthersWhole) {
  delivered.clear();
  const Pause c = GetParam();
  StreamMix mix(settings());
  mix.start(collect, kStart);
  std::vector<Device> devices{{48000, 0, 1024, level(0.25F)}, {c.rate, 0, c.fragment, level(0.5F)}};
  devices[1].paused = [&c](double t) { return t >= 2.0 && t < 2.0 + c.seconds; };
  for (Device& device : devices) device.input = mix.addInput(device.rate);
  run(mix, devices, 4);
  const Missing missing = missingFrom(1.5);
  EXPECT_LE(missing.quarter, 2u);
  EXPECT_LE(static_cast<double>(missing.half), (c.seconds + 1024.0 / 48000) * 48000);
  EXPECT_EQ(mix.framesDelivered(), 4u * 48000 / 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Devices, StreamMixPause,
                         ::testing::Values(Pause{"for_80_ms", 48000, 1024, 0.08},
                                           Pause{"for_120_ms_at_another_rate", 44100, 941, 0.12},
                                           Pause{"for_100_ms_in_small_fragments", 48000, 480, 0.1}),
                         [](const auto& p) { return std::string(p.param.name); });

// A server that stalled for a second and then, in its first moments back,
// hands a stream over late once more is still settling: nothing is raised
// for it, so the other input is not cut.
TEST_F(StreamMixTest, AServerJustBackFromAStallRaisesNothing) {
  mix.start(collect, kStart);
  std::vector<Device> devices{{48000, 0, 1024, level(0.25F)}, {44100, 0, 941, level(0.5F)}};
  devices[1].holds = [](double t) { return (t >= 2.0 && t < 3.0) || (t >= 3.3 && t < 3.42); };
  for (Device& device : devices) device.input = mix.addInput(device.rate);
  run(mix, devices, 5);
  EXPECT_LE(missingFrom(1.5).quarter, 2u);
  EXPECT_EQ(mix.framesDelivered(), 5u * 48000 / 1024 * 1024);
}

// The owner's loop held up once, as the backend runs it: each fragment it
// reads is pushed and the mix ticked at once, so the first fragment read
// delivers the cycles owed before the other input's fragments are read. That
// input ran dry for the loop's delay, not its server's: the one whose
// fragment came first, whole, is not cut for it.
TEST_F(StreamMixTest, ALoopHeldUpIsNoServerThatHandsOverLate) {
  for (const double stall : {0.08, 0.09, 0.1}) {
    SCOPED_TRACE(stall);
    delivered.clear();
    StreamMix one(settings());
    one.start(collect, kStart);
    std::vector<Device> devices{{48000, 0, 1024, level(0.25F)}, {44100, 0, 941, level(0.5F)}};
    devices[1].startsAt = 0.007;
    for (Device& device : devices) device.input = one.addInput(device.rate);
    std::vector<float> bytes;
    for (double t = 0; t < 4; t += 0.001) {
      if (t >= 2.0 && t < 2.0 + stall) continue;
      const Nanoseconds now = kStart + static_cast<Nanoseconds>(t * 1e9);
      // The fragments due, oldest first.
      for (;;) {
        Device* next = nullptr;
        double nextAt = 0;
        for (Device& device : devices) {
          const double at =
              device.startsAt + static_cast<double>(device.made + device.fragment) / device.rate;
          if (at <= t && (!next || at < nextAt)) next = &device, nextAt = at;
        }
        if (!next) break;
        bytes.assign(2 * static_cast<std::size_t>(next->fragment), next->signal(0, next->rate));
        next->made += next->fragment;
        one.push(next->input, bytes.data(), bytes.size() * sizeof(float), now);
        one.tick(now);
      }
      one.tick(now);
    }
    EXPECT_LE(missingFrom(1.5).quarter, 2u);
    EXPECT_EQ(one.framesDelivered(), 4u * 48000 / 1024 * 1024);
  }
}

// One device playing a 440 Hz sine at `rate` in `fragment`s for `seconds`
// of a new timeline of `mix`, its owner's loop held up as `loopRuns` says
// (run()'s `tickOnceItHolds`; its server keeping `keepsAtMost` frames).
void playHeldUp(StreamMix& mix, std::uint32_t rate, std::uint32_t fragment, double seconds,
                const std::function<bool(double seconds)>& loopRuns, bool tickOnceItHolds = false,
                std::uint64_t keepsAtMost = 0) {
  delivered.clear();
  mix.start(collect, kStart);
  std::vector<Device> devices{{rate, 0, fragment, sine(440, 0.5)}};
  devices[0].keepsAtMost = keepsAtMost;
  devices[0].input = mix.addInput(rate);
  run(mix, devices, seconds, 0, loopRuns, tickOnceItHolds);
}

// A loop held up for most of the input's room: once the cycles owed are
// delivered, the pitch stays where the device plays, and does not follow a
// level left far from its target.
class StreamMixHeldUpPitch : public ::testing::TestWithParam<double> {};

TEST_P(StreamMixHeldUpPitch, StaysWhereTheDevicePlays) {
  const double seconds = GetParam();
  StreamMix mix(settings());
  playHeldUp(mix, 48000, 1024, 10, [=](double t) { return t < 2.0 || t >= 2.0 + seconds; });
  const std::vector<float> after = channel0From(2.5);
  for (std::size_t at = 0; at + 12000 <= after.size(); at += 12000) {
    const std::vector<float> window(after.begin() + static_cast<std::ptrdiff_t>(at),
                                    after.begin() + static_cast<std::ptrdiff_t>(at + 12000));
    EXPECT_NEAR(frequencyOf(window), 440.0, 440.0 * 0.003)
        << "at " << 2.5 + static_cast<double>(at) / 48000 << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, StreamMixHeldUpPitch, ::testing::Values(0.15, 0.2, 0.25, 0.27));

// The phase, in radians, of a tone of `frequency` over `samples` starting at
// the mix's frame `at`, against one that began at frame 0.
double phaseOf(const std::vector<float>& samples, std::size_t at, std::size_t length,
               double frequency) {
  double sine = 0, cosine = 0;
  for (std::size_t i = at; i < at + length && i < samples.size(); ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / 48000;
    sine += static_cast<double>(samples[i]) * std::sin(w);
    cosine += static_cast<double>(samples[i]) * std::cos(w);
  }
  return std::atan2(cosine, sine);
}

// How far the 440 Hz tone delivered moved in phase from `from` to `to`
// seconds, in radians (0: it played on where it would have).
double phaseMoved(double from, double to) {
  const std::vector<float> heard = channel0From(0);
  const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * 48000); };
  return std::remainder(phaseOf(heard, at(to), 9600, 440) - phaseOf(heard, at(from), 9600, 440),
                        2 * std::numbers::pi);
}

// The owner's loop held up, then handing over everything its server sent
// meanwhile before the mix delivers the cycles it owes: nothing the server
// sent is lost while it fits the input's room (the latency's most and the
// excess above it, some 8 cycles above the target); past that only what
// the room cannot hold, as silence in its place. Either way what follows
// plays when it would have: the tone goes on in phase, nothing skipped.
struct HeldUpLoop {
  const char* name;
  std::uint32_t rate;
  std::uint32_t fragment;
  double seconds;
  std::size_t holeAtMost;  // frames
};

void PrintTo(const HeldUpLoop& c, std::ostream* os) {
  *os << c.name;
}

class StreamMixHeldUpLoop : public ::testing::TestWithParam<HeldUpLoop> {};

TEST_P(StreamMixHeldUpLoop, LosesOnlyWhatItsRoomCannotHold) {
  const HeldUpLoop c = GetParam();
  StreamMix mix(settings());
  playHeldUp(mix, c.rate, c.fragment, 5,
             [&c](double t) { return t < 2.0 || t >= 2.0 + c.seconds; });
  EXPECT_LE(longestQuiet(channel0From(1.0)), c.holeAtMost) << "frames of a hole";
  EXPECT_NEAR(phaseMoved(1.5, 4), 0.0, 0.1) << "radians of phase lost or gained";
  EXPECT_EQ(mix.framesDelivered(), 5u * 48000 / 1024 * 1024);
}

constexpr std::size_t kRoom = 8 * 1024;  // above the target, in the mix's frames

INSTANTIATE_TEST_SUITE_P(
    Loops, StreamMixHeldUpLoop,
    ::testing::Values(HeldUpLoop{"for_100_ms", 48000, 1024, 0.1, 2},
                      HeldUpLoop{"for_150_ms", 48000, 1024, 0.15, 2},
                      HeldUpLoop{"for_150_ms_at_44100_in_small_fragments", 44100, 120, 0.15, 2},
                      // Past the room: a hole of the rest, and no more.
                      HeldUpLoop{"for_200_ms", 48000, 1024, 0.2, 48000 * 2 / 10 - kRoom + 1024},
                      HeldUpLoop{"for_250_ms_at_44100_in_small_fragments", 44100, 120, 0.25,
                                 48000 / 4 - kRoom + 1024},
                      HeldUpLoop{"for_400_ms", 48000, 1024, 0.4, 48000 * 4 / 10 - kRoom + 1024}),
    [](const auto& p) { return std::string(p.param.name); });

// Held up again and again (stops of 150 ms, 30 ms apart, for 3 s), its owner
// delivering the cycles owed once what it pushed covers them, before the
// rest of what its server sent: the level looks low for those cycles, and a
// ratio learnt from that would stay once the rest brings it back inside the
// deadband. Once the stops are over the tone keeps its phase.
struct HeldUpAgain {
  const char* name;
  std::uint32_t rate;
  std::uint32_t fragment;
  double keepsMs;          // 0: all
  std::size_t holeAtMost;  // frames
};

void PrintTo(const HeldUpAgain& c, std::ostream* os) {
  *os << c.name;
}

class StreamMixHeldUpAgain : public ::testing::TestWithParam<HeldUpAgain> {};

TEST_P(StreamMixHeldUpAgain, KeepsThePitchWhereTheDevicePlays) {
  const HeldUpAgain c = GetParam();
  StreamMix mix(settings());
  const auto runs = [](double t) {
    if (t < 2.0 || t >= 5.0) return true;
    return std::fmod(t - 2.0, 0.18) >= 0.15;
  };
  playHeldUp(mix, c.rate, c.fragment, 12, runs, true,
             static_cast<std::uint64_t>(c.keepsMs * c.rate / 1000));
  EXPECT_NEAR(phaseMoved(6, 11), 0.0, 0.1) << "radians the tone drifted from 6 s to 11 s";
  EXPECT_LE(longestQuiet(channel0From(1.0)), c.holeAtMost) << "frames of a hole";
}

INSTANTIATE_TEST_SUITE_P(Loops, StreamMixHeldUpAgain,
                         ::testing::Values(HeldUpAgain{"whole", 48000, 120, 0, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// Not yet met: a server that keeps only 100 ms for a client that does not
// read (pipewire-pulse does), so each stop loses 50 ms there. The owner
// delivers the cycles owed once what came covers them, and the input is
// left that far below target, past the deadband: the ratio follows it and
// keeps what it learnt once the level is back inside (a 1000 Hz tone on
// pipewire-pulse stayed 400 to 750 ppm low in 4 runs of 12). That loss
// should be silence with the ratio left alone; padding the level back to
// target after such cycles also pads a server whose data is only late
// (`StreamMixLateServer`), so it is left for now.
INSTANTIATE_TEST_SUITE_P(DISABLED_ServerKeepsLess, StreamMixHeldUpAgain,
                         ::testing::Values(HeldUpAgain{"its_server_keeping_100_ms", 44100, 940, 100,
                                                       48000 / 20 + 1024}),
                         [](const auto& p) { return std::string(p.param.name); });

// The server's fragments need not end on a frame: pushes of 7 bytes give
// what whole fragments give, and a hole is silence in its place.
TEST_F(StreamMixTest, TakesPartialFramesAndHoles) {
  std::vector<Device> whole{{44100, 0, 941, sine(700, 0.5)}};
  mix.start(collect, kStart);
  whole[0].input = mix.addInput(44100);
  run(mix, whole, 2);
  const std::vector<float> reference = delivered;

  delivered.clear();
  StreamMix pieces(settings());
  pieces.start(collect, kStart);
  std::vector<Device> split{{44100, 0, 941, sine(700, 0.5)}};
  split[0].bytesPerPush = 7;
  split[0].input = pieces.addInput(44100);
  run(pieces, split, 2);
  ASSERT_EQ(delivered.size(), reference.size());
  EXPECT_EQ(std::memcmp(delivered.data(), reference.data(), reference.size() * sizeof(float)), 0);

  delivered.clear();
  StreamMix holes(settings());
  holes.start(collect, kStart);
  StreamMix::Input* input = holes.addInput(48000);
  for (int ms = 1; ms <= 1000; ++ms) {
    const Nanoseconds now = kStart + static_cast<Nanoseconds>(ms) * kMs;
    holes.push(input, nullptr, 48 * 8, now);
    holes.tick(now);
  }
  ASSERT_FALSE(delivered.empty());
  for (float s : delivered) ASSERT_EQ(s, 0.0F);
}

// Inputs come and go while the stream runs; the rest of the mix goes on.
TEST_F(StreamMixTest, InputsComeAndGoWhileItRuns) {
  mix.start(collect, kStart);
  std::vector<Device> devices{{48000, 0, 1024, level(0.25F)}};
  devices[0].input = mix.addInput(48000);
  run(mix, devices, 1);
  devices.push_back({44100, 0, 941, level(0.5F)});
  devices[1].input = mix.addInput(44100);
  run(mix, devices, 1, 1);
  mix.removeInput(devices[1].input);
  devices.pop_back();
  run(mix, devices, 1, 2);
  EXPECT_EQ(mix.inputCount(), 1u);
  const auto samples = channel0From(0);
  auto at = [&](double t) { return samples[static_cast<std::size_t>(t * 48000)]; };
  EXPECT_NEAR(at(0.8), 0.25F, 0.01F);
  EXPECT_NEAR(at(1.8), 0.75F, 0.01F);
  EXPECT_NEAR(at(2.8), 0.25F, 0.01F);
  EXPECT_EQ(mix.shortCycles(devices[0].input), 0u);
}

// A sound the server moves from one output to another at one moment (its
// last frame on the first output's monitor, its next on the second's): both
// inputs hold it back by the same time, whatever their rates, fragments and
// the phase of their fragments against the mix's cycles, so the move leaves
// neither a hole nor a stretch heard twice.
struct MoveCase {
  const char* name;
  Device from;
  Device to;
  // From 1.0 s to 1.3 s the owner's loop runs only every this many
  // milliseconds (0: every one).
  long loopEveryMs = 0;
};

void PrintTo(const MoveCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamMixMove : public ::testing::TestWithParam<MoveCase> {
 protected:
  void SetUp() override { delivered.clear(); }
};

TEST_P(StreamMixMove, LeavesNoHoleAndNothingTwice) {
  constexpr double kMoveAt = 1.5;  // seconds of real time
  std::vector<Device> devices{GetParam().from, GetParam().to};
  StreamMix mix(settings());
  mix.start(collect, kStart);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Device& device = devices[i];
    const double startsAt = device.startsAt;
    const bool before = i == 0;
    device.signal = [=](std::uint64_t frame, std::uint32_t rate) {
      const double t = startsAt + static_cast<double>(frame) / rate;
      return (t < kMoveAt) == before ? 0.5F : 0.0F;
    };
    device.input = mix.addInput(device.rate);
  }
  const long every = GetParam().loopEveryMs;
  run(mix, devices, 3, 0, [every](double t) {
    const long ms = std::lround(t * 1000);
    return every == 0 || ms < 1000 || ms >= 1300 || (ms - 1000) % every == 0;
  });
  const auto samples = channel0From(0);
  std::size_t hole = 0, twice = 0;
  // From after the stall of the rows that have one to after the move.
  for (std::size_t i = 48000 * 13 / 10; i < 48000 * 5 / 2; ++i) {
    if (samples[i] < 0.25F) ++hole;
    if (samples[i] > 0.75F) ++twice;
  }
  // Within a few milliseconds: the rhythm of the fragments, the resampler.
  EXPECT_LE(hole, 200u) << "frames of a hole";
  EXPECT_LE(twice, 200u) << "frames heard twice";
}

// A device at `rate` handing over `fragment` frames at a time, from
// `startsAt` seconds on.
Device device(std::uint32_t rate, std::uint32_t fragment, double startsAt) {
  Device made;
  made.rate = rate;
  made.fragment = fragment;
  made.startsAt = startsAt;
  return made;
}

// The same, holding its frames back for `seconds` from `at` on, as a server
// that stopped a moment and then caught up does.
Device caughtUp(Device made, double at, double seconds, std::uint32_t perMillisecond = 0) {
  made.holds = [=](double t) { return t >= at && t < at + seconds; };
  made.catchUp = perMillisecond;
  return made;
}

std::string moveCaseName(const ::testing::TestParamInfo<MoveCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StreamMixMove,
    ::testing::Values(
        MoveCase{"same_rate_in_phase", device(48000, 1024, 0), device(48000, 1024, 0)},
        MoveCase{"same_rate_half_a_cycle_apart", device(48000, 1024, 0),
                 device(48000, 1024, 0.0107)},
        MoveCase{"to_another_rate", device(48000, 1024, 0), device(44100, 941, 0.004)},
        MoveCase{"from_another_rate", device(44100, 941, 0.017), device(48000, 1024, 0)},
        MoveCase{"small_fragments_to_large", device(48000, 256, 0), device(48000, 1024, 0.009)},
        MoveCase{"large_fragments_to_small", device(44100, 941, 0.013), device(48000, 480, 0)},
        // A device that hands over two or three cycles at a time needs a
        // higher level not to run dry: every input holds its sound back that
        // much longer.
        MoveCase{"to_fragments_of_two_cycles", device(48000, 1024, 0), device(48000, 2048, 0.005)},
        MoveCase{"from_fragments_of_two_cycles", device(48000, 2048, 0.005),
                 device(48000, 1024, 0)},
        MoveCase{"to_fragments_of_three_cycles", device(44100, 941, 0.004),
                 device(48000, 3072, 0.011)},
        // One that ran dry and then caught up starts again at the latency of
        // the others, not at what it caught up.
        MoveCase{"from_one_that_caught_up", caughtUp(device(48000, 480, 0), 1.0, 0.15),
                 device(44100, 441, 0.003)},
        MoveCase{"to_one_that_caught_up", device(48000, 480, 0.002),
                 caughtUp(device(44100, 441, 0), 1.0, 0.15)},
        // ... over a while, at five times real time: it may have started
        // again before that ended.
        MoveCase{"from_one_that_caught_up_over_a_while",
                 caughtUp(device(48000, 256, 0), 1.0, 0.15, 1), device(44100, 441, 0.003)},
        MoveCase{"to_one_that_caught_up_over_a_while", device(48000, 480, 0.002),
                 caughtUp(device(48000, 256, 0.001), 1.0, 0.15, 1)}),
    moveCaseName);

// An input that primes and starts while the owner's loop is held up (it runs
// every 15 to 45 ms, handling what piled up meanwhile, as on a loaded
// machine) starts in step with the others.
INSTANTIATE_TEST_SUITE_P(
    StartedWhileTheLoopRanLate, StreamMixMove,
    ::testing::Values(MoveCase{"to_one_started_while_the_loop_ran_every_15_ms",
                               device(48000, 1024, 0), device(44100, 941, 0.953), 15},
                      MoveCase{"to_one_started_while_the_loop_ran_every_45_ms",
                               device(48000, 1024, 0), device(44100, 941, 0.95), 45},
                      MoveCase{"from_one_started_while_the_loop_ran_every_25_ms",
                               device(44100, 941, 0.967), device(48000, 1024, 0), 25}),
    moveCaseName);

// Not yet met: here it starts some 400 frames (9 ms) early, and a move to
// it leaves a hole of 466 frames. A loop that runs late hands over fragments
// of 21 ms that waited up to that long as though they had just come, and the
// input primes by them.
INSTANTIATE_TEST_SUITE_P(DISABLED_StartedWhileTheLoopRanLate, StreamMixMove,
                         ::testing::Values(MoveCase{"to_one_started_while_the_loop_ran_every_35_ms",
                                                    device(48000, 1024, 0),
                                                    device(44100, 941, 0.967), 35}),
                         moveCaseName);

// An input whose stream ended plays out what it holds: the tail of a long
// sound, and all of a sound shorter than its target level, which would
// otherwise wait for more that never comes; then it is drained.
TEST_F(StreamMixTest, AFinishedInputPlaysOutWhatItHolds) {
  struct Case {
    double seconds;  // of sound before its stream ends
  };
  for (const Case c : {Case{0.05}, Case{1.0}}) {
    SCOPED_TRACE(c.seconds);
    delivered.clear();
    StreamMix one(settings());
    one.start(collect, kStart);
    std::vector<Device> devices{{48000, 0, 1024, level(0.5F)}};
    devices[0].fragment = 480;
    devices[0].input = one.addInput(48000);
    run(one, devices, c.seconds);
    const std::uint64_t made = devices[0].made;
    EXPECT_FALSE(one.drained(devices[0].input));
    one.finish(devices[0].input);
    devices[0].paused = [](double) { return true; };
    run(one, devices, 1, c.seconds);
    EXPECT_TRUE(one.drained(devices[0].input));
    std::size_t heard = 0;
    for (const float s : channel0From(0)) heard += std::abs(s - 0.5F) < 0.01F ? 1U : 0U;
    // All of it, but for the resampler's edges.
    EXPECT_NEAR(static_cast<double>(heard), static_cast<double>(made), 48.0);
  }
}

}  // namespace
