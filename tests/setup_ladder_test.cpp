// Capture set-up as a process: every rung of the failure ladder (code, exact
// message, what is released and in which order), the "format" event for the
// formats a tap may report, and the aggregate device description.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ops = std::vector<std::string>;

// The text stops at an open parenthesis so that each permission rung can append its own status and
// the closing one: status -66 gives a message ending in "(-66)". The whole message is compared, so
// any change of wording in the tool has to be repeated here.
const std::string kPermission =
    "Allow Vesk in System Settings > Privacy & Security > Screen & System Audio Recording (System "
    "Audio Recording Only), then try again. (";

// The calls that create, start, stop or destroy audio objects, in order.
Ops lifecycleOps(const std::string& logPath) {
  // Property reads are kept although they create and release nothing: their number and place in
  // the sequence show how far set-up got before it failed.
  static const std::set<std::string> kept{"AudioHardwareCreateProcessTap",
                                          "AudioObjectGetPropertyData",
                                          "AudioHardwareCreateAggregateDevice",
                                          "AudioDeviceCreateIOProcIDWithBlock",
                                          "AudioDeviceStart",
                                          "AudioDeviceStop",
                                          "AudioDeviceDestroyIOProcID",
                                          "AudioHardwareDestroyAggregateDevice",
                                          "AudioHardwareDestroyProcessTap"};
  // Order and repeats survive the filter, so three reads in a row come out as three entries. Calls
  // outside the set, such as the one that builds the tap description, are dropped and may change
  // without touching the rungs.
  Ops result;
  for (const auto& op : support::ops(support::readLog(logPath))) {
    if (kept.count(op) != 0) result.push_back(op);
  }
  return result;
}

// One way for set-up to fail. The name becomes part of the test's name, so it must be unique in
// the table and hold only letters, digits and underscores.
struct Rung {
  const char* name;
  json script;
  // All that the tool may write to stderr, newline included.
  std::string line;
  // The calls left after lifecycleOps has filtered the log, from the first creation to the last
  // release.
  Ops calls;
};

class FailureLadder : public testing::TestWithParam<Rung> {};

// No signal is sent: the tool has to end by itself once set-up fails. Because stderr is compared
// whole, a "format" event announced before the failing step would break the rung, as would a
// second error line, and no audio may have reached stdout.
TEST_P(FailureLadder, ReleasesInReverseThenReportsAndExitsOne) {
  auto tool = support::startTool(GetParam().script);
  const auto run = support::runToEnd(tool);
  EXPECT_EQ(run.end, (support::Ended{true, 1}));
  EXPECT_EQ(run.err, GetParam().line);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lifecycleOps(tool.logPath), GetParam().calls);
}

// The line is compared as text, so key order matters. ordered_json keeps event, code, message as
// written here, whereas plain json would sort the keys and put code first.
std::string errorLine(const std::string& code, const std::string& message) {
  return nlohmann::ordered_json{{"event", "error"}, {"code", code}, {"message", message}}.dump() +
         "\n";
}

const char* kTap = "AudioHardwareCreateProcessTap";
// The same call reads the tap's format and, once the aggregate device exists, three properties of
// that device. Failing it by name under "status" therefore already stops set-up at the tap's
// format, which is why the later rungs pick a single property through "propertyStatus".
const char* kFormat = "AudioObjectGetPropertyData";
const char* kAggregate = "AudioHardwareCreateAggregateDevice";
const char* kProc = "AudioDeviceCreateIOProcIDWithBlock";
const char* kStart = "AudioDeviceStart";
const char* kDestroyAggregate = "AudioHardwareDestroyAggregateDevice";
const char* kDestroyTap = "AudioHardwareDestroyProcessTap";

