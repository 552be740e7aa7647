// The stream is a clock, as a process on the fake layer: a reader that stalls
// loses nothing while the ring holds out, and past that gets silence of
// exactly the length that was dropped; the IO block never waits meanwhile.
// The fake's samples count frames, so every frame shows where it belongs.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
