// The stream is a clock, as a process on the fake layer: a reader that stalls
// loses nothing while the ring holds out, and past that gets silence of
// exactly the length that was dropped; the IO block never waits meanwhile.
// The fake's samples count frames, so every frame shows where it belongs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "coreaudio/fake/fake.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 8;  // stereo
// The ring holds 2 s at 48 kHz.
constexpr std::size_t kRingFrames = 96000;

std::uint64_t delivered(const support::ToolProcess& tool) {
  return support::logEntry(tool, "AudioDeviceStop").value("framesDelivered", std::uint64_t{0});
}

// The frames of `out` that are silent; every other frame must be the fake's
// frame of the same index.
struct Silence {
  std::size_t frames = 0;
  std::size_t first = 0;      // index of the first silent frame
  std::size_t runs = 0;       // separate stretches of silence
  std::size_t misplaced = 0;  // frames that are neither silence nor their own
};

Silence silenceIn(const std::string& out) {
  Silence silence;
  bool inRun = false;
  for (std::size_t frame = 0; frame < out.size() / kFrameBytes; ++frame) {
    float samples[2];
    std::memcpy(samples, out.data() + frame * kFrameBytes, kFrameBytes);
    const bool silent = samples[0] == 0.0F && samples[1] == 0.0F;
    if (silent) {
      if (!inRun) {
        if (silence.runs++ == 0) silence.first = frame;
      }
      ++silence.frames;
    } else if (samples[0] != coreaudio::fake::sampleValue(frame, 0) ||
               samples[1] != coreaudio::fake::sampleValue(frame, 1)) {
      ++silence.misplaced;
    }
    inRun = silent;
  }
  return silence;
}

// The device frame a non-silent frame at byte `at` of the stream carries.
std::uint64_t frameIndexAt(const std::string& out, std::size_t at) {
  float sample;
  std::memcpy(&sample, out.data() + at, sizeof sample);
  return static_cast<std::uint64_t>(sample) / 8;
}

// Reads what is left once the tool has been told to stop, and how it ended.
std::optional<support::Ended> stopAndRead(const support::ToolProcess& tool, std::string& out) {
  ::kill(tool.pid, SIGTERM);
  out += support::readToEnd(tool.out, 2s);
  return support::waitEnd(tool.pid, 1s);
}

TEST(StreamClock, StallWithinTheRingLosesNothingAndNeverHoldsUpTheIoBlock) {
  auto tool = support::startTool({{"io", {{"frames", 480}, {"periodMs", 10}}}});
  ASSERT_TRUE(support::waitInstalled(tool));
  std::this_thread::sleep_for(1500ms);  // the scenario: the reader stalls
  // It reads again: at least what was captured during the stall.
  std::string out = support::readAtLeast(tool.out, 1500 * 48 * kFrameBytes, 5s);
  const auto end = stopAndRead(tool, out);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  const std::uint64_t frames = delivered(tool);
  EXPECT_GE(frames, 1500U * 48);
  EXPECT_EQ(out.size(), frames * kFrameBytes) << "the stream lost or gained frames";
  EXPECT_TRUE(out == support::fakeStream(frames, 2)) << "frames out of place";
  const auto longest = support::logEntry(tool, "AudioDeviceStop").value("longestBlockMicros", -1);
  EXPECT_GE(longest, 0);
  EXPECT_LT(longest, 100000) << "the IO block waited on the reader";
}

