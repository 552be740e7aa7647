// The cycle assembly and outage clock the Linux backends share, driven with
// made-up fragments and a made-up clock: no server, no timer.
#include "coreaudio/cycles/cycle_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace {

using namespace coreaudio;
using namespace coreaudio::cycles;

constexpr Nanoseconds kMs = kNanosecondsPerMillisecond;
constexpr Nanoseconds kStart = 1000 * kNanosecondsPerSecond;  // any monotonic origin

// What the IO block was handed, call by call.
struct Call {
  UInt32 buffers;
  UInt32 channels;
  UInt32 bytes;
  Float64 sampleTime;
  std::uint64_t hostTime;
};
std::vector<Call> calls;
std::vector<float> samples;

void recordingBlock(const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) {
  calls.push_back({input->mNumberBuffers, input->mBuffers[0].mNumberChannels,
                   input->mBuffers[0].mDataByteSize, now->mSampleTime, now->mHostTime});
  const auto* data = static_cast<const float*>(input->mBuffers[0].mData);
  samples.insert(samples.end(), data, data + input->mBuffers[0].mDataByteSize / sizeof(float));
}

// Frame n of the server's audio carries n + 1 in both channels: never 0, so
// silence where audio belongs, and audio out of order, both show.
std::vector<float> ramp(std::size_t from, std::size_t frames) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i)
    out.insert(out.end(), 2, static_cast<float>(from + i + 1));
  return out;
}

CycleClock::Settings smallCycles() {
  CycleClock::Settings settings;
  settings.rate = 48000;
  settings.channels = 2;
  settings.framesPerCycle = 480;  // 10 ms
  settings.stallAfter = 100 * kMs;
  settings.maxHeldCycles = 3;
  return settings;
}

class CycleClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    samples.clear();
    clock.start(recordingBlock, kStart);
  }
  std::size_t framesOut() const { return samples.size() / 2; }
  // Pushes `frames` of the ramp as server data at `at`.
  void pushRamp(std::size_t frames, Nanoseconds at) {
    auto data = ramp(pushed, frames);
    clock.push(data.data(), data.size() * sizeof(float), at);
    pushed += frames;
  }
  // Runs the backend's timer from `from` to `to`: each tick at the time the
  // previous one asked for.
  void runTimer(Nanoseconds from, Nanoseconds to) {
    Nanoseconds next = clock.tick(from);
    while (next != 0 && next <= to) next = clock.tick(next);
  }

  CycleClock clock{smallCycles()};
  std::size_t pushed = 0;
};

TEST(CycleLength, IsAbout1024FramesAt48kHzAndNeverShorterInTime) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t frames;
  };
  for (Case c : {Case{48000, 1024}, Case{44100, 941}, Case{96000, 2048}, Case{8000, 171},
                 Case{1, 1}, Case{0, 1}}) {
    EXPECT_EQ(framesPerCycleAt(c.rate), c.frames) << c.rate;
    if (c.rate > 0) {
      EXPECT_GE(durationOf(c.frames, c.rate), durationOf(1024, 48000)) << c.rate;
    }
  }
}

TEST(CycleLength, FrameAndTimeConversionsRoundTheSafeWay) {
  EXPECT_EQ(framesIn(kNanosecondsPerSecond, 48000), 48000u);
  EXPECT_EQ(framesIn(kNanosecondsPerSecond - 1, 48000), 47999u);
  EXPECT_EQ(durationOf(1, 48000), 20834u);  // 20833.3 ns, rounded up
  // Days of uptime do not overflow.
  EXPECT_EQ(framesIn(86400 * kNanosecondsPerSecond * 30, 384000), 86400ull * 30 * 384000);
}

TEST_F(CycleClockTest, FragmentsOfAnySizeBecomeWholeCyclesInOrder) {
  // Fragment sizes in bytes, including partial frames and partial samples.
  // The rest of the 2400 frames follows as a last fragment.
  const std::vector<std::size_t> sizes = {8, 7, 1, 3832, 3841, 5, 3840 * 2 + 2, 6, 12, 1};
  std::vector<float> all = ramp(0, 2400);
  const auto* bytes = reinterpret_cast<const unsigned char*>(all.data());
  std::size_t at = 0;
  Nanoseconds time = kStart;
  for (std::size_t size : sizes) {
    clock.push(bytes + at, size, time += kMs);
    at += size;
  }
  EXPECT_EQ(calls.size(), 4u);
  clock.push(bytes + at, all.size() * sizeof(float) - at, time += kMs);
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].buffers, 1u);
    EXPECT_EQ(calls[i].channels, 2u);
    EXPECT_EQ(calls[i].bytes, 480u * 8u);
    EXPECT_EQ(calls[i].sampleTime, static_cast<Float64>(480 * i));
  }
  EXPECT_EQ(samples, all);
  EXPECT_EQ(clock.framesFilled(), 0u);
}

TEST_F(CycleClockTest, AHoleIsSilenceOfItsLengthInItsPlace) {
  pushRamp(300, kStart + 5 * kMs);
  clock.push(nullptr, 250 * 8, kStart + 6 * kMs);
  std::vector<float> after = ramp(0, 430);
  clock.push(after.data(), after.size() * sizeof(float), kStart + 7 * kMs);
  ASSERT_EQ(framesOut(), 960u);
  std::vector<float> expected = ramp(0, 300);
  expected.resize(550 * 2, 0.0F);
  expected.insert(expected.end(), after.begin(), after.end());
  expected.resize(960 * 2);
  EXPECT_EQ(samples, expected);
}