// Each rung's calls are the steps reached, the failing one included, followed by the release of
// what already existed, newest first. With "io_proc" the tap and the aggregate device exist, so
// the aggregate goes first and then the tap; with "tap_refused" nothing exists and nothing is
// released. A tap call that succeeds but yields ID 0 counts as refused and reports status 0. The
// "start" rung expects neither a stop nor a removal of the IO proc; both calls pass the filter, so
// making either would fail it.
INSTANTIATE_TEST_SUITE_P(
    Rungs, FailureLadder,
    testing::Values(
        Rung{"tap_refused",
             {{"status", {{kTap, 560947818}}}},
             errorLine("permission", kPermission + "560947818)"),
             {kTap}},
        Rung{"tap_negative_status",
             {{"status", {{kTap, -66}}}},
             errorLine("permission", kPermission + "-66)"),
             {kTap}},
        Rung{"tap_success_without_id",
             {{"tapID", 0}},
             errorLine("permission", kPermission + "0)"),
             {kTap}},
        Rung{"format_read",
             {{"status", {{kFormat, -10}}}},
             errorLine("tap-failed", "Could not read the system audio format (-10)."),
             {kTap, kFormat, kDestroyTap}},
        // A rate with no integer form is a failed format read ('!dat').
        Rung{"format_rate_nan",
             {{"format", {{"sampleRate", "nan"}}}},
             errorLine("tap-failed", "Could not read the system audio format (560226676)."),
             {kTap, kFormat, kDestroyTap}},
        Rung{"format_rate_infinite",
             {{"format", {{"sampleRate", "inf"}}}},
             errorLine("tap-failed", "Could not read the system audio format (560226676)."),
             {kTap, kFormat, kDestroyTap}},
        Rung{"format_rate_zero",
             {{"format", {{"sampleRate", 0.0}}}},
             errorLine("tap-failed", "Could not read the system audio format (560226676)."),
             {kTap, kFormat, kDestroyTap}},
        Rung{"format_rate_negative",
             {{"format", {{"sampleRate", -48000.0}}}},
             errorLine("tap-failed", "Could not read the system audio format (560226676)."),
             {kTap, kFormat, kDestroyTap}},
        Rung{"format_rate_huge",
             {{"format", {{"sampleRate", 1e300}}}},
             errorLine("tap-failed", "Could not read the system audio format (560226676)."),
             {kTap, kFormat, kDestroyTap}},
        Rung{"aggregate",
             {{"status", {{kAggregate, 1852797029}}}},
             errorLine("tap-failed", "Could not create the audio device (1852797029)."),
             {kTap, kFormat, kAggregate, kDestroyTap}},
        Rung{"io_proc",
             {{"status", {{kProc, -1}}}},
             errorLine("tap-failed", "Could not read the system audio (-1)."),
             {kTap, kFormat, kAggregate, kFormat, kFormat, kFormat, kProc, kDestroyAggregate,
              kDestroyTap}},
        Rung{"start",
             {{"status", {{kStart, 2003329396}}}},
             errorLine("tap-failed", "Could not start the system audio (2003329396)."),
             {kTap, kFormat, kAggregate, kFormat, kFormat, kFormat, kProc, kStart,
              kDestroyAggregate, kDestroyTap}},
        // What the aggregate device delivers, read once it exists: a read that
        // fails, or a format that cannot be converted.
        Rung{"device_rate_read",
             {{"propertyStatus", {{"nsrt", -20}}}},
             errorLine("tap-failed", "Could not read the system audio format (-20)."),
             {kTap, kFormat, kAggregate, kFormat, kDestroyAggregate, kDestroyTap}},
        Rung{"input_streams_read",
             {{"propertyStatus", {{"stm#", -30}}}},
             errorLine("tap-failed", "Could not read the system audio format (-30)."),
             {kTap, kFormat, kAggregate, kFormat, kFormat, kDestroyAggregate, kDestroyTap}},
        Rung{
            "stream_format_read",
            {{"propertyStatus", {{"sfmt", -40}}}},
            errorLine("tap-failed", "Could not read the system audio format (-40)."),
            {kTap, kFormat, kAggregate, kFormat, kFormat, kFormat, kDestroyAggregate, kDestroyTap}},
        Rung{"stream_format_unconvertible",
             {{"aggregate", {{"sampleRate", 48000}, {"flags", 0xC}, {"bits", 16}}}},
             errorLine("tap-failed", "Could not read the system audio format (560226676)."),
             {kTap, kFormat, kAggregate, kFormat, kFormat, kFormat, kDestroyAggregate,
              kDestroyTap}}),
    [](const auto& p) { return std::string(p.param.name); });

// An aggregate device whose input stream is not listed yet when set-up
// reads it (the HAL builds the list after the device is made): the capture
// starts all the same, in the tap's format, until the list comes.
TEST(SetUp, InputStreamNotListedYetStillStarts) {
  // The list would come at cycle 1000000 but only 5 cycles run, so the whole capture takes place
  // without it.
  auto tool = support::startTool({{"inputStreamsFromCycle", 1000000},
                                  {"io", {{"frames", 4}, {"cycles", 5}, {"periodMs", 1}}}});
  // 5 cycles of 4 frames at 8 bytes each (2 channels of 4 bytes) make 160 bytes. Waiting for all
  // of them before the signal keeps the stop from cutting the stream short.
  std::string out = support::readAtLeast(tool.out, 5 * 4 * 8, 5s);
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 5s), (support::Ended{true, 0}));
  // Whatever was still in the pipe is added, so surplus audio fails the comparison with exactly 20
  // frames as surely as missing audio does.
  out += support::readToEnd(tool.out, 1s);
  EXPECT_EQ(out, support::fakeStream(20, 2));
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":2}\n");
  EXPECT_EQ(support::teardownCalls(tool), support::kFullTeardown);
}

