// The capture options: how they are read, the one error line a malformed one
// ends the tool with, the tap description they make (whose processes, mono or
// stereo) and how it follows processes that come and go, and the stream in
// the format asked for.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "support/process.h"
#include "support/tone.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- reading ---------------------------------------------------------------

TEST(ReadOptions, PIDsAddUpAndALaterFormatOptionReplacesAnEarlierOne) {
  const std::vector<const char*> argv{
      "--channels=9",  // the program name is not read
      "--exclude-pid=10",     "--include-pid=12", "--exclude-pid=11", "--sample-rate=16000",
      "--sample-rate=024000", "--channels=2",     "--channels=1"};
  capture::Options options;
  EXPECT_EQ(app::readOptions(static_cast<int>(argv.size()), argv.data(), options), std::nullopt);
  EXPECT_EQ(options.excludePIDs, (std::vector<std::int32_t>{10, 11}));
  EXPECT_EQ(options.includePIDs, (std::vector<std::int32_t>{12}));
  EXPECT_EQ(options.sampleRate, 24000);
  EXPECT_EQ(options.channels, 1);
}

TEST(ReadOptions, ArgumentsThatAreNotOptionsAskNothing) {
  const std::vector<const char*> argv{"tool",
                                      "--sample-rate",
                                      "16000",
                                      "--channels",
                                      "1",
                                      "--SAMPLE-RATE=16000",
                                      "--sample-rate:1",
                                      "-channels=1",
                                      "--exclude-pid",
                                      "x--channels=1",
                                      "--mic-users"};
  capture::Options options;
  EXPECT_EQ(app::readOptions(static_cast<int>(argv.size()), argv.data(), options), std::nullopt);
  EXPECT_FALSE(options.limitsProcesses());
  EXPECT_EQ(options.sampleRate, 0);
  EXPECT_EQ(options.channels, 0);
}

// ---- malformed values: one line, status 1, no audio object -----------------

struct Malformed {
  std::vector<std::string> args;
  std::string message;
};

class MalformedOption : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedOption, EndsWithOneArgumentsLineAndStatusOneBeforeAnyAudioCall) {
  auto tool = support::startTool({}, {.args = GetParam().args});
  const auto run = support::runToEnd(tool);
  EXPECT_EQ(run.end, (support::Ended{true, 1}));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            nlohmann::ordered_json(
                {{"event", "error"}, {"code", "arguments"}, {"message", GetParam().message}})
                    .dump() +
                "\n");
  EXPECT_EQ(support::ops(support::readLog(tool.logPath)), std::vector<std::string>{});
}

const std::string kPID = ": a process ID must be a whole number from 1 to 2147483647";
const std::string kRate = ": the sample rate must be a whole number from 8000 to 192000";
const std::string kChannels = ": the channel count must be 1 or 2";

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedOption,
    testing::Values(Malformed{{"--sample-rate=abc"}, "--sample-rate=abc" + kRate},
                    Malformed{{"--sample-rate="}, "--sample-rate=" + kRate},
                    Malformed{{"--sample-rate=7999"}, "--sample-rate=7999" + kRate},
                    Malformed{{"--sample-rate=192001"}, "--sample-rate=192001" + kRate},
                    Malformed{{"--sample-rate=16000.0"}, "--sample-rate=16000.0" + kRate},
                    Malformed{{"--sample-rate=+16000"}, "--sample-rate=+16000" + kRate},
                    Malformed{{"--sample-rate= 16000"}, "--sample-rate= 16000" + kRate},
                    Malformed{{"--sample-rate=99999999999999999999999"},
                              "--sample-rate=99999999999999999999999" + kRate},
                    Malformed{{"--channels=3"}, "--channels=3" + kChannels},
                    Malformed{{"--channels=0"}, "--channels=0" + kChannels},
                    Malformed{{"--channels="}, "--channels=" + kChannels},
                    Malformed{{"--exclude-pid=-4"}, "--exclude-pid=-4" + kPID},
                    Malformed{{"--exclude-pid=0"}, "--exclude-pid=0" + kPID},
                    Malformed{{"--exclude-pid=2147483648"}, "--exclude-pid=2147483648" + kPID},
                    Malformed{{"--include-pid=12 "}, "--include-pid=12 " + kPID},
                    Malformed{{"--include-pid=0x10"}, "--include-pid=0x10" + kPID},
                    // Quoted as printable ASCII, at most 64 characters.
                    Malformed{{"--channels=\xc3\xa9\n"}, "--channels=???" + kChannels},
                    Malformed{{"--exclude-pid=" + std::string(100, '7')},
                              "--exclude-pid=" + std::string(50, '7') + "..." + kPID},
                    // The first malformed one is named; well-formed ones around it change
                    // nothing.
                    Malformed{{"--help", "--sample-rate=16000", "--channels=5", "--sample-rate=x"},
                              "--channels=5" + kChannels}));