TEST_F(CycleClockTest, DataThatComesInBurstsOrJitterIsNeverPaddedOrDropped) {
  // Late fragments (up to just under the stall limit apart) whose data
  // covers the wait, in one push or in a burst of cycles at once, and jitter
  // of up to a cycle, while the place settles and after: the server's data
  // is the clock. The very first data comes late too: the place it set rises
  // with the burst that makes it up.
  struct Late {
    Nanoseconds gap;
    std::size_t pushes;  // at once, `frames` each
    std::size_t frames;
  };
  Nanoseconds time = kStart;
  const auto lateAndJitter = [&] {
    for (Late late : {Late{40 * kMs, 4, 480}, Late{99 * kMs, 1, 99 * 48}, Late{1 * kMs, 1, 48},
                      Late{60 * kMs, 6, 480}, Late{99 * kMs, 9, 528}, Late{19 * kMs, 1, 480},
                      Late{1 * kMs, 1, 480}, Late{15 * kMs, 1, 480}, Late{5 * kMs, 1, 480}}) {
      runTimer(time, time + late.gap - 1);
      time += late.gap;
      for (std::size_t i = 0; i < late.pushes; ++i) pushRamp(late.frames, time);
    }
  };
  lateAndJitter();
  for (int i = 0; i < 150; ++i) pushRamp(480, time += 10 * kMs);
  lateAndJitter();
  runTimer(time, time + 99 * kMs);
  EXPECT_EQ(clock.framesFilled(), 0u);
  EXPECT_EQ(clock.framesDropped(), 0u);
  EXPECT_FALSE(clock.filling());
  EXPECT_EQ(framesOut(), pushed / 480 * 480);
  EXPECT_EQ(samples, ramp(0, framesOut()));
}

// The whole graph skips cycles (its driver woke too late on a loaded
// machine) and goes on with the same data: nothing of it is missing, the
// stream only stands that much further behind its place, and its time
// stamps jitter by up to a millisecond. One cycle skipped, right after the
// first (while the place settles) or once it settled, is late data: every
// frame is delivered, never put behind silence, however long the stream
// runs on a cycle behind. Two cycles skipped is a gap: silence of its
// length, once.
TEST_F(CycleClockTest, AGraphThatSkipsACycleIsLateNotAGap) {
  struct Case {
    std::size_t skipAfter;  // pushes before the skip
    std::size_t skipped;    // cycles
    std::uint64_t filled;
  };
  const Nanoseconds jitter[] = {0, 300000, 1000000, 100000, 600000, 0, 800000};
  for (Case c : {Case{1, 1, 0}, Case{150, 1, 0}, Case{1, 2, 960}, Case{150, 2, 960}}) {
    SCOPED_TRACE(testing::Message() << c.skipAfter << " " << c.skipped);
    SetUp();
    pushed = 0;
    Nanoseconds time = kStart;
    for (std::size_t i = 0; i < 400; ++i) {
      const std::size_t cycle = i + 1 + (i >= c.skipAfter ? c.skipped : 0);
      const Nanoseconds at =
          kStart + static_cast<Nanoseconds>(cycle) * 10 * kMs + jitter[i % std::size(jitter)];
      runTimer(time, at - 1);
      pushRamp(480, time = at);
    }
    EXPECT_NEAR(static_cast<double>(clock.framesFilled()), static_cast<double>(c.filled), 48.0);
    EXPECT_EQ(clock.framesDropped(), 0u);
    std::vector<float> heard;
    for (std::size_t frame = 0; frame < framesOut(); ++frame) {
      if (samples[2 * frame] != 0.0F) heard.insert(heard.end(), 2, samples[2 * frame]);
    }
    EXPECT_EQ(heard, ramp(0, heard.size() / 2));
    EXPECT_EQ(framesOut() - heard.size() / 2, clock.framesFilled());
  }
}

// A graph that skips a cycle right after the capture's first data (as one
// may as the capture joins it) leaves the data a cycle lower from then on:
// that is where the stream's place settles, so a later step of the graph's
// timeline of less than a cycle and a quarter (its first cycle at a smaller
// quantum lasting the old one's time) is late data, not a gap.
TEST_F(CycleClockTest, APlaceSettlesWhereTheDataStandsAfterASkipRightAfterTheFirst) {
  Nanoseconds time = kStart;
  for (std::size_t i = 0; i < 400; ++i) {
    const double cycle = static_cast<double>(i + 1 + (i >= 1 ? 1 : 0)) + (i >= 250 ? 0.6 : 0.0);
    const Nanoseconds at = kStart + static_cast<Nanoseconds>(cycle * 10 * kMs);
    runTimer(time, at - 1);
    pushRamp(480, time = at);
  }
  EXPECT_EQ(clock.framesFilled(), 0u);
  EXPECT_EQ(clock.framesDropped(), 0u);
  EXPECT_EQ(samples, ramp(0, framesOut()));
}

// A stream that gets no data for a while but is not out long enough for the
// timer (the server moved it to another output and left it unlinked
// meanwhile): the gap is silence of its length, made when the data that
// came back is not followed by a burst that makes it up.
TEST_F(CycleClockTest, AGapTheDataDoesNotCoverBecomesSilenceOfItsLength) {
  for (Nanoseconds gap : {25 * kMs, 50 * kMs, 95 * kMs}) {
    SCOPED_TRACE(gap / kMs);
    SetUp();
    pushed = 0;
    Nanoseconds time = kStart;
    // Steady 10 ms fragments, every 10 ms, then one gap, then steady again.
    const auto steady = [&](int count) {
      for (int i = 0; i < count; ++i) {
        runTimer(time, time + 10 * kMs - 1);
        pushRamp(480, time += 10 * kMs);
      }
    };
    steady(20);
    const std::int64_t before = static_cast<std::int64_t>(framesOut()) -
                                static_cast<std::int64_t>(framesIn(time - kStart, 48000));
    runTimer(time, time + gap - 1);
    time += gap;
    pushRamp(480, time);  // covers 10 ms of the gap
    steady(20);
    const std::int64_t after = static_cast<std::int64_t>(framesOut()) -
                               static_cast<std::int64_t>(framesIn(time - kStart, 48000));
    // The stream stands where it stood against the clock, within a cycle.
    EXPECT_LT(std::abs(after - before), 480);
    EXPECT_EQ(clock.framesFilled(), (gap - 10 * kMs) * 48 / kMs);
    EXPECT_EQ(clock.framesDropped(), 0u);
    // Every frame of the server's data, in order, with the gap's silence as
    // one run right after the first fragment that came back.
    std::vector<float> expected = ramp(0, 21 * 480);
    expected.resize(expected.size() + clock.framesFilled() * 2, 0.0F);
    std::vector<float> rest = ramp(21 * 480, 20 * 480);
    expected.insert(expected.end(), rest.begin(), rest.end());
    expected.resize(framesOut() * 2);
    EXPECT_EQ(samples, expected);
  }
}