TEST(StreamClock, StallPastTheRingGivesSilenceOfExactlyTheDroppedLength) {
  // Fast frames until the ring and the pipe overflow by about 10000 frames,
  // then frames in real time again.
  constexpr long kBurstCycles = (kRingFrames + 8192 + 10000) / 480;
  auto tool = support::startTool(
      {{"io", {{"frames", 480}, {"periodMs", 1}, {"cycles", kBurstCycles}, {"thenPeriodMs", 10}}}});
  ASSERT_TRUE(
      support::waitUntil([&] { return !support::logEntry(tool, "ioDone").is_null(); }, 20s));
  // Room returns: the burst with its silence, then 100 ms of frames in real
  // time.
  std::string out = support::readAtLeast(tool.out, (kBurstCycles + 10) * 480 * kFrameBytes, 5s);
  const auto end = stopAndRead(tool, out);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  const std::uint64_t frames = delivered(tool);
  EXPECT_EQ(out.size(), frames * kFrameBytes) << "the stream is no longer a clock";
  const Silence silence = silenceIn(out);
  EXPECT_EQ(silence.misplaced, 0U);
  EXPECT_EQ(silence.runs, 1U);
  EXPECT_GT(silence.frames, 0U);
  EXPECT_LE(silence.frames, kRingFrames);
  // Frames of their own after the silence: it sat where the dropped ones were.
  EXPECT_LT(silence.first + silence.frames, frames);
}

// A device whose IO pauses (as the HAL's can): the stream goes on as silence
// of the pause's length, counted from the clock, and once the cycles return
// they carry on where they belong, with no burst. Its growth between two
// moments, both taken while the reader reads all along, matches the time
// between them.
TEST(StreamClock, PausedIoIsSilenceOfItsLengthAndTheStreamStaysAClock) {
  constexpr int kPauseMs = 3000;
  auto tool = support::startTool({{"cyclesKeepTime", false},
                                  {"io", {{"frames", 480}, {"periodMs", 10}}},
                                  {"ioPauses", {{{"atCycle", 50}, {"ms", kPauseMs}}}}});
  std::string out;
  const auto readFor = [&](std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) out += support::readAtLeast(tool.out, 1, 5ms);
  };
  readFor(250ms);
  const std::size_t firstBytes = out.size();
  const auto first = std::chrono::steady_clock::now();
  readFor(4500ms);  // across the pause (0.5 s to 3.5 s of the device's time) and on
  const std::size_t lastBytes = out.size();
  const auto last = std::chrono::steady_clock::now();
  const auto end = stopAndRead(tool, out);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);

  const double wall = std::chrono::duration<double>(last - first).count();
  const double audio = static_cast<double>(lastBytes - firstBytes) / kFrameBytes / 48000.0;
  EXPECT_NEAR(audio, wall, wall * 0.01) << "audio " << audio << " s in " << wall << " s";
  ASSERT_EQ(out.size() % kFrameBytes, 0U);
  // The pause is one stretch of silence of its length. (A loaded machine can
  // wake the fake's IO thread more than two cycles late: that is a short
  // pause of its own, and its held-back cycles are left out.)
  std::size_t longest = 0;
  std::size_t longestRunEnd = 0;  // byte offset of the frame after it
  std::size_t run = 0;
  std::uint64_t previous = 0;
  bool inOrder = true;
  bool firstFrame = true;
  for (std::size_t at = 0; at < out.size(); at += kFrameBytes) {
    float samples[2];
    std::memcpy(samples, out.data() + at, kFrameBytes);
    if (samples[0] == 0.0F && samples[1] == 0.0F) {
      if (++run > longest) {
        longest = run;
        longestRunEnd = at + kFrameBytes;
      }
      continue;
    }
    run = 0;
    // Every other frame is one of the device's, in the device's order.
    const auto index = static_cast<std::uint64_t>(samples[0]) / 8;
    inOrder = inOrder && samples[1] == coreaudio::fake::sampleValue(index, 1) &&
              (firstFrame || index > previous);
    previous = index;
    firstFrame = false;
  }
  // As long as the device really paused (a loaded machine wakes it late).
  const double paused = support::logEntry(tool, "ioPaused").value("micros", 0.0) / 1e6;
  EXPECT_GE(paused, kPauseMs / 1000.0);
  EXPECT_NEAR(static_cast<double>(longest) / 48000.0, paused, paused * 0.01);
  EXPECT_TRUE(inOrder) << "device frames out of place";
  // The device's sample time jumped by the pause, and its samples count it:
  // with silence of exactly the jump, the first frame after the pause sits
  // at its own sample time (from a stream that was at its own before). A
  // loaded machine that runs the fake's IO late after its pause lets the
  // wall clock's silence run on past the jump while the clock thread ran:
  // that much later, kept as the surplus the next silence pays back, and
  // never earlier.
  const std::uint64_t resumedAt = longestRunEnd / kFrameBytes;
  const std::uint64_t resumedFrame =
      longestRunEnd < out.size() ? frameIndexAt(out, longestRunEnd) : 0;
  EXPECT_GE(resumedAt, resumedFrame);
  EXPECT_LE(resumedAt, resumedFrame + 48) << "the pause's silence ran past the jump";
}

