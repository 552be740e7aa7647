// Event-line encoding: compact JSON, one line, "event" first, escapes, and
// nothing at all for an object that cannot be serialised.
#include <gtest/gtest.h>

#include "app/events/events.h"
#include "capture/capture.h"

namespace {

using app::Event;
using app::eventLine;

// The name becomes the test's suffix and may hold spaces or hyphens, which the name generator
// below replaces. The line is the complete expected output, closing newline included.
struct EncodingCase {
  const char* name;
  Event event;
  const char* line;
};

class EventEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(EventEncoding, WritesOneCompactLine) {
  const auto line = eventLine(GetParam().event);
  // Must be an ASSERT: the lines below dereference the optional.
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, GetParam().line);
  // The first newline must sit at the last index, so none comes earlier. A newline inside a value
  // does not count, since it is written as a backslash and an n.
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "exactly one newline, at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventEncoding,
    testing::Values(
        EncodingCase{"format", Event{{"event", "format"}, {"sampleRate", 48000}, {"channels", 2}},
                     "{\"event\":\"format\",\"sampleRate\":48000,\"channels\":2}\n"},
        EncodingCase{"negative", Event{{"event", "x"}, {"n", -2147483648LL}},
                     "{\"event\":\"x\",\"n\":-2147483648}\n"},
        EncodingCase{
            "escapes", Event{{"event", "error"}, {"code", "c"}, {"message", "a\"b\\c\nd\te\x01"}},
            "{\"event\":\"error\",\"code\":\"c\",\"message\":\"a\\\"b\\\\c\\nd\\te\\u0001\"}\n"},
        EncodingCase{"unicode kept as UTF-8", Event{{"event", "x"}, {"s", "caf\xC3\xA9"}},
                     "{\"event\":\"x\",\"s\":\"caf\xC3\xA9\"}\n"},
        EncodingCase{"list", Event{{"event", "mic-users"}, {"apps", {"b", "a", "", "b"}}},
                     "{\"event\":\"mic-users\",\"apps\":[\"b\",\"a\",\"\",\"b\"]}\n"},
        EncodingCase{"empty list",
                     Event{{"event", "mic-users"}, {"apps", std::vector<std::string>{}}},
                     "{\"event\":\"mic-users\",\"apps\":[]}\n"}),
    [](const auto& p) {
      std::string name = p.param.name;
      // GoogleTest accepts only letters, digits and underscores here, so "empty list" becomes
      // "empty_list". Names that differ only in replaced characters would collide.
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(EventEncoding, InvalidUtf8GivesNoLine) {
  // A byte that UTF-8 never uses, a two-byte sequence cut off after its lead byte, and an encoded
  // surrogate (U+D800).
  for (const char* bad : {"\xFF", "ab\xC3", "\xED\xA0\x80"}) {
    EXPECT_FALSE(eventLine(Event{{"event", "error"}, {"message", bad}}).has_value()) << bad;
  }
}

TEST(EventEncoding, EmitWritesNothingForAnUnserialisableObject) {
  testing::internal::CaptureStderr();
  app::emit(Event{{"event", "error"}, {"message", "\xFF"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EventEncoding, NewUUIDIsRandomUpperCaseText) {
  const std::string a = capture::newUUID();
  const std::string b = capture::newUUID();
  EXPECT_NE(a, b);
  // Stops the test on a wrong length, since a[14] below is read without a check.
  ASSERT_EQ(a.size(), 36U);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F'))
          << a;
    }
  }
  // Index 14 opens the third group: 8 + 1 + 4 + 1.
  EXPECT_EQ(a[14], '4') << "version 4 (random)";
}

}  // namespace