// A graph that runs at a small quantum (a low-latency client asked for it)
// hands over a fragment every millisecond or so, sooner than a burst's
// limit: the gap is silence of its length all the same.
TEST_F(CycleClockTest, AGapAtASmallQuantumBecomesSilenceOfItsLength) {
  for (std::size_t quantum : {32u, 64u, 96u}) {
    SCOPED_TRACE(quantum);
    SetUp();
    pushed = 0;
    Nanoseconds time = kStart;
    const Nanoseconds every = durationOf(quantum, 48000);
    const auto steady = [&](Nanoseconds length) {
      for (const Nanoseconds end = time + length; time < end;) {
        runTimer(time, time + every - 1);
        pushRamp(quantum, time += every);
      }
    };
    const auto lead = [&] {
      return static_cast<std::int64_t>(pushed + clock.framesFilled() - clock.framesDropped()) -
             static_cast<std::int64_t>(framesIn(time - kStart, 48000));
    };
    steady(1500 * kMs);
    const std::int64_t before = lead();
    runTimer(time, time + 60 * kMs - 1);
    time += 60 * kMs;
    steady(500 * kMs);
    EXPECT_LT(std::abs(lead() - before), 480);
    EXPECT_GE(clock.framesFilled(), 60 * 48 - 480u);
    EXPECT_EQ(clock.framesDropped(), 0u);
  }
}

// A device whose clock runs a little fast or slow against the monotonic
// clock (0.1%, with jitter of a few ms) is followed, never corrected: over a
// minute its lead drifts by far more than a cycle, and nothing is made up
// or dropped.
TEST_F(CycleClockTest, ADeviceClockALittleFastOrSlowIsFollowed) {
  for (Nanoseconds period : {9990 * kMs / 1000, 10010 * kMs / 1000}) {
    SCOPED_TRACE(period);
    SetUp();
    pushed = 0;
    Nanoseconds time = kStart;
    constexpr int kPushes = 6000;
    for (int i = 0; i < kPushes; ++i) {
      Nanoseconds jitter = static_cast<Nanoseconds>(i % 3) * 3 * kMs;
      runTimer(time, kStart + period * static_cast<Nanoseconds>(i + 1) + jitter - 1);
      time = kStart + period * static_cast<Nanoseconds>(i + 1) + jitter;
      pushRamp(480, time);
    }
    EXPECT_EQ(clock.framesFilled(), 0u);
    EXPECT_EQ(clock.framesDropped(), 0u);
    EXPECT_EQ(samples, ramp(0, kPushes * 480));
  }
}

// The graph regroups under another driver (the default output switched, an
// application moved, a player came or went on another output), whose cycles
// run at another phase: its first cycle comes early, by up to a whole cycle,
// and the server's timeline steps ahead and stays there. At times a regroup
// skips the stream for a few cycles, or hands over its first two cycles at once.
// Forty regroups, one every half a second: the steps are paid back, and the
// stream stays within a cycle of its place, which moves by no more than the
// drift followed; every frame out is the server's, in order, or silence.
TEST_F(CycleClockTest, CyclesThatComeEarlyAfterARegroupArePaidBack) {
  std::mt19937 random(22);
  std::uniform_int_distribution<Nanoseconds> phaseOf(0, 10 * kMs - 1);
  const Nanoseconds delays[] = {200000, 1500000, 400000, 3000000};  // the loop's own
  Nanoseconds cycleAt = kStart;                                     // the driver's last cycle
  Nanoseconds pushedAt = kStart;
  const auto push = [&](Nanoseconds at) {
    pushRamp(480, at);
    pushedAt = at;
  };
  const auto leadNow = [&] {
    return static_cast<std::int64_t>(pushed + clock.framesFilled() - clock.framesDropped()) -
           static_cast<std::int64_t>(framesIn(pushedAt - kStart, 48000));
  };
  std::int64_t placeBefore = 0;
  std::int64_t leadBefore = 0;
  for (int regroup = 0; regroup <= 40; ++regroup) {
    std::size_t cycles = 50;
    if (regroup > 0) {
      // The new driver's first cycle after the old one's last.
      const Nanoseconds phase = phaseOf(random);
      cycleAt = kStart + phase + ((cycleAt - kStart - phase) / (10 * kMs) + 1) * (10 * kMs);
      if (regroup % 7 == 0) cycleAt += 30 * kMs;  // three cycles skipped
      if (regroup % 5 == 0) {
        push(cycleAt + 10 * kMs + delays[0]);  // late, at once with the next
        cycleAt += 10 * kMs;
        --cycles;
      }
    }
    for (std::size_t i = 0; i < cycles; ++i) {
      push(cycleAt + delays[i % std::size(delays)]);
      if (i + 1 < cycles) cycleAt += 10 * kMs;
    }
    if (regroup == 2) {
      // Settled: where the stream and its place stand before the rest.
      placeBefore = clock.place();
      leadBefore = leadNow();
    }
  }
  const std::int64_t lead = leadNow();
  // About 19 s: the place follows at most 0.2% of it.
  EXPECT_LE(std::abs(clock.place() - placeBefore), 19 * 96);
  EXPECT_LE(lead, clock.place() + 480);
  EXPECT_GE(lead, clock.place() - 480 - 3 * 48);
  EXPECT_LE(lead - leadBefore, 19 * 96 + 480 + 3 * 48) << "the stream ran ahead";
  EXPECT_GT(clock.framesDropped(), 0u);
  EXPECT_GT(clock.framesFilled(), 0u);
  EXPECT_FALSE(clock.filling());
  float last = 0.0F;
  std::size_t silent = 0;
  for (std::size_t frame = 0; frame < framesOut(); ++frame) {
    const float value = samples[2 * frame];
    ASSERT_EQ(value, samples[2 * frame + 1]) << frame;
    if (value == 0.0F) {
      ++silent;
      continue;
    }
    ASSERT_GT(value, last) << "frame " << frame << " is no frame of the server's, in order";
    last = value;
  }
  EXPECT_EQ(silent, clock.framesFilled());
}