// A device that restarts its IO after a pause counts its sample time from 0
// again: the sample time cannot say how long the pause was, so the wall
// clock's silence stands for it, and a later pause still gets silence of its
// own length. Every device frame stays where the device's time puts it.
TEST(StreamClock, SampleTimeStartingOverKeepsTheWallClocksSilence) {
  constexpr int kPauseMs = 1000;
  auto tool = support::startTool({{"cyclesKeepTime", false},
                                  {"io", {{"frames", 480}, {"periodMs", 10}}},
                                  {"ioPauses",
                                   {{{"atCycle", 30}, {"ms", kPauseMs}, {"restart", true}},
                                    {{"atCycle", 100}, {"ms", kPauseMs}}}}});
  std::string out;
  const auto pauses = [&] {
    std::size_t count = 0;
    for (const auto& entry : support::readLog(tool.logPath))
      count += entry.value("op", "") == "ioPaused";
    return count;
  };
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 15s && pauses() < 2) {
    out += support::readAtLeast(tool.out, 1, 5ms);
  }
  ASSERT_EQ(pauses(), 2U);
  // Half a second of frames after the second pause.
  out += support::readAtLeast(tool.out, out.size() + 500 * 48 * kFrameBytes, 5s);
  const auto end = stopAndRead(tool, out);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  ASSERT_EQ(out.size() % kFrameBytes, 0U);
  // The device's samples count its time, pauses included: each frame sits
  // at its own index, give or take what the wall clock measures of a pause.
  std::size_t worst = 0;
  std::uint64_t lastIndex = 0;
  for (std::size_t at = 0; at < out.size(); at += kFrameBytes) {
    float samples[2];
    std::memcpy(samples, out.data() + at, kFrameBytes);
    if (samples[0] == 0.0F && samples[1] == 0.0F) continue;
    lastIndex = frameIndexAt(out, at);
    const std::uint64_t position = at / kFrameBytes;
    worst = std::max<std::size_t>(
        worst, lastIndex > position ? lastIndex - position : position - lastIndex);
  }
  EXPECT_GT(lastIndex, 100U * 480 + 2 * kPauseMs * 48) << "no frames after the second pause";
  EXPECT_LT(worst, 50U * 48) << "frames more than 50 ms from their time";
}

// A pause across which the device's rate changes: its sample times before and
// after count different frames, so the wall clock says how long it was, even
// for a pause too short for the clock's own silence.
TEST(StreamClock, PauseAcrossARateChangeIsSilenceOfItsLength) {
  constexpr int kPauseMs = 150;
  auto tool = support::startTool({{"cyclesKeepTime", false},
                                  {"io", {{"frames", 480}, {"periodMs", 10}, {"cycles", 60}}},
                                  {"formatChanges", {{{"atCycle", 30}, {"sampleRate", 24000}}}},
                                  {"ioPauses", {{{"atCycle", 30}, {"ms", kPauseMs}}}}});
  ASSERT_TRUE(
      support::waitUntil([&] { return !support::logEntry(tool, "ioDone").is_null(); }, 10s));
  std::string out = support::readAtLeast(tool.out, 600 * 48 * kFrameBytes, 2s);
  const auto end = stopAndRead(tool, out);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t at = 0; at + kFrameBytes <= out.size(); at += kFrameBytes) {
    float samples[2];
    std::memcpy(samples, out.data() + at, kFrameBytes);
    run = samples[0] == 0.0F && samples[1] == 0.0F ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const double paused = support::logEntry(tool, "ioPaused").value("micros", 0.0) / 1e3;
  // Give or take a loaded machine's own stalls, which the fake reports, and
  // the tool's threads waking late after the pause.
  const double late = support::logEntry(tool, "ioDone").value("longestLateMicros", 0.0) / 1e3;
  EXPECT_NEAR(static_cast<double>(longest) / 48.0, paused, 30.0 + late)
      << "ms of silence for the pause";
}

