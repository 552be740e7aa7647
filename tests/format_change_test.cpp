// A change of the delivered format mid-capture, or an aggregate device that
// delivers another rate than the tap's from the start, as a process on the
// fake layer: the stream keeps the announced format and time; a format that
// cannot be converted ends the capture like a lost device.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "coreaudio/types.h"
#include "support/process.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kFormatLine = "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":2}\n";
constexpr double kRate = 48000.0;
constexpr double kTone = 440.0;
constexpr double kAmplitude = 0.5;

// Reads the stream until the fake has delivered all its scripted cycles.
std::string readWhileDelivering(const support::ToolProcess& tool) {
  std::string data;
  const bool done = support::waitUntil(
      [&] {
        data += support::readAtLeast(tool.out, 1, 20ms);
        const auto names = support::ops(support::readLog(tool.logPath));
        return std::find(names.begin(), names.end(), "ioDone") != names.end();
      },
      10s, 0ms);
  EXPECT_TRUE(done) << "the fake never finished its cycles";
  return data;
}

std::vector<float> samplesOf(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> slice(const std::vector<float>& x, double from, double to) {
  const auto begin = std::min(static_cast<std::size_t>(from * kRate), x.size());
  const auto end = std::min(static_cast<std::size_t>(to * kRate), x.size());
  return {x.begin() + static_cast<std::ptrdiff_t>(begin),
          x.begin() + static_cast<std::ptrdiff_t>(end)};
}

// 48 kHz stereo, then 24 kHz stereo, then 16 kHz mono, then 48 kHz stereo
// again, half a second each, in 10 ms cycles delivered five times faster than
// real time.
TEST(FormatChange, StreamKeepsTheAnnouncedFormatPitchLevelAndClock) {
  constexpr long kCyclesPerSegment = 50;
  const json script = {
      {"tone", {{"frequency", kTone}, {"amplitude", kAmplitude}}},
      {"io", {{"frames", 480}, {"periodMs", 2}, {"cycles", 4 * kCyclesPerSegment}}},
      {"formatChanges",
       {{{"atCycle", kCyclesPerSegment}, {"sampleRate", 24000}, {"channels", 2}},
        {{"atCycle", 2 * kCyclesPerSegment}, {"sampleRate", 16000}, {"channels", 1}},
        {{"atCycle", 3 * kCyclesPerSegment}, {"sampleRate", 48000}, {"channels", 2}}}}};
  auto tool = support::startTool(script);
  std::string out = readWhileDelivering(tool);
  ASSERT_TRUE(support::waitInstalled(tool));
  ::kill(tool.pid, SIGTERM);
  out += support::readToEnd(tool.out, 2s);
  EXPECT_EQ(support::waitEnd(tool.pid, 1s), (support::Ended{true, 0}));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);  // no new event line
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);

  // Every cycle is 10 ms of the device's clock, whatever its rate.
  constexpr double kSeconds = 4 * kCyclesPerSegment * 0.010;
  ASSERT_EQ(out.size() % (2 * sizeof(float)), 0U);
  const std::vector<float> samples = samplesOf(out);
  const double streamSeconds = static_cast<double>(samples.size()) / 2.0 / kRate;
  EXPECT_NEAR(streamSeconds, kSeconds, kSeconds * 0.01);

  std::vector<float> left;
  std::vector<float> right;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    left.push_back(samples[i]);
    right.push_back(samples[i + 1]);
  }
  EXPECT_EQ(left, right);  // mono went to both channels
  // The stream never goes wrong for longer than one cycle (10 ms at 48 kHz).
  EXPECT_LE(support::longestFault(left, kRate, kTone, kAmplitude), 480U);
  for (int segment = 0; segment < 4; ++segment) {
    // Each segment's middle, clear of the changes.
    const std::vector<float> part = slice(left, segment * 0.5 + 0.03, segment * 0.5 + 0.47);
    EXPECT_NEAR(support::pitchHz(part, kRate), kTone, 2.0) << "segment " << segment;
    EXPECT_NEAR(support::levelDb(part, kAmplitude), 0.0, 1.0) << "segment " << segment;
  }
}

// Away and back: once the announced format returns, the stream is the
// device's samples again, bit for bit.
TEST(FormatChange, ChangeBackReturnsToThePlainPath) {
  constexpr std::size_t kFrames = 48;
  auto tool = support::startTool(
      {{"io", {{"frames", kFrames}, {"periodMs", 2}, {"cycles", 12}}},
       {"formatChanges",
        {{{"atCycle", 4}, {"sampleRate", 24000}, {"channels", 2}, {"frames", kFrames}},
         {{"atCycle", 8}, {"sampleRate", 48000}, {"channels", 2}}}}});
  std::string out = readWhileDelivering(tool);
  ASSERT_TRUE(support::waitInstalled(tool));
  ::kill(tool.pid, SIGTERM);
  out += support::readToEnd(tool.out, 2s);
  EXPECT_EQ(support::waitEnd(tool.pid, 1s), (support::Ended{true, 0}));
  const std::string first = support::fakeStream(4 * kFrames, 2);
  const std::string all = support::fakeStream(12 * kFrames, 2);
  const std::string last = all.substr(8 * kFrames * 8);
  ASSERT_GE(out.size(), first.size() + last.size());
  EXPECT_EQ(out.substr(0, first.size()), first);
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
  // The 24 kHz part came out at twice as many frames.
  EXPECT_NEAR(static_cast<double>(out.size() - first.size() - last.size()), 2.0 * 4 * kFrames * 8,
              8.0 * 8);
}