// Regroups that never stop: one every 1.1 s for ten minutes, each bringing
// the new driver's cycles 6.25 ms early. Each is a step, not drift: the place
// stays where it settled, and the stream within a cycle of it.
TEST_F(CycleClockTest, RegroupsThatNeverStopLeaveThePlaceWhereItWas) {
  Nanoseconds cycleAt = kStart;
  std::int64_t placeBefore = 0;
  constexpr int kCycles = 60000;
  for (int i = 1; i <= kCycles; ++i) {
    cycleAt += 10 * kMs;
    if (i % 110 == 0) cycleAt -= 6250 * kMs / 1000;
    pushRamp(480, cycleAt);
    if (i == 300) placeBefore = clock.place();
    // Only the counts matter here: ten minutes of samples would not fit.
    if (samples.size() > (1u << 20)) samples.clear(), calls.clear();
  }
  const auto lead =
      static_cast<std::int64_t>(pushed + clock.framesFilled() - clock.framesDropped()) -
      static_cast<std::int64_t>(framesIn(cycleAt - kStart, 48000));
  EXPECT_LE(std::abs(clock.place() - placeBefore), 96) << "the place crept";
  EXPECT_LE(lead, clock.place() + 480);
  EXPECT_GE(lead, clock.place() - 480);
  EXPECT_EQ(clock.framesFilled(), 0u);
}

TEST_F(CycleClockTest, AnOutageIsFilledAtTheAnnouncedRateUntilDataReturns) {
  pushRamp(720, kStart + 20 * kMs);  // a cycle and a half
  const Nanoseconds lastData = kStart + 20 * kMs;
  // Before the stall limit nothing is made up, and the timer is asked for
  // at the limit.
  EXPECT_EQ(clock.tick(lastData + 50 * kMs), lastData + 100 * kMs);
  EXPECT_EQ(framesOut(), 480u);
  EXPECT_FALSE(clock.filling());
  // Two seconds of outage, the timer run each time it asked to be.
  std::vector<Nanoseconds> ticks;
  Nanoseconds next = clock.tick(lastData + 100 * kMs);
  EXPECT_TRUE(clock.filling());
  while (next <= lastData + 2000 * kMs) {
    ticks.push_back(next);
    next = clock.tick(next);
  }
  clock.tick(lastData + 2000 * kMs);
  // Silence from the last data on, to the frame, at 48 frames a millisecond.
  EXPECT_EQ(clock.framesFilled(), 2000u * 48u);
  EXPECT_EQ(framesOut(), (720 + 2000 * 48) / 480 * 480);
  std::vector<float> expected = ramp(0, 720);
  expected.resize(framesOut() * 2, 0.0F);
  EXPECT_EQ(samples, expected);
  // Filling, the timer runs once per cycle (10 ms), not faster.
  ASSERT_GT(ticks.size(), 150u);
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(ticks[i] - ticks[i - 1]), 10.0 * kMs, 1.0) << i;
  }

  // Data returns: it follows the silence made up to its arrival, and the
  // clock stops filling.
  const Nanoseconds back = lastData + 2005 * kMs;
  clock.tick(back);
  const std::size_t silence = clock.framesFilled();
  EXPECT_EQ(silence, 2005u * 48u);
  pushed = 0;
  pushRamp(480, back);  // at the server's pace: nothing of it runs ahead
  pushRamp(480, back + 10 * kMs);
  EXPECT_FALSE(clock.filling());
  EXPECT_EQ(clock.tick(back + 60 * kMs), back + 110 * kMs);
  EXPECT_EQ(clock.framesFilled(), silence);
  EXPECT_EQ(clock.framesDropped(), 0u);
  ASSERT_EQ(framesOut(), 720 + silence + 960);  // whole cycles: 204 of them
  std::vector<float> resumed(samples.end() - 960 * 2, samples.end());
  EXPECT_EQ(resumed, ramp(0, 960));
}

TEST_F(CycleClockTest, AnOutageTheBackendKnowsOfIsFilledAtOnceFromTheLastData) {
  pushRamp(480, kStart);
  // The connection failed 30 ms after the last data: no waiting for the
  // stall limit, and the 30 ms already owed are made up.
  Nanoseconds next = clock.beginOutage(kStart + 30 * kMs);
  EXPECT_TRUE(clock.filling());
  EXPECT_EQ(clock.framesFilled(), 30u * 48u);
  EXPECT_EQ(next, kStart + 40 * kMs);  // the end of the next silent cycle
  EXPECT_EQ(framesOut(), 480u * 4);
}

// An outage that begins inside a frame: the frame is completed with silence,
// and when the same stream resumes, the rest of that frame is dropped, so
// every later frame is whole and in its place. A new stream starts on a frame
// of its own. Cuts into an 8-byte frame, inside a sample and between them.
TEST(CycleClockCut, AnOutageInsideAFrameKeepsEveryLaterFrameWhole) {
  for (const bool sameStream : {true, false}) {
    for (const std::size_t cut : {1U, 3U, 4U, 7U}) {
      calls.clear();
      samples.clear();
      CycleClock clock{smallCycles()};
      clock.start(recordingBlock, kStart);
      // Ten whole frames and the first `cut` bytes of frame 10.
      const std::vector<float> before = ramp(0, 11);
      clock.push(before.data(), 10 * 8 + cut, kStart);
      // The stall: the timer fills 100 ms past its limit.
      Nanoseconds next = clock.tick(kStart + 100 * kMs);
      while (next != 0 && next <= kStart + 200 * kMs) next = clock.tick(next);
      ASSERT_TRUE(clock.filling());
      const std::uint64_t filled = clock.framesFilled();
      // Data returns: the same stream goes on with the rest of frame 10, or a
      // new one begins with a frame of its own.
      std::vector<unsigned char> expected(10 * 8 + cut);
      std::memcpy(expected.data(), before.data(), expected.size());
      expected.resize((11 + filled) * 8, 0);
      // At the server's pace, 5 ms at a time: nothing of it runs ahead.
      const auto pushPaced = [&](const unsigned char* bytes, std::size_t size) {
        Nanoseconds at = kStart + 200 * kMs;
        for (std::size_t done = 0; done < size; done += 240 * 8, at += 5 * kMs) {
          clock.push(bytes + done, std::min<std::size_t>(240 * 8, size - done), at);
        }
      };
      std::vector<float> after;
      if (sameStream) {
        after = ramp(10, 1 + 960);
        pushPaced(reinterpret_cast<const unsigned char*>(after.data()) + cut,
                  after.size() * sizeof(float) - cut);
        after.erase(after.begin(), after.begin() + 2);  // frame 10 is not repeated
      } else {
        clock.newStream();
        after = ramp(11, 960);
        pushPaced(reinterpret_cast<const unsigned char*>(after.data()),
                  after.size() * sizeof(float));
      }
      const auto* tail = reinterpret_cast<const unsigned char*>(after.data());
      expected.insert(expected.end(), tail, tail + after.size() * sizeof(float));
      const auto* out = reinterpret_cast<const unsigned char*>(samples.data());
      const std::vector<unsigned char> got(out, out + samples.size() * sizeof(float));
      ASSERT_GE(got.size(), (11 + filled + 480) * 8) << cut;
      expected.resize(got.size());
      EXPECT_EQ(got, expected) << "cut " << cut << (sameStream ? ", same stream" : ", new stream");
      EXPECT_EQ(clock.framesDropped(), 0U);
    }
  }
}

