// Reading the capture options.
#include "app/arguments.h"

#include <cstdint>
#include <string_view>

namespace app {
namespace {

// The argument as a message can quote it: printable ASCII, at most 64
// characters; any other byte shows as '?', so the line stays valid UTF-8.
std::string quoted(std::string_view argument) {
  constexpr std::size_t kLongest = 64;
  std::string text;
  for (const char c : argument.substr(0, kLongest)) {
    text.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (argument.size() > kLongest) text += "...";
  return text;
}

// Decimal digits only, from `least` to `most`.
std::optional<std::int64_t> wholeNumber(std::string_view text, std::int64_t least,
                                        std::int64_t most) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > most) return std::nullopt;  // also keeps the sum from overflowing
  }
  if (value < least) return std::nullopt;
  return value;
}

struct Option {
  std::string_view prefix;
  std::int64_t least;
  std::int64_t most;
  const char* rule;  // what a value must be, for the message
};

constexpr std::int64_t kMostPID = 2147483647;
constexpr Option kExcludePID{"--exclude-pid=", 1, kMostPID,
                             "a process ID must be a whole number from 1 to 2147483647"};
constexpr Option kIncludePID{"--include-pid=", 1, kMostPID,
                             "a process ID must be a whole number from 1 to 2147483647"};
constexpr Option kSampleRate{"--sample-rate=", 8000, 192000,
                             "the sample rate must be a whole number from 8000 to 192000"};
constexpr Option kChannels{"--channels=", 1, 2, "the channel count must be 1 or 2"};

}  // namespace

std::optional<std::string> readOptions(int argc, const char* const* argv,
                                       capture::Options& options) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view argument(argv[i]);
    for (const Option* option : {&kExcludePID, &kIncludePID, &kSampleRate, &kChannels}) {
      if (!argument.starts_with(option->prefix)) continue;
      const std::optional<std::int64_t> value =
          wholeNumber(argument.substr(option->prefix.size()), option->least, option->most);
      if (!value) return quoted(argument) + ": " + option->rule;
      if (option == &kExcludePID) {
        options.excludePIDs.push_back(static_cast<std::int32_t>(*value));
      } else if (option == &kIncludePID) {
        options.includePIDs.push_back(static_cast<std::int32_t>(*value));
      } else if (option == &kSampleRate) {
        options.sampleRate = *value;
      } else {
        options.channels = *value;
      }
    }
  }
  return std::nullopt;
}

}  // namespace app