TEST(MalformedOption, MicUsersModeReadsNoOption) {
  auto tool = support::startTool({}, {.args = {"--channels=3", "--mic-users", "--exclude-pid=-4"}});
  const auto run = support::runToEnd(tool);
  EXPECT_EQ(run.end, (support::Ended{true, 0}));
  EXPECT_EQ(run.out, "{\"event\":\"mic-users\",\"apps\":[]}\n");
  EXPECT_EQ(run.err, "");
}

TEST(MalformedOption, ChoosingProcessesWhereTheLayerCannotIsAnArgumentsError) {
  auto tool = support::startTool({{"tapsFollowProcesses", false}},
                                 {.args = {"--sample-rate=16000", "--include-pid=5"}});
  const auto run = support::runToEnd(tool);
  EXPECT_EQ(run.end, (support::Ended{true, 1}));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "{\"event\":\"error\",\"code\":\"arguments\",\"message\":\"--include-pid: choosing "
            "processes is not supported with this sound server yet\"}\n");
  EXPECT_EQ(support::ops(support::readLog(tool.logPath)), std::vector<std::string>{});
}

// ---- the tap's description ---------------------------------------------------

// The fake machine: 100 has a child 101, whose child 102 plays nothing and
// has a child 103; 200 stands alone. "object" is a process's audio object.
const json kMachine = json::array({
    {{"pid", 100}, {"ppid", 1}, {"object", 0x300}},
    {{"pid", 101}, {"ppid", 100}, {"object", 0x301}},
    {{"pid", 102}, {"ppid", 101}},
    {{"pid", 103}, {"ppid", 102}, {"object", 0x303}},
    {{"pid", 200}, {"ppid", 1}, {"object", 0x400}},
});

// The first call that makes a tap description.
json descriptionOf(const std::vector<json>& log) {
  for (const json& entry : log) {
    const std::string op = entry.value("op", "");
    if (op.ends_with("TapButExcludeProcesses") || op.ends_with("MixdownOfProcesses")) return entry;
  }
  return nullptr;
}

std::vector<json> entriesOf(const std::vector<json>& log, const std::string& op) {
  std::vector<json> found;
  for (const json& entry : log) {
    if (entry.value("op", "") == op) found.push_back(entry);
  }
  return found;
}

struct Shape {
  std::vector<std::string> args;
  std::string description;  // the call that makes it
  std::vector<unsigned> processes;
  int channels;
};

class TapShape : public testing::TestWithParam<Shape> {};