TEST_F(CycleClockTest, ATimerThatRunsLateCatchesUpWithoutLosingFrames) {
  // A loaded machine: the timer comes once after 3 s of outage.
  clock.tick(kStart + 3000 * kMs);
  EXPECT_EQ(framesOut(), 3000u * 48u / 480u * 480u);
  EXPECT_EQ(clock.framesFilled(), 3000u * 48u);
}

TEST_F(CycleClockTest, NoDataAtAllAfterStartIsAnOutageFromTheStart) {
  runTimer(kStart, kStart + 1000 * kMs);
  EXPECT_GE(framesOut(), 48000u - 480u);
  EXPECT_LE(framesOut(), 48000u);
  EXPECT_EQ(clock.starvedFor(kStart + 1000 * kMs), 1000 * kMs);
}

// Data that comes after its time was filled with silence: a server that was
// only late, or a daemon that catches up the cycles it missed while stopped.
TEST_F(CycleClockTest, DataThatComesAfterItsTimeWasFilledIsDroppedUntilTheStreamIsBackInLine) {
  struct Case {
    const char* name;
    std::size_t steadyBefore;  // 10 ms pushes of a cycle before the outage
    Nanoseconds outage;
    std::size_t burst;       // frames that come at once when data returns
    std::size_t burstBytes;  // in pushes of this many bytes
    std::size_t holeFrom;    // a hole of holeFrames in the burst from here
    std::size_t holeFrames;
  };
  const Case cases[] = {
      {"a late server's backlog in one push", 1, 300 * kMs, 300 * 48, 300 * 48 * 8, 0, 0},
      {"a daemon catching up its missed cycles", 20, 2000 * kMs, 1400 * 48, 480 * 8, 0, 0},
      {"a burst shorter than the outage", 20, 2000 * kMs, 300 * 48, 480 * 8, 0, 0},
      // The hole begins in what is kept and ends in what is dropped.
      {"a burst with a hole, in odd fragments", 20, 1000 * kMs, 800 * 48, 1001, 400, 100 * 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pushed = 0;
    std::vector<float> sent;  // the server's stream, holes as silence
    Nanoseconds time = kStart;
    auto send = [&](std::size_t frames) {
      std::vector<float> data = ramp(pushed, frames);
      sent.insert(sent.end(), data.begin(), data.end());
      pushed += frames;
    };
    auto steady = [&](std::size_t pushes) {
      for (std::size_t i = 0; i < pushes; ++i) {
        runTimer(time, time + 10 * kMs - 1);
        time += 10 * kMs;
        send(480);
        clock.push(sent.data() + sent.size() - 480 * 2, 480 * 8, time);
      }
    };
    // Where the stream stands against the clock: whole frames taken in
    // (delivered or gathered) less those due since start.
    auto lead = [&](Nanoseconds at) {
      std::size_t taken = sent.size() / 2 + clock.framesFilled() - clock.framesDropped();
      return static_cast<std::int64_t>(taken) -
             static_cast<std::int64_t>(framesIn(at - kStart, 48000));
    };

    steady(c.steadyBefore);
    const std::int64_t before = lead(time);
    const std::size_t sentBefore = sent.size() / 2;
    runTimer(time, time + c.outage);
    time += c.outage;
    const std::uint64_t filled = clock.framesFilled();
    ASSERT_EQ(filled, c.outage / kMs * 48);

    // The burst, 1 ms after the outage's last silent cycle.
    time += kMs;
    std::size_t burstStart = sent.size();
    send(c.burst);
    if (c.holeFrames > 0) {
      std::fill(
          sent.begin() + static_cast<std::ptrdiff_t>(burstStart + c.holeFrom * 2),
          sent.begin() + static_cast<std::ptrdiff_t>(burstStart + (c.holeFrom + c.holeFrames) * 2),
          0.0F);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(sent.data() + burstStart);
    const std::size_t holeBegin = c.holeFrom * 8;
    const std::size_t holeEnd = holeBegin + c.holeFrames * 8;
    for (std::size_t at = 0; at < c.burst * 8;) {
      std::size_t size = std::min(c.burstBytes, c.burst * 8 - at);
      if (at < holeBegin) size = std::min(size, holeBegin - at);
      bool hole = at >= holeBegin && at < holeEnd;
      if (hole) size = std::min(size, holeEnd - at);
      clock.push(hole ? nullptr : bytes + at, size, time);
      at += size;
    }
    steady(30);

    // Back in line: within a cycle of where it stood before the outage, and
    // never cut below it; what was dropped was owed.
    const std::int64_t after = lead(time);
    EXPECT_LE(after - before, 480);
    EXPECT_GE(after - before, 0);
    EXPECT_GT(clock.framesDropped(), 0u);
    EXPECT_LE(clock.framesDropped(), filled);
    EXPECT_LE(clock.framesDropped(), c.burst);
    EXPECT_EQ(framesOut(), (sent.size() / 2 + filled - clock.framesDropped()) / 480 * 480);
    // Before the outage the server's data, then the silence, then what came
    // back: the server's data in order, less whole frames.
    ASSERT_GE(framesOut(), sentBefore + filled);
    EXPECT_TRUE(std::equal(samples.begin(),
                           samples.begin() + static_cast<std::ptrdiff_t>(sentBefore * 2),
                           sent.begin()));
    EXPECT_TRUE(
        std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(sentBefore * 2),
                    samples.begin() + static_cast<std::ptrdiff_t>((sentBefore + filled) * 2),
                    [](float f) { return f == 0.0F; }));
    std::size_t from = sentBefore;
    for (std::size_t frame = sentBefore + filled; frame < framesOut(); ++frame) {
      while (from < sent.size() / 2 && (sent[from * 2] != samples[frame * 2] ||
                                        sent[from * 2 + 1] != samples[frame * 2 + 1])) {
        ++from;
      }
      ASSERT_LT(from, sent.size() / 2)
          << "frame " << frame << " is no frame of the server's, in order";
      ++from;
    }
    if (c.holeFrames > 0) {
      EXPECT_EQ(samples[(sentBefore + filled + 400) * 2], 0.0F);  // the hole, in its place
      EXPECT_NE(samples[(sentBefore + filled + 399) * 2], 0.0F);
    }
    // What came after the burst, at the server's pace, came whole.
    const std::size_t total = sent.size() / 2;
    const std::size_t pending = total + filled - clock.framesDropped() - framesOut();
    const std::size_t tail = 30 * 480 - pending;
    EXPECT_TRUE(
        std::equal(samples.end() - static_cast<std::ptrdiff_t>(tail * 2), samples.end(),
                   sent.begin() + static_cast<std::ptrdiff_t>((total - pending - tail) * 2)));

    // Long after, a burst that runs ahead of the place is dropped just the
    // same, down to a cycle ahead: the stream keeps its place.
    steady(300);
    const std::int64_t settled = lead(time);
    const std::uint64_t dropped = clock.framesDropped();
    send(480 * 5);
    clock.push(sent.data() + sent.size() - 480 * 5 * 2, 480 * 5 * 8, time);
    EXPECT_EQ(lead(time), clock.place() + 480);
    EXPECT_EQ(static_cast<std::int64_t>(clock.framesDropped() - dropped),
              settled + 480 * 5 - lead(time));
  }
}

TEST_F(CycleClockTest, TimeTheReaderHeldTheBlockIsNoOutage) {
  pushRamp(480, kStart);  // its IO block call returned two seconds later
  clock.markDataCurrent(kStart + 2000 * kMs);
  runTimer(kStart + 2000 * kMs, kStart + 2099 * kMs);
  EXPECT_EQ(clock.framesFilled(), 0u);
  // The audio that waited in the server's buffer follows, and only it.
  pushRamp(2000 * 48, kStart + 2100 * kMs);
  EXPECT_EQ(framesOut(), 480u + 2000 * 48);
  EXPECT_EQ(samples, ramp(0, framesOut()));
  // Once filling, only data ends it.
  runTimer(kStart + 2100 * kMs, kStart + 2700 * kMs);
  std::uint64_t filled = clock.framesFilled();
  EXPECT_GT(filled, 0u);
  clock.markDataCurrent(kStart + 2700 * kMs);
  EXPECT_TRUE(clock.filling());
}

TEST_F(CycleClockTest, StopEndsEveryCallAtOnce) {
  pushRamp(479, kStart);
  clock.stop();
  pushRamp(480, kStart + kMs);
  EXPECT_EQ(clock.tick(kStart + 5000 * kMs), 0u);
  EXPECT_TRUE(calls.empty());
  // A new start is a new timeline: sample time from 0, nothing carried over.
  clock.start(recordingBlock, kStart + 6000 * kMs);
  pushed = 0;
  pushRamp(480, kStart + 6001 * kMs);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sampleTime, 0.0);
  EXPECT_EQ(samples, ramp(0, 480));
}