// Stalls shorter than the clock's own fill, of 1.1 to 10 cycles: held back
// and then delivered at once, they come whole with no silence; never
// delivered, they are silence of exactly their length. Either way every
// device frame comes once, in order, at its own place in the stream.
TEST(StreamClock, ShortStallsKeepEveryFrameAtItsTime) {
  struct Case {
    int ms;
    bool catchUp;
  };
  for (const Case& stall : {Case{11, true}, Case{16, true}, Case{30, true}, Case{100, true},
                            Case{11, false}, Case{16, false}, Case{30, false}, Case{100, false}}) {
    SCOPED_TRACE(std::to_string(stall.ms) + (stall.catchUp ? " ms, caught up" : " ms"));
    constexpr long kCycles = 60;
    auto tool = support::startTool(
        {{"cyclesKeepTime", false},
         {"io", {{"frames", 480}, {"periodMs", 10}, {"cycles", kCycles}}},
         {"ioPauses", {{{"atCycle", 20}, {"ms", stall.ms}, {"catchUp", stall.catchUp}}}}});
    ASSERT_TRUE(
        support::waitUntil([&] { return !support::logEntry(tool, "ioDone").is_null(); }, 10s));
    std::string out = support::readAtLeast(tool.out, kCycles * 480 * kFrameBytes, 2s);
    const auto end = stopAndRead(tool, out);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (support::Ended{true, 0}));
    std::uint64_t expected = 0;
    std::size_t wrong = 0;
    std::size_t worst = 0;
    for (std::size_t at = 0; at + kFrameBytes <= out.size(); at += kFrameBytes) {
      float samples[2];
      std::memcpy(samples, out.data() + at, kFrameBytes);
      if (samples[0] == 0.0F && samples[1] == 0.0F) continue;
      const std::uint64_t index = frameIndexAt(out, at);
      wrong += samples[1] != coreaudio::fake::sampleValue(index, 1) ||
               (stall.catchUp && index != expected);
      expected = index + 1;
      const std::uint64_t position = at / kFrameBytes;
      worst = std::max<std::size_t>(worst, index > position ? index - position : position - index);
    }
    EXPECT_EQ(wrong, 0U) << "device frames dropped or out of order";
    EXPECT_GE(expected, kCycles * 480U) << "the device's frames did not all come";
    // A stall of the machine's own, beyond the script, moves the frames
    // after it by as much.
    const auto late = static_cast<std::size_t>(
        support::logEntry(tool, "ioDone").value("longestLateMicros", 0) * 48 / 1000);
    EXPECT_LE(worst, 5U * 48 + late) << "frames more than 5 ms from their time";
  }
}