TEST_P(TapShape, ListsTheProcessObjectsOfTheTreesAndAnnouncesTheChannels) {
  const Shape& shape = GetParam();
  auto tool =
      support::startTool({{"machine", kMachine}, {"io", {{"cycles", 0}}}}, {.args = shape.args});
  const std::string err = support::readAtLeast(tool.err, 1, 5s);
  EXPECT_EQ(err, nlohmann::ordered_json(
                     {{"event", "format"}, {"sampleRate", 48000}, {"channels", shape.channels}})
                         .dump() +
                     "\n");
  const bool limits = std::any_of(shape.args.begin(), shape.args.end(), [](const auto& arg) {
    return arg.find("-pid=") != std::string::npos;
  });
  // Once the process list listener's first report has been made (it looks at
  // the machine again), nothing has changed, so the tap was not described
  // again.
  if (limits) {
    EXPECT_TRUE(support::waitUntil(
        [&] { return entriesOf(support::readLog(tool.logPath), "listProcesses").size() >= 2; }, 5s,
        5ms));
  }
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 5s), (support::Ended{true, 0}));
  const auto log = support::readLog(tool.logPath);
  ASSERT_FALSE(log.empty());
  const json made = descriptionOf(log);
  ASSERT_FALSE(made.is_null());
  EXPECT_EQ(made.value("op", ""), shape.description);
  const char* key =
      shape.description.find("Mixdown") != std::string::npos ? "included" : "excluded";
  EXPECT_EQ(made[key], json(shape.processes));
  EXPECT_EQ(entriesOf(log, "AudioTapSetDescription"), std::vector<json>{});
  EXPECT_EQ(entriesOf(log, "AudioHardwareAddProcessListListener").size(), limits ? 1U : 0U);
  if (!limits) {
    EXPECT_EQ(entriesOf(log, "listProcesses"), std::vector<json>{});
  }
  // Each process of the trees was translated by its PID.
  std::vector<int> translated;
  for (const json& entry : entriesOf(log, "AudioObjectGetPropertyData")) {
    if (entry.contains("pid")) translated.push_back(entry["pid"].get<int>());
  }
  if (!shape.processes.empty()) {
    EXPECT_FALSE(translated.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TapShape,
    testing::Values(
        Shape{
            {"--exclude-pid=100"}, "stereoGlobalTapButExcludeProcesses", {0x300, 0x301, 0x303}, 2},
        Shape{{"--include-pid=100"}, "stereoMixdownOfProcesses", {0x300, 0x301, 0x303}, 2},
        Shape{{"--include-pid=100", "--exclude-pid=102"},
              "stereoMixdownOfProcesses",
              {0x300, 0x301},
              2},
        Shape{{"--exclude-pid=101", "--exclude-pid=200"},
              "stereoGlobalTapButExcludeProcesses",
              {0x301, 0x303, 0x400},
              2},
        Shape{
            {"--channels=1", "--exclude-pid=200"}, "monoGlobalTapButExcludeProcesses", {0x400}, 1},
        Shape{{"--channels=1", "--include-pid=101", "--include-pid=200"},
              "monoMixdownOfProcesses",
              {0x301, 0x303, 0x400},
              1},
        Shape{{"--channels=1"}, "monoGlobalTapButExcludeProcesses", {}, 1},
        Shape{{"--channels=2"}, "stereoGlobalTapButExcludeProcesses", {}, 2},
        // PIDs of no process: nothing is left out, or nothing is taken.
        Shape{{"--exclude-pid=999"}, "stereoGlobalTapButExcludeProcesses", {}, 2},
        Shape{{"--include-pid=999"}, "stereoMixdownOfProcesses", {}, 2}));

// A helper (300) that plays nothing starts a child (301) at cycle 5, which
// starts a grandchild (302) at cycle 7; the child ends at cycle 10 (its child
// keeps the tree's place), the grandchild at cycle 12. Another process (400)
// plays throughout. Each change gives the same tap a new description before
// the next cycle is delivered.
struct Follow {
  const char* option;
  const char* description;
  bool mixdown;
};

class ProcessTree : public testing::TestWithParam<Follow> {};

TEST_P(ProcessTree, DescendantsThatJoinLaterAreFollowedWithoutANewTap) {
  const json machine = json::array({
      {{"pid", 300}, {"ppid", 1}},
      {{"pid", 301}, {"ppid", 300}, {"object", 0x501}, {"joinAtCycle", 5}, {"leaveAtCycle", 10}},
      {{"pid", 302}, {"ppid", 301}, {"object", 0x502}, {"joinAtCycle", 7}, {"leaveAtCycle", 12}},
      {{"pid", 400}, {"ppid", 1}, {"object", 0x600}},
  });
  auto tool = support::startTool(
      {{"machine", machine}, {"io", {{"frames", 48}, {"periodMs", 5}, {"cycles", 15}}}},
      {.args = {GetParam().option}});
  ASSERT_TRUE(support::waitUntil(
      [&] {
        const auto names = support::ops(support::readLog(tool.logPath));
        return std::find(names.begin(), names.end(), "ioDone") != names.end();
      },
      10s, 5ms));
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 5s), (support::Ended{true, 0}));
  const auto log = support::readLog(tool.logPath);
  EXPECT_EQ(descriptionOf(log).value("op", ""), GetParam().description);
  EXPECT_EQ(entriesOf(log, "AudioHardwareCreateProcessTap").size(), 1U);

  // After each join or leave, and before the next one: one new description
  // of the tap, with the tree's objects now.
  const std::vector<json> expected{json::array({0x501}), json::array({0x501, 0x502}),
                                   json::array({0x502}), json::array()};
  std::vector<json> seen;
  std::size_t changes = 0;
  bool describedSinceChange = true;
  for (const json& entry : log) {
    const std::string op = entry.value("op", "");
    if (op == "processJoined" || op == "processLeft") {
      EXPECT_TRUE(describedSinceChange) << "no description after change " << changes;
      describedSinceChange = false;
      ++changes;
    } else if (op == "AudioTapSetDescription") {
      EXPECT_EQ(entry["tap"], 0x21);
      EXPECT_EQ(entry["mixdown"], GetParam().mixdown);
      EXPECT_EQ(entry["mono"], false);
      seen.push_back(entry["processes"]);
      describedSinceChange = true;
    }
  }
  EXPECT_EQ(changes, 4U);
  EXPECT_TRUE(describedSinceChange);
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessTree,
    testing::Values(Follow{"--exclude-pid=300", "stereoGlobalTapButExcludeProcesses", false},
                    Follow{"--include-pid=300", "stereoMixdownOfProcesses", true}),
    [](const auto& p) { return std::string(p.param.mixdown ? "included" : "excluded"); });