// ---- held cycles --------------------------------------------------------------

enum class Verdict { release, silence };

TEST_F(CycleClockTest, HeldDataIsDeliveredOnlyOnTheVerdict) {
  for (Verdict verdict : {Verdict::release, Verdict::silence}) {
    SCOPED_TRACE(verdict == Verdict::release ? "release" : "silence");
    SetUp();
    pushed = 0;
    pushRamp(200, kStart);  // trusted, gathered before the hold
    clock.hold();
    pushRamp(480 * 2 + 100, kStart + kMs);  // completes 2 cycles, 100 frames after
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(clock.heldCycles(), 2u);
    if (verdict == Verdict::release) {
      clock.releaseHeld();
    } else {
      clock.silenceHeld();
    }
    EXPECT_FALSE(clock.holding());
    pushRamp(480 - 300, kStart + 2 * kMs);  // completes the third cycle
    ASSERT_EQ(calls.size(), 3u);
    std::vector<float> expected = ramp(0, 1440);
    if (verdict == Verdict::silence) {
      // Everything from the source in doubt is silence of its length; what
      // came before and after the verdict is not.
      std::fill(expected.begin() + 200 * 2, expected.begin() + 1260 * 2, 0.0F);
    }
    EXPECT_EQ(samples, expected);
    EXPECT_EQ(calls[2].sampleTime, 960.0);
  }
}

TEST_F(CycleClockTest, HeldTooLongTheOldestCyclesGoOutAsSilence) {
  clock.hold();
  pushRamp(480 * 5, kStart);  // two more than the three that may be held
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(samples, std::vector<float>(480 * 2 * 2, 0.0F));
  EXPECT_EQ(clock.heldCycles(), 3u);
  clock.releaseHeld();
  ASSERT_EQ(calls.size(), 5u);
  std::vector<float> expected(480 * 2 * 2, 0.0F);
  std::vector<float> rest = ramp(960, 480 * 3);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(samples, expected);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].sampleTime, static_cast<Float64>(480 * i));
  }
}