// A stall the HAL makes up: no cycle for a while, then the cycles it held
// back all at once, their sample times running on. The reader is kept fed
// with silence meanwhile, and not one of the held-back frames is dropped for
// it: every device frame comes once, in order, and the silence is never
// longer than the stall.
TEST(StreamClock, HeldBackCyclesAfterAStallAreAllKept) {
  constexpr int kPauseMs = 1000;
  constexpr std::uint64_t kHeldFrom = 30 * 480;
  auto tool =
      support::startTool({{"cyclesKeepTime", false},
                          {"io", {{"frames", 480}, {"periodMs", 10}}},
                          {"ioPauses", {{{"atCycle", 30}, {"ms", kPauseMs}, {"catchUp", true}}}}});
  std::string out;
  // Silence shows while the device holds its cycles back.
  const auto start = std::chrono::steady_clock::now();
  bool fedMeanwhile = false;
  while (std::chrono::steady_clock::now() - start < 10s &&
         support::logEntry(tool, "ioPaused").is_null()) {
    out += support::readAtLeast(tool.out, 1, 5ms);
    fedMeanwhile = fedMeanwhile || out.size() / kFrameBytes > kHeldFrom;
  }
  ASSERT_FALSE(support::logEntry(tool, "ioPaused").is_null());
  EXPECT_TRUE(fedMeanwhile) << "no silence while the cycles were held back";
  // The held-back cycles and half a second more.
  out += support::readAtLeast(tool.out, out.size() + (kPauseMs + 500) * 48 * kFrameBytes, 5s);
  const auto end = stopAndRead(tool, out);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 0}));
  ASSERT_EQ(out.size() % kFrameBytes, 0U);

  std::uint64_t expectedIndex = 0;
  std::size_t silent = 0;
  std::size_t wrong = 0;
  std::uint64_t afterSilence = 0;  // the first device frame after the first silence
  for (std::size_t at = 0; at < out.size(); at += kFrameBytes) {
    float samples[2];
    std::memcpy(samples, out.data() + at, kFrameBytes);
    if (samples[0] == 0.0F && samples[1] == 0.0F) {
      ++silent;
      continue;
    }
    if (silent > 0 && afterSilence == 0) afterSilence = expectedIndex;
    if (samples[0] != coreaudio::fake::sampleValue(expectedIndex, 0) ||
        samples[1] != coreaudio::fake::sampleValue(expectedIndex, 1)) {
      ++wrong;
    }
    ++expectedIndex;
  }
  EXPECT_EQ(wrong, 0U) << "device frames dropped or out of order";
  EXPECT_GE(expectedIndex, kHeldFrom + kPauseMs * 48U) << "the held-back frames did not all come";
  const double paused = support::logEntry(tool, "ioPaused").value("micros", 0.0) / 1e6;
  EXPECT_GT(silent, 0U);
  // Give or take two cycles: the device's thread that wakes late for the
  // cycle after the stall, on a loaded machine, stalls that much longer.
  EXPECT_LE(static_cast<double>(silent), paused * 48000.0 + 2 * 480)
      << "more silence than the stall";
  // On an idle machine the stall's silence is the first: it sits before the
  // first held-back frame.
  if (afterSilence != 0) {
    EXPECT_LE(afterSilence, kHeldFrom);
  }
}

// Cycles whose buffers come without data keep their time as silence, in
// both layouts; the device's frames go on after them where they belong.
TEST(StreamClock, CyclesWithoutDataAreSilenceOfTheirLength) {
  for (const char* layout : {"interleaved", "planar"}) {
    const bool planar = std::string(layout) == "planar";
    auto tool = support::startTool(
        {{"format", {{"flags", planar ? 0x29 : 0x9}}},
         {"io", {{"frames", 4}, {"cycles", 6}, {"periodMs", 1}, {"layout", layout}}},
         {"nullDataCycles", {2, 3}}});
    std::string out = support::readAtLeast(tool.out, 6 * 4 * kFrameBytes, 5s);
    ASSERT_TRUE(support::waitInstalled(tool));
    const auto end = stopAndRead(tool, out);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (support::Ended{true, 0}));
    std::string expected = support::fakeStream(24, 2);
    expected.replace(8 * kFrameBytes, 8 * kFrameBytes, std::string(8 * kFrameBytes, '\0'));
    EXPECT_EQ(out, expected) << layout;
  }
}

}  // namespace
