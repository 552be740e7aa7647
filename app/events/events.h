// The house's ground floor: event lines and complete writes, which every
// other room uses and which use none of them.
//
// Event lines: one compact JSON object per line on standard error, the
// tool's only channel for status ("format", "error"). emit and fail run on
// the main thread, or on whichever thread ends the tool; emitBy's write runs
// on a helper thread of its own. Complete writes: app/events/write_all.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

// Event objects keep their members in insertion order, "event" first.
using Event = nlohmann::ordered_json;

// The serialised line ("...}\n"), or nothing when the object cannot be
// serialised (a string that is not valid UTF-8).
std::optional<std::string> eventLine(const Event& event);

// Writes one event line on standard error, or nothing at all when the
// object cannot be serialised. Reports no failure.
void emit(const Event& event);

// Writes one event line on standard error, waiting for it at most until
// `deadline`: the write runs on a helper thread that the process may leave
// behind, blocked, when it exits. True when the whole line was written.
bool emitBy(std::chrono::steady_clock::time_point deadline, const Event& event);

// Emits {"event":"error","code":code,"message":message} and exits with
// status 1, whether or not the line could be written whole: failBy waits
// for the line until `deadline`, fail for at most kFailLineBound.
inline constexpr std::chrono::milliseconds kFailLineBound{900};
[[noreturn]] void failBy(std::chrono::steady_clock::time_point deadline, const std::string& code,
                         const std::string& message);
[[noreturn]] void fail(const std::string& code, const std::string& message);

}  // namespace app