// Fields of the tap's format to override; those left out keep the fake's defaults, such as the
// rate of 48000 that the cases without one expect.
struct FormatCase {
  const char* name;
  json format;
  std::string line;
};

class FormatEvent : public testing::TestWithParam<FormatCase> {};

// With 0 cycles no audio is delivered, so the event has to come from set-up alone. Reading stderr
// to its end makes a repeated event or an added error fail too.
TEST_P(FormatEvent, AnnouncesRateAndChannelsOnce) {
  auto tool = support::startTool({{"format", GetParam().format}, {"io", {{"cycles", 0}}}});
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 5s), (support::Ended{true, 0}));
  EXPECT_EQ(support::readToEnd(tool.err, 5s), GetParam().line);
}

// The rate is cut, not rounded: 44100.99 is announced as 44100. The flags 9 and 0x29 differ only
// in bit 0x20, which marks planar data, and must not change the channel count.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatEvent,
    testing::Values(FormatCase{"whole_rate",
                               {{"sampleRate", 48000.0}, {"channels", 2}},
                               R"({"event":"format","sampleRate":48000,"channels":2})"
                               "\n"},
                    FormatCase{"fraction_truncated",
                               {{"sampleRate", 44100.99}, {"channels", 2}},
                               R"({"event":"format","sampleRate":44100,"channels":2})"
                               "\n"},
                    FormatCase{"zero_channels_is_one",
                               {{"channels", 0}},
                               R"({"event":"format","sampleRate":48000,"channels":1})"
                               "\n"},
                    FormatCase{"interleaved_six",
                               {{"channels", 6}, {"flags", 9}},
                               R"({"event":"format","sampleRate":48000,"channels":6})"
                               "\n"},
                    FormatCase{"planar_one",
                               {{"channels", 1}, {"flags", 0x29}},
                               R"({"event":"format","sampleRate":48000,"channels":1})"
                               "\n"},
                    // The stream carries every channel per frame, in both layouts.
                    FormatCase{"planar_six",
                               {{"channels", 6}, {"flags", 0x29}},
                               R"({"event":"format","sampleRate":48000,"channels":6})"
                               "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TapAndAggregate, DescribedAsTheToolNeedsThem) {
  auto tool = support::startTool({{"io", {{"cycles", 0}}}});
  // The log is read only after the tool has been stopped, so that it holds the set-up calls in
  // full.
  ASSERT_TRUE(support::signalWhenInstalled(tool, SIGTERM, 5s));
  const auto log = support::readLog(tool.logPath);
  json tap;
  json aggregate;
  for (const auto& call : log) {
    // The tap's properties sit in the logged call itself, the aggregate's in a nested description.
    // If either call is absent its variable stays null and the comparisons below fail.
    if (call["op"] == "AudioHardwareCreateProcessTap") tap = call;
    if (call["op"] == "AudioHardwareCreateAggregateDevice") aggregate = call["description"];
  }
  // The tap description comes before everything else and excludes no process, so without options
  // all system audio is captured.
  EXPECT_EQ(support::ops(log).front(), "stereoGlobalTapButExcludeProcesses");
  EXPECT_EQ(log.front()["excluded"], json::array());
  EXPECT_EQ(tap["name"], "Vesk meeting audio");
  EXPECT_EQ(tap["muteBehavior"], 0);
  EXPECT_EQ(tap["private"], true);
  // Only the length of the identifier is fixed: 32 hex digits and 4 hyphens.
  ASSERT_EQ(tap["uuid"].get<std::string>().size(), 36U);

  // The six keys are the ones checked below, so a key added to the description fails here until
  // the test covers it.
  EXPECT_EQ(aggregate.size(), 6U);
  EXPECT_EQ(aggregate["name"], "Vesk Audio Tap");
  EXPECT_EQ(aggregate["private"], true);
  EXPECT_EQ(aggregate["stacked"], false);
  EXPECT_EQ(aggregate["tapautostart"], true);
  // The aggregate finds its tap through this identifier, so it must equal the one the tap was
  // created with. json::array keeps the single entry a list.
  EXPECT_EQ(aggregate["taps"], json::array({{{"uid", tap["uuid"]}, {"drift", true}}}));
  EXPECT_EQ(aggregate["uid"].get<std::string>().size(), 36U);
  // The aggregate device needs an identifier of its own; reusing the tap's would pass the length
  // check above but not this one.
  EXPECT_NE(aggregate["uid"], tap["uuid"]);
}

}  // namespace