// A PID that a new, unrelated process takes over after its first process
// ended names nothing any more: neither a named PID nor a member of a tree
// passes its place on. Both the old and the new process are in the audio
// system; the old one ends, and the new one starts, at cycle 5.
struct Reuse {
  const char* name;
  const char* option;
  json machine;
  std::vector<json> described;  // each AudioTapSetDescription's processes
};

class ReusedPID : public testing::TestWithParam<Reuse> {};

TEST_P(ReusedPID, TheNewProcessIsNotTakenForTheOldOne) {
  auto tool = support::startTool(
      {{"machine", GetParam().machine}, {"io", {{"frames", 48}, {"periodMs", 5}, {"cycles", 10}}}},
      {.args = {GetParam().option}});
  ASSERT_TRUE(support::waitUntil(
      [&] {
        const auto names = support::ops(support::readLog(tool.logPath));
        return std::find(names.begin(), names.end(), "ioDone") != names.end();
      },
      10s, 5ms));
  EXPECT_EQ(support::signalWhenInstalled(tool, SIGTERM, 5s), (support::Ended{true, 0}));
  std::vector<json> described;
  for (const json& entry : entriesOf(support::readLog(tool.logPath), "AudioTapSetDescription")) {
    described.push_back(entry["processes"]);
  }
  EXPECT_EQ(described, GetParam().described);
}

// 300 is named; 301 is its child, which plays nothing and ends; a process
// outside the tree then takes 301's PID, or 300's.
const json kChildReused = json::array({
    {{"pid", 300}, {"ppid", 1}, {"object", 0x500}},
    {{"pid", 301}, {"ppid", 300}, {"leaveAtCycle", 5}},
    {{"pid", 301}, {"ppid", 1}, {"object", 0x701}, {"joinAtCycle", 5}},
});
const json kNamedReused = json::array({
    {{"pid", 300}, {"ppid", 1}, {"object", 0x500}, {"leaveAtCycle", 5}},
    {{"pid", 300}, {"ppid", 1}, {"object", 0x700}, {"joinAtCycle", 5}},
});
// 300 is named while no process has that PID; a process then takes it.
const json kNamedLater = json::array({
    {{"pid", 300}, {"ppid", 1}, {"object", 0x700}, {"joinAtCycle", 5}},
});

