// The fake audio layer (tests only): scripted results, a log of every call,
// and an IO thread that drives the installed IO block with known samples.
//
// Script (JSON; in-process through reset(), or for a process through the
// VESK_FAKE_SCRIPT environment variable holding the JSON text):
//   "status":     {"<operation name>": status, ...}   result per operation (0)
//   "tapID", "aggregateID":  ids handed out (defaults 0x21, 0x41; 0 allowed)
//   "format":     {"sampleRate": 48000 | "nan" | "inf", "flags": 0x9, "channels": 2,
//                  "bits": 32}
//   "processes":  [{"id", "piri", "piriStatus", "pbid": "text" | null,
//                   "pbidHex": "raw bytes in hex", "pbidStatus"}, ...]
//   "processListSize":  byte size the size query answers (4 per process)
//   "processListFill":  ids the data query writes (all that fit)
//   "io":         {"frames": 480, "periodMs": 10, "cycles": -1 (no end),
//                  "thenPeriodMs": p (after the cycles, go on at this period),
//                  "layout": "interleaved" | "planar", "buffers": n}
//   "loseDeviceAfterCycles": n, "lostStatus": s   the device dies after n cycles
//   "tone":       {"frequency": 440, "amplitude": 0.5}   every channel carries
//                 this sine, continuous in time across format changes, instead
//                 of the counter of sampleValue
//   "formatChanges": [{"atCycle": n, "sampleRate": r, "channels": c,
//                      "flags": f, "bits": b, "frames": n, "readStatus": s}, ...]
//                 from cycle n on the tap delivers this format ("flags" 0x9,
//                 "bits" 32 and "frames" the same cycle length in time unless
//                 given). As the HAL would, the change is reported to the
//                 format listener on a backend thread, never the IO thread,
//                 with the format read afresh ("readStatus": that read fails);
//                 the first cycle in the new format is delivered once the
//                 listener has returned (or after a second), so tests see a
//                 known order. "tfmt" reads give the current format. The
//                 listener's thread ends when the tap is destroyed.
//   "aggregate":  {"sampleRate": r, "channels": c, "flags": f, "bits": b}
//                 the format the aggregate device's input stream delivers and
//                 reports ("nsrt" on the device, "sfmt" on its input stream),
//                 when it differs from the tap's "tfmt"; the IO thread then
//                 delivers cycles of the same length in time at that rate.
//                 Without it the aggregate delivers and reports the tap's
//                 current format, and follows its "formatChanges".
//   "aggregateChanges": [{"atCycle": n, "sampleRate": r, ...}, ...]
//                 as "formatChanges", for the aggregate's rate or stream
//                 format: reported to the device's format listener as the
//                 tap's changes are to the tap's; "tfmt" does not change.
//   "inputStreams": 1      input streams the aggregate lists ("stm#", "inpt")
//   "propertyStatus": {"nsrt" | "stm#" | "sfmt" | "tfmt": status}   that
//                 property's reads fail with the status
//   "startWaitsMs": t   AudioDeviceStart returns only after t ms, or as soon
//                 as the aggregate device is destroyed (then with '!dev'), as
//                 with "tapautostart" while nothing plays
//   "ioPauses":   [{"atCycle": n, "ms": t}, ...]   the device delivers no
//                 cycle for t ms from cycle n on, then goes on at its period
//                 (no catching up); logs {"op": "ioPaused", "micros": m}, how
//                 long the pause really lasted
//   "nullDataCycles": [n, ...]   those cycles come with every buffer's mData
//                 null and its byte size given (a disabled stream)
//   "machine":    [{"pid": p, "ppid": q, "object": id, "joinAtCycle": n,
//                   "leaveAtCycle": m}, ...]   the machine's processes
//                 (listProcesses) from cycle n (0: from the start) until
//                 cycle m (never); "id2p" of p answers `id` meanwhile (0
//                 without one: a process that plays nothing), and 0 for any
//                 other PID. Its "joinAtCycle" is its start time, so an
//                 entry that takes over the PID of one that left is another
//                 process. A join or leave logs {"op": "processJoined" |
//                 "processLeft", "pid", "atCycle"} and is reported to the
//                 process list listener on the backend thread; that cycle is
//                 delivered once the listener has returned (or after a
//                 second). A mono tap description makes the tap's format one
//                 channel. Descriptions log their list as "excluded" or
//                 "included"; setProcesses and AudioTapSetDescription log
//                 theirs as "processes".
//   "tapsFollowProcesses": true   what tapsFollowProcesses() answers
//   "cyclesKeepTime": true   what cyclesKeepTime() answers: false makes the
//                 fake a device whose IO cycles can stop, as the HAL's, so the
//                 tool keeps the stream's time itself
// Log: every call as one JSON object {"op": name, ...arguments}; for a process,
// also appended line by line to the file named by VESK_FAKE_LOG. The IO thread
// times every call of the IO block: AudioDeviceStop's entry also holds
// "framesDelivered" and "longestBlockMicros" (the longest call, in
// microseconds). When the scripted cycles are done, it logs {"op": "ioDone",
// "frames": n}. removeListeners is logged as {"op": "removeListeners"}.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "coreaudio/coreaudio.h"

namespace coreaudio::fake {

// Replaces the script, forgets every object and clears the log. Stops a
// running IO thread first.
void reset(const nlohmann::json& script);

// The calls made since the last reset, oldest first.
std::vector<nlohmann::json> calls();

// The IO block installed by the last AudioDeviceCreateIOProcIDWithBlock.
IOBlock installedBlock();

// The sample the fake device delivers for channel `channel` of frame `frame`
// (frames counted from the device start). Exact in 32-bit float.
inline float sampleValue(std::uint64_t frame, std::uint32_t channel) {
  return static_cast<float>((frame % 1048576U) * 8U + channel % 8U);
}

}  // namespace coreaudio::fake
