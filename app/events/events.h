// The house's ground floor: event lines and complete writes, which every
// other room uses and which use none of them.
//
// Event lines: one compact JSON object per line on standard error, the
// tool's only channel for status ("format", "error"). emit and fail run on
// the main thread, or on whichever thread ends the tool; emitBy's write runs
// on a helper thread of its own. Complete writes: app/events/write_all.h.
//
// Standard error belongs to the event lines alone: keepStandardErrorForEvents
// moves them to a private copy of it and leaves descriptor 2 on /dev/null, so
// that what the loaded libraries print (a sound server's client library
// logging, or warning of a missing cookie) never reaches the parent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

// Duplicates standard error onto a private close-on-exec descriptor that
// every event line from then on is written to, and opens /dev/null on
// descriptor 2. Call once, first thing in main, after descriptors 0 to 2 are
// open and before any other thread runs or any library is loaded. When a
// step fails, the event lines stay on descriptor 2.
void keepStandardErrorForEvents();

// The descriptor event lines are written to: standard error's private copy,
// or descriptor 2 before keepStandardErrorForEvents (or when it failed).
int eventDescriptor();

// Event objects keep their members in insertion order, "event" first.
using Event = nlohmann::ordered_json;

// The serialised line ("...}\n"), or nothing when the object cannot be
// serialised (a string that is not valid UTF-8).
std::optional<std::string> eventLine(const Event& event);

// Writes one event line on eventDescriptor(), or nothing at all when the
// object cannot be serialised. Reports no failure.
void emit(const Event& event);

// Writes one event line on eventDescriptor(), waiting for it at most until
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