INSTANTIATE_TEST_SUITE_P(
    Table, ReusedPID,
    testing::Values(Reuse{"child_excluded", "--exclude-pid=300", kChildReused, {}},
                    Reuse{"child_included", "--include-pid=300", kChildReused, {}},
                    Reuse{"named_excluded", "--exclude-pid=300", kNamedReused, {json::array()}},
                    Reuse{"named_included", "--include-pid=300", kNamedReused, {json::array()}},
                    Reuse{"absent_named_excluded", "--exclude-pid=300", kNamedLater, {}},
                    Reuse{"absent_named_included", "--include-pid=300", kNamedLater, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the stream's format ---------------------------------------------------

// Reads the stream until the fake has delivered all its scripted cycles, then
// ends the tool and reads the rest.
std::string streamOf(const support::ToolProcess& tool) {
  std::string data;
  const bool done = support::waitUntil(
      [&] {
        data += support::readAtLeast(tool.out, 1, 20ms);
        const auto names = support::ops(support::readLog(tool.logPath));
        return std::find(names.begin(), names.end(), "ioDone") != names.end();
      },
      10s, 0ms);
  EXPECT_TRUE(done) << "the fake never finished its cycles";
  EXPECT_TRUE(support::waitInstalled(tool));
  ::kill(tool.pid, SIGTERM);
  data += support::readToEnd(tool.out, 2s);
  EXPECT_EQ(support::waitEnd(tool.pid, 1s), (support::Ended{true, 0}));
  return data;
}

struct Asked {
  int rate;
  std::size_t channels;
  const char* layout;  // of the fake's tap
};

class AskedFormat : public testing::TestWithParam<Asked> {};

// One second of a 440 Hz tone at 48 kHz comes out as one second at the asked
// rate and channel count: its pitch and level kept, the stream a clock.
TEST_P(AskedFormat, ToneKeepsPitchAndLevelAndTheStreamItsClock) {
  const Asked& asked = GetParam();
  constexpr long kCycles = 100;  // 10 ms each
  constexpr double kAmplitude = 0.5;
  auto tool = support::startTool(
      {{"tone", {{"frequency", 440}, {"amplitude", kAmplitude}}},
       {"format", {{"flags", std::string(asked.layout) == "planar" ? 0x29 : 0x9}}},
       {"io", {{"frames", 480}, {"periodMs", 2}, {"cycles", kCycles}, {"layout", asked.layout}}}},
      {.args = {"--sample-rate=" + std::to_string(asked.rate),
                "--channels=" + std::to_string(asked.channels)}});
  const std::string out = streamOf(tool);
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            nlohmann::ordered_json(
                {{"event", "format"}, {"sampleRate", asked.rate}, {"channels", asked.channels}})
                    .dump() +
                "\n");
  ASSERT_EQ(out.size() % (sizeof(float) * asked.channels), 0U);
  std::vector<float> samples(out.size() / sizeof(float));
  std::memcpy(samples.data(), out.data(), out.size());
  const double frames = static_cast<double>(samples.size()) / static_cast<double>(asked.channels);
  EXPECT_NEAR(frames / asked.rate, kCycles * 0.010, kCycles * 0.010 * 0.01) << "no clock";
  for (std::size_t channel = 0; channel < asked.channels; ++channel) {
    std::vector<float> one;
    // Past the resampler's first few milliseconds.
    for (std::size_t i = static_cast<std::size_t>(asked.rate / 50) * asked.channels + channel;
         i < samples.size(); i += asked.channels) {
      one.push_back(samples[i]);
    }
    EXPECT_NEAR(support::pitchHz(one, asked.rate), 440, 4.4) << "channel " << channel;
    EXPECT_NEAR(support::levelDb(one, kAmplitude), 0.0, 0.5) << "channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AskedFormat,
                         testing::Values(Asked{16000, 1, "interleaved"},
                                         Asked{24000, 2, "interleaved"}, Asked{16000, 2, "planar"},
                                         Asked{44100, 1, "planar"},
                                         Asked{192000, 2, "interleaved"}),
                         [](const auto& p) {
                           return std::to_string(p.param.rate) + "_" +
                                  std::to_string(p.param.channels) + "_" + p.param.layout;
                         });

// Asked for what the tap delivers anyway: its samples, unchanged.
TEST(AskedFormat, TheTapsOwnFormatPassesThroughUnchanged) {
  constexpr long kCycles = 20;
  auto tool = support::startTool({{"io", {{"frames", 480}, {"periodMs", 2}, {"cycles", kCycles}}}},
                                 {.args = {"--sample-rate=48000", "--channels=2"}});
  const std::string out = streamOf(tool);
  EXPECT_EQ(support::readToEnd(tool.err, 1s),
            "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":2}\n");
  EXPECT_TRUE(out == support::fakeStream(kCycles * 480, 2)) << "the samples were changed";
}

}  // namespace