// Data that comes back after a gap it does not cover, and ends inside a
// frame; the push after it is too short to finish that frame. The gap's
// silence goes in whole frames: every frame out is a whole frame of the
// server's data, in order, or silence, but for the one frame the silence
// completes (as an outage's does); no byte of that frame comes after it.
TEST(CycleClockCut, AGapOwedWhileAFrameIsUnfinishedKeepsEveryFrameWhole) {
  struct Case {
    std::size_t cut;    // bytes of the unfinished frame the first push ends with
    std::size_t piece;  // bytes the next push carries: too few to finish it
  };
  for (const Case c : {Case{1, 2}, Case{3, 1}, Case{4, 3}, Case{5, 2}, Case{6, 1}}) {
    SCOPED_TRACE(testing::Message() << "cut " << c.cut << ", piece " << c.piece);
    calls.clear();
    samples.clear();
    CycleClock clock{smallCycles()};
    clock.start(recordingBlock, kStart);
    const std::vector<float> all = ramp(0, 30 * 480 + 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(all.data());
    const std::size_t total = all.size() * sizeof(float);
    std::size_t done = 0;
    const auto push = [&](std::size_t size, Nanoseconds at) {
      size = std::min(size, total - done);
      clock.push(bytes + done, size, at);
      done += size;
    };
    Nanoseconds time = kStart;
    for (int i = 0; i < 10; ++i) push(480 * 8, time += 10 * kMs);
    // 50 ms without data, then a fragment that ends `cut` bytes into a frame.
    time += 50 * kMs;
    push(480 * 8 + c.cut, time);
    push(c.piece, time += 10 * kMs);
    while (done < total) push(480 * 8, time += 10 * kMs);
    ASSERT_GT(clock.framesFilled(), 0U);
    ASSERT_EQ(clock.framesDropped(), 0U);
    // Frame by frame: silence, the next frame of the ramp, or the one frame
    // the silence completed.
    float expected = 1.0F;
    std::size_t silent = 0;
    std::size_t torn = 0;
    for (std::size_t frame = 0; frame + 1 < samples.size() / 2; ++frame) {
      const float left = samples[2 * frame];
      const float right = samples[2 * frame + 1];
      if (left == 0.0F && right == 0.0F) {
        ++silent;
      } else if (left != right) {
        ++torn;
      } else {
        // Only the completed frame may be missing from the ramp.
        ASSERT_TRUE(left == expected || left == expected + 1.0F) << "frame " << frame;
        expected = left + 1.0F;
      }
    }
    EXPECT_LE(torn, 1U);
    EXPECT_GE(silent, clock.framesFilled());
  }
}

// ---- the reserve: cycles that come early, kept and played out -------------

// A clock with a reserve of three cycles, and a sound like speech: 1.5 s of
// the ramp (frame n of the sound carries n + 1: loud, and telling which
// frame it is), then 0.5 s of quiet, again and again. The quiet is silence,
// noise at -75 dBFS, or holes.
enum class Quiet { silence, noise, holes };

class ReserveTest : public ::testing::Test {
 public:
  static CycleClock::Settings withReserve() {
    CycleClock::Settings settings = smallCycles();
    settings.reserveCycles = 3;
    return settings;
  }
  void SetUp() override {
    calls.clear();
    samples.clear();
    clock.start(recordingBlock, kStart);
    pushed = 0;
  }
  static bool loudAt(std::size_t frame, bool speech) { return !speech || frame % 96000 < 72000; }
  // `frames` of the sound pushed at `at`, in pieces of `piece` bytes (0:
  // whole); `speech`: with its quiet, else loud throughout.
  void push(std::size_t frames, Nanoseconds at, bool speech = true, Quiet quiet = Quiet::silence,
            std::size_t piece = 0) {
    std::vector<float> data;
    bool hole = false;
    for (std::size_t i = 0; i < frames; ++i) {
      const std::size_t frame = pushed + i;
      float value = static_cast<float>(frame + 1);
      if (!loudAt(frame, speech)) {
        value = quiet == Quiet::noise ? (frame % 2 == 0 ? 0.00018F : -0.00018F) : 0.0F;
        hole = quiet == Quiet::holes;
      }
      data.insert(data.end(), 2, value);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t total = data.size() * sizeof(float);
    if (piece == 0) piece = total;
    // A push of holes is all holes: the sound's stretches start on a cycle.
    for (std::size_t done = 0; done < total; done += piece)
      clock.push(hole ? nullptr : bytes + done, std::min(piece, total - done), at);
    pushed += frames;
  }
  // The loud frames out, in order: each one once, none missing, from
  // frame `from` of the sound on; and how many quiet frames came out.
  struct Heard {
    bool whole = true;
    std::size_t quiet = 0;
    std::size_t loud = 0;
    std::size_t torn = 0;
  };
  Heard heard(std::size_t from, bool speech) const {
    Heard result;
    std::size_t next = from;
    while (!loudAt(next, speech)) ++next;
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
      const float value = samples[2 * frame];
      if (value != samples[2 * frame + 1]) ++result.torn;
      if (std::fabs(value) < 0.5F) {
        ++result.quiet;
        continue;
      }
      const auto of = static_cast<std::size_t>(value) - 1;
      if (of < from) continue;
      if (of != next) result.whole = false;
      ++result.loud;
      next = of + 1;
      while (!loudAt(next, speech)) ++next;
    }
    return result;
  }

  CycleClock clock{withReserve()};
  std::size_t pushed = 0;
};

// A regroup as a PipeWire graph does one when an application moves to
// another output: the old driver's last cycle at `last`, the capture's cycle
// run twice half a cycle later, then the new driver's cycles from a cycle
// and a half later: a cycle and a half more data than time. Returns the
// time of the new driver's first cycle.
Nanoseconds regroup(ReserveTest& test, Nanoseconds last, bool speech = true,
                    Quiet quiet = Quiet::silence, std::size_t piece = 0) {
  test.push(480, last + 5 * kMs, speech, quiet, piece);
  test.push(480, last + 5 * kMs + 300000, speech, quiet, piece);
  return last + 15 * kMs;
}

TEST_F(ReserveTest, EarlyCyclesAreKeptWholeAndPlayOutInTheQuietThatFollows) {
  struct Case {
    Quiet quiet;
    std::size_t piece;
  };
  // Pieces of whole frames and of frames cut in two; a frame cut in pieces
  // of its own is never looked at, nor left out.
  for (const Case c : {Case{Quiet::silence, 0}, Case{Quiet::noise, 0}, Case{Quiet::holes, 0},
                       Case{Quiet::silence, 4095}, Case{Quiet::noise, 4095}}) {
    SCOPED_TRACE(testing::Message()
                 << "quiet " << static_cast<int>(c.quiet) << ", pieces of " << c.piece << " bytes");
    SetUp();
    Nanoseconds cycleAt = kStart;
    std::int64_t settledLead = 0;
    std::int64_t most = 0;
    // Ten regroups, 1.7 s apart: in the sound's loud stretches and in its
    // quiet ones alike.
    for (int moved = 0; moved <= 10; ++moved) {
      if (moved > 0) cycleAt = regroup(*this, cycleAt - 10 * kMs, true, c.quiet, c.piece);
      for (int i = 0; i < 170; ++i, cycleAt += 10 * kMs) {
        push(480, cycleAt, true, c.quiet, c.piece);
        most = std::max(most, clock.leadAt(cycleAt) - settledLead);
      }
      if (moved == 0) settledLead = clock.leadAt(cycleAt - 10 * kMs);
    }
    // Played out in the last quiet.
    for (int i = 0; i < 200; ++i, cycleAt += 10 * kMs) push(480, cycleAt, true, c.quiet, c.piece);
    const Heard found = heard(0, true);
    EXPECT_TRUE(found.whole) << "a loud frame was cut, or came twice";
    EXPECT_EQ(found.torn, 0u);
    EXPECT_EQ(clock.framesDropped(), 0u);
    EXPECT_EQ(clock.framesFilled(), 0u);
    EXPECT_GE(most, 600) << "the early cycles were not kept";
    EXPECT_GT(clock.framesPlayedOut(), 10u * 600);
    // Back within a quarter of a cycle of where it settled.
    EXPECT_LE(clock.leadAt(cycleAt - 10 * kMs) - settledLead, 120 + 48);
    EXPECT_GE(clock.leadAt(cycleAt - 10 * kMs) - settledLead, -48);
  }
}

TEST_F(ReserveTest, SoundWithoutQuietStaysWithinTheReserveAndLosesNothingElse) {
  struct Case {
    bool speech;   // quiet stretches, else none
    int regroups;  // 0.3 s apart
  };
  for (const Case c : {Case{false, 40}, Case{false, 2}, Case{true, 40}}) {
    SCOPED_TRACE(testing::Message() << (c.speech ? "speech, " : "loud, ") << c.regroups);
    SetUp();
    Nanoseconds cycleAt = kStart;
    for (int i = 0; i < 200; ++i, cycleAt += 10 * kMs) push(480, cycleAt, c.speech);
    const std::int64_t settledLead = clock.leadAt(cycleAt - 10 * kMs);
    std::int64_t most = 0;
    for (int moved = 0; moved < c.regroups; ++moved) {
      cycleAt = regroup(*this, cycleAt - 10 * kMs, c.speech);
      for (int i = 0; i < 30; ++i, cycleAt += 10 * kMs) {
        push(480, cycleAt, c.speech);
        most = std::max(most, clock.leadAt(cycleAt) - settledLead);
      }
    }
    // Each regroup brings 720 frames no time was there for: the stream
    // keeps its reserve and the cycle ahead, and drops the rest as they
    // come. Loud sound never plays out.
    EXPECT_LE(most, 4 * 480);
    const std::uint64_t surplus = static_cast<std::uint64_t>(c.regroups) * 720;
    if (!c.speech) {
      EXPECT_EQ(clock.framesPlayedOut(), 0u);
      EXPECT_NEAR(static_cast<double>(clock.framesDropped()),
                  surplus > 4 * 480 ? static_cast<double>(surplus - 4 * 480) : 0.0, 48.0);
    }
    EXPECT_LE(clock.framesDropped() + clock.framesPlayedOut(), surplus);
    // Nothing played twice, in order, whatever was cut.
    float last = 0.0F;
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
      const float value = samples[2 * frame];
      if (value == 0.0F) continue;
      ASSERT_GT(value, last) << frame;
      last = value;
    }
  }
}