struct UnconvertibleCase {
  const char* name;
  json change;
  std::int32_t status;
};

void PrintTo(const UnconvertibleCase& c, std::ostream* os) {
  *os << c.name;
}

class FormatLost : public testing::TestWithParam<UnconvertibleCase> {};

// Ends like a lost device: one "error" line, status 1, the full teardown, and
// nothing of the new format in the stream.
TEST_P(FormatLost, ReportsAndExitsOneWithTheFullTeardown) {
  json change = GetParam().change;
  change["atCycle"] = 5;
  auto tool = support::startTool(
      {{"io", {{"frames", 4}, {"periodMs", 1}}}, {"formatChanges", json::array({change})}});
  const auto end = support::waitEnd(tool.pid, 5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (support::Ended{true, 1}));
  EXPECT_EQ(support::readToEnd(tool.out, 1s), support::fakeStream(5 * 4, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            kFormatLine +
                "{\"event\":\"error\",\"code\":\"tap-failed\",\"message\":\"The system audio "
                "format changed (" +
                std::to_string(GetParam().status) + ").\"}\n");
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

constexpr std::int32_t kUnsupported = coreaudio::kUnsupportedFormatStatus;

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatLost,
    testing::Values(
        UnconvertibleCase{
            "int16", {{"sampleRate", 48000}, {"flags", 0xC}, {"bits", 16}}, kUnsupported},
        UnconvertibleCase{"rate_nan", {{"sampleRate", "nan"}, {"channels", 2}}, kUnsupported},
        UnconvertibleCase{
            "too_many_channels", {{"sampleRate", 48000}, {"channels", 65}}, kUnsupported},
        UnconvertibleCase{"unreadable", {{"sampleRate", 24000}, {"readStatus", -50}}, -50}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The stream at the announced rate, whatever the aggregate device delivers:
// at 44.1 kHz under a 48 kHz tap from the start, or after a switch of its
// rate mid-capture (with the tap's format unchanged).
struct AggregateCase {
  const char* name;
  json script;
};

class AggregateRate : public testing::TestWithParam<AggregateCase> {};

TEST_P(AggregateRate, ToneKeepsItsPitchAndTheStreamItsClock) {
  constexpr long kCycles = 100;  // 10 ms each: 1 s of the device's time
  json script = GetParam().script;
  script["tone"] = {{"frequency", kTone}, {"amplitude", kAmplitude}};
  script["io"] = {{"frames", 480}, {"periodMs", 2}, {"cycles", kCycles}};
  auto tool = support::startTool(script);
  std::string out = readWhileDelivering(tool);
  ASSERT_TRUE(support::waitInstalled(tool));
  ::kill(tool.pid, SIGTERM);
  out += support::readToEnd(tool.out, 2s);
  EXPECT_EQ(support::waitEnd(tool.pid, 1s), (support::Ended{true, 0}));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), kFormatLine);
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);

  ASSERT_EQ(out.size() % (2 * sizeof(float)), 0U);
  const std::vector<float> samples = samplesOf(out);
  const double seconds = static_cast<double>(samples.size()) / 2.0 / kRate;
  EXPECT_NEAR(seconds, kCycles * 0.010, kCycles * 0.010 * 0.01) << "the stream is no clock";
  std::vector<float> left;
  for (std::size_t i = 0; i < samples.size(); i += 2) left.push_back(samples[i]);
  for (const double from : {0.03, 0.55}) {
    const std::vector<float> part = slice(left, from, from + 0.4);
    EXPECT_NEAR(support::pitchHz(part, kRate), kTone, kTone * 0.01) << "from " << from << " s";
    EXPECT_NEAR(support::levelDb(part, kAmplitude), 0.0, 1.0) << "from " << from << " s";
  }
  EXPECT_LE(support::longestFault(left, kRate, kTone, kAmplitude), 480U);
}

INSTANTIATE_TEST_SUITE_P(
    Aggregates, AggregateRate,
    testing::Values(
        AggregateCase{"slower_from_the_start", {{"aggregate", {{"sampleRate", 44100}}}}},
        AggregateCase{"faster_planar_from_the_start",
                      {{"aggregate", {{"sampleRate", 96000}, {"flags", 0x29}}}}},
        AggregateCase{"switch_mid_capture",
                      {{"aggregateChanges", {{{"atCycle", 50}, {"sampleRate", 44100}}}}}},
        // The IO block gets the stream's rate, whatever the nominal rate says.
        AggregateCase{"nominal_rate_disagreeing_with_the_stream",
                      {{"aggregate", {{"sampleRate", 44100}, {"nominalRate", 48000}}}}},
        // No input stream listed at set-up: the tap's format until the list
        // comes, then what the stream delivers.
        AggregateCase{"stream_listed_only_later",
                      {{"inputStreamsFromCycle", 50},
                       {"aggregateChanges", {{{"atCycle", 50}, {"sampleRate", 44100}}}}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
