// micUsers over the fake layer: which processes make the list, in which
// order, and what the queries ask; and the answer line as a process writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "coreaudio/fake/fake.h"
#include "micusers/mic_users.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using Apps = std::vector<std::string>;

json process(unsigned id, unsigned piri, json pbid) {
  return {{"id", id}, {"piri", piri}, {"pbid", std::move(pbid)}};
}

struct ListCase {
  const char* name;
  json script;
  Apps apps;
};

class MicUsersList : public testing::TestWithParam<ListCase> {};

TEST_P(MicUsersList, Answers) {
  coreaudio::fake::reset(GetParam().script);
  EXPECT_EQ(micusers::micUsers(), GetParam().apps);
}

json withInputs(json process, std::vector<unsigned> devices) {
  process["inputDevices"] = devices;
  return process;
}

// An aggregate device of one process tap and no sub-device.
const json kTapAggregate = {{"id", 0x71}, {"subTaps", {0x90}}, {"subDevices", json::array()}};

const json kThree =
    json::array({process(10, 1, "com.b"), process(11, 0, "com.idle"), process(12, 7, "com.a")});

INSTANTIATE_TEST_SUITE_P(
    Cases, MicUsersList,
    testing::Values(
        ListCase{"none_running", {{"processes", {process(1, 0, "a"), process(2, 0, "b")}}}, {}},
        ListCase{"no_processes", {{"processes", json::array()}}, {}},
        ListCase{"system_order_not_sorted", {{"processes", kThree}}, {"com.b", "com.a"}},
        ListCase{"duplicates_kept",
                 {{"processes", {process(1, 1, "com.x"), process(2, 1, "com.x")}}},
                 {"com.x", "com.x"}},
        ListCase{"null_left_out_empty_kept",
                 {{"processes", {process(1, 1, nullptr), process(2, 1, "")}}},
                 {""}},
        ListCase{"size_query_fails",
                 {{"processes", kThree}, {"status", {{"AudioObjectGetPropertyDataSize", -50}}}},
                 {}},
        // The size query only hints: the list may have grown since, and the
        // newest process is often the one that has just begun recording.
        ListCase{"size_under_one_id_still_reads_the_list",
                 {{"processes", kThree}, {"processListSize", 3}},
                 {"com.b", "com.a"}},
        ListCase{"list_grown_since_the_size_query",
                 {{"processes", kThree}, {"processListSize", 4}},
                 {"com.b", "com.a"}},
        ListCase{"list_grown_since_the_size_query_fails_for_size",
                 {{"processes", kThree}, {"processListSize", 4}, {"processListShort", "fail"}},
                 {"com.b", "com.a"}},
        // A process whose only input is a process tap's aggregate (a capture
        // of what plays, like this tool's) is no microphone user; one whose
        // input devices cannot be told apart stays one.
        ListCase{"tap_only_input_left_out",
                 {{"processes",
                   {withInputs(process(10, 1, "com.meet"), {0x60}),
                    withInputs(process(11, 1, "com.capture"), {0x71})}},
                  {"devices", {kTapAggregate}}},
                 {"com.meet"}},
        ListCase{"tap_and_microphone_kept",
                 {{"processes", {withInputs(process(11, 1, "com.both"), {0x71, 0x60})}},
                  {"devices", {kTapAggregate}}},
                 {"com.both"}},
        ListCase{"aggregate_of_tap_and_microphone_kept",
                 {{"processes", {withInputs(process(11, 1, "com.both"), {0x72})}},
                  {"devices", {{{"id", 0x72}, {"subTaps", {0x90}}, {"subDevices", {0x60}}}}}},
                 {"com.both"}},
        ListCase{"input_devices_unreadable_kept",
                 {{"processes",
                   {{{"id", 11}, {"piri", 1}, {"pbid", "com.x"}, {"inputDevicesStatus", -1}}}},
                  {"devices", {kTapAggregate}}},
                 {"com.x"}},
        ListCase{
            "sub_taps_unreadable_kept",
            {{"processes", {withInputs(process(11, 1, "com.x"), {0x71})}},
             {"devices", {{{"id", 0x71}, {"subTapsStatus", -1}, {"subDevices", json::array()}}}}},
            {"com.x"}},
        ListCase{"unfilled_entries_name_no_object",
                 {{"processes", kThree}, {"processListFill", 1}},
                 {"com.b"}},
        ListCase{
            "piri_query_fails",
            {{"processes",
              {{{"id", 1}, {"piri", 1}, {"piriStatus", 5}, {"pbid", "a"}}, process(2, 1, "b")}}},
            {"b"}},
        ListCase{
            "pbid_query_fails",
            {{"processes",
              {{{"id", 1}, {"piri", 1}, {"pbidStatus", -1}, {"pbid", "a"}}, process(2, 1, "b")}}},
            {"b"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MicUsersList, DataQueryFailureGivesEmptyList) {
  // Only the process-list data query fails: its size query still answers.
  coreaudio::fake::reset({{"processes", kThree}, {"status", {{"AudioObjectGetPropertyData", 1}}}});
  EXPECT_EQ(micusers::micUsers(), Apps{});
}

// Many processes begun since the size query: more than the room given, so
// the list is asked again with more, whether a short buffer gets what fits
// or fails for its size.
TEST(MicUsersList, ListFarLargerThanItsSizeIsReadWhole) {
  json processes = json::array();
  Apps all;
  for (unsigned id = 1; id <= 50; ++id) {
    const std::string name = std::to_string(id) + ".p";
    processes.push_back(process(id, 1, name));
    all.push_back(name);
  }
  for (const char* shortBuffer : {"truncate", "fail"}) {
    coreaudio::fake::reset(
        {{"processes", processes}, {"processListSize", 4}, {"processListShort", shortBuffer}});
    EXPECT_EQ(micusers::micUsers(), all) << shortBuffer;
  }
}

TEST(MicUsersQueries, PiriFirstPbidOnlyWhenRunningAndEveryStringReleased) {
  coreaudio::fake::reset({{"processes", kThree}, {"processListSize", 14}});
  micusers::micUsers();
  std::vector<std::string> asked;
  int released = 0;
  for (const auto& call : coreaudio::fake::calls()) {
    if (call["op"] == "releaseString") ++released;
    if (call["op"] != "AudioObjectGetPropertyData" &&
        call["op"] != "AudioObjectGetPropertyDataSize") {
      continue;
    }
    std::ostringstream query;
    query << call["object"].get<unsigned>() << ':'
          << static_cast<char>(call["selector"].get<unsigned>() >> 24);
    if (call.contains("size")) query << '/' << call["size"].get<unsigned>();
    asked.push_back(query.str());
  }
  // prs# size, prs# data with the size's 3 whole ids and room for 16 more,
  // then per process piri (4 bytes) and, only for running ones, its input
  // devices (room for 64) and pbid (8 bytes).
  EXPECT_EQ(asked, (std::vector<std::string>{"1:p", "1:p/76", "10:p/4", "10:p/256", "10:p/8",
                                             "11:p/4", "12:p/4", "12:p/256", "12:p/8"}));
  EXPECT_EQ(released, 2);
}

struct LineCase {
  const char* name;
  json script;
  const char* line;
};

class MicUsersLine : public testing::TestWithParam<LineCase> {};

TEST_P(MicUsersLine, ProcessWritesExactlyOneLineAndExitsZero) {
  auto tool = support::startTool(GetParam().script, {.args = {"--mic-users"}});
  const auto run = support::runToEnd(tool);
  EXPECT_EQ(run.end, (support::Ended{true, 0}));
  EXPECT_EQ(run.out, GetParam().line);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MicUsersLine,
    testing::Values(LineCase{"apps",
                             {{"processes", kThree}},
                             "{\"event\":\"mic-users\",\"apps\":[\"com.b\",\"com.a\"]}\n"},
                    LineCase{"escaped",
                             {{"processes", {process(1, 1, "a\"b\\c\nd")}}},
                             "{\"event\":\"mic-users\",\"apps\":[\"a\\\"b\\\\c\\nd\"]}\n"},
                    LineCase{"failed_list",
                             {{"status", {{"AudioObjectGetPropertyDataSize", -1}}}},
                             "{\"event\":\"mic-users\",\"apps\":[]}\n"},
                    // A bundle id that is not UTF-8 cannot be serialised: the line is the
                    // newline alone.
                    LineCase{
                        "invalid_utf8",
                        {{"processes",
                          {process(1, 1, "ok"), {{"id", 2}, {"piri", 1}, {"pbidHex", "61ff62"}}}}},
                        "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// A parent that closed its end of standard output before the answer: the
// write fails, the process does not die of SIGPIPE, and the status is 0.
TEST(MicUsersLine, ReaderGoneBeforeTheAnswerStillExitsZero) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  auto tool =
      support::startTool({{"processes", kThree}}, {.args = {"--mic-users"}, .stdoutFd = out[1]});
  ::close(out[1]);
  const auto end = support::waitEnd(tool.pid, 5s);
  EXPECT_EQ(end, (support::Ended{true, 0}));
  EXPECT_EQ(support::readToEnd(tool.err, 1s), "");
}

}  // namespace