TEST_F(ReserveTest, ShortQuietAndAnOutageAreNeverPlayedOut) {
  Nanoseconds cycleAt = kStart;
  for (int i = 0; i < 200; ++i, cycleAt += 10 * kMs) push(480, cycleAt, false);
  cycleAt = regroup(*this, cycleAt - 10 * kMs, false);
  push(480, cycleAt, false);
  const std::int64_t before = clock.leadAt(cycleAt);
  cycleAt += 10 * kMs;
  // Quiet of 90 frames in each cycle (a loud sound's pauses), then an
  // outage of half a second: neither is left out.
  for (int i = 0; i < 100; ++i, cycleAt += 10 * kMs) {
    std::vector<float> data(960, 0.5F);
    std::fill(data.begin() + 200, data.begin() + 200 + 180, 0.0F);
    clock.push(data.data(), data.size() * sizeof(float), cycleAt);
  }
  EXPECT_EQ(clock.framesPlayedOut(), 0u);
  EXPECT_NEAR(static_cast<double>(clock.leadAt(cycleAt - 10 * kMs)), static_cast<double>(before),
              48.0);
  const Nanoseconds lastData = cycleAt - 10 * kMs;
  Nanoseconds next = clock.tick(lastData);
  while (next != 0 && next <= lastData + 500 * kMs) next = clock.tick(next);
  EXPECT_TRUE(clock.filling());
  EXPECT_EQ(clock.framesPlayedOut(), 0u);
  EXPECT_NEAR(static_cast<double>(clock.framesFilled()),
              static_cast<double>(framesIn(next - lastData, 48000)), 480 + 48);
}

}  // namespace
