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
//                 each may also list "inputDevices": [ids] (its "pdv#" in
//                 the input scope; [] unless given) and "inputDevicesStatus"
//   "devices":    [{"id", "subTaps": [ids], "subDevices": [ids],
//                   "subTapsStatus", "subDevicesStatus"}, ...]   other
//                 processes' devices: an aggregate's "atap" and "agrp"
//   "processListSize":  byte size the size query answers (4 per process)
//   "processListFill":  ids the data query writes (all that fit)
//   "processListShort": "truncate" | "fail"   a data query whose buffer is
//                 too small for every process writes what fits, or fails
//                 with '!siz' (both as the HAL may)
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
//                 "nominalRate": n makes the device's "nsrt" answer n
//                 instead of the stream's rate (a change under way)
//   "inputStreams": 1      input streams the aggregate lists ("stm#", "inpt")
//   "inputStreamsFromCycle": n   the list is empty until the IO thread
//                 reaches cycle n; then the device's format listener gets a
//                 report (as the HAL notifies "stm#"), its first cycle after it
//   "propertyStatus": {"nsrt" | "stm#" | "sfmt" | "tfmt": status}   that
//                 property's reads fail with the status
//   "startWaitsMs": t   AudioDeviceStart returns only after t ms, or as soon
//                 as the aggregate device is destroyed (then with '!dev'), as
//                 with "tapautostart" while nothing plays
//   "startIgnoresDestroy": true   the waiting start keeps waiting its t ms
//                 when the device is destroyed meanwhile
//   "startOnDestroy": s   what a start answers when the device was destroyed
//                 under it ('!dev' unless given; the HAL may answer 0)
//   "hangMs":     {"<operation name>": t, ...}   that call returns only after
//                 t ms, logged when it begins (a server that restarts)
//   Exit-time destructors (std::exit's) that run while a waiting start or a
//   hanging call is in progress on another thread log {"op": "exitDuringCall"}.
//   "ioPauses":   [{"atCycle": n, "ms": t, "catchUp": false,
//                   "restart": false}, ...]   the
//                 device delivers no cycle for t ms from cycle n on
//                 (counted from the cycle's start: the reports of changes
//                 at that cycle are part of the pause). Then it
//                 goes on at its period, its sample time jumped by the pause
//                 (the frames meanwhile were never delivered, and the samples
//                 go on from the jumped time); or, with "catchUp": true, the
//                 cycles it held back come at once, their sample times
//                 running on, then the rest at the period. With "restart":
//                 true the device started its IO over: its sample time counts
//                 from 0 again after the pause (the samples still go on from
//                 the jumped time). Logs {"op":
//                 "ioPaused", "micros": m, "catchUp": c}, how long the pause
//                 really lasted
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
//                 delivered once the listener has returned (or after five
//                 seconds). A mono tap description makes the tap's format one
//                 channel. Descriptions log their list as "excluded" or
//                 "included"; setProcesses and AudioTapSetDescription log
//                 theirs as "processes".
//   "tapsFollowProcesses": true   what tapsFollowProcesses() answers
//   "cyclesKeepTime": true   what cyclesKeepTime() answers: false makes the
//                 fake a device whose IO cycles can stop, as the HAL's, so the
//                 tool keeps the stream's time itself
// Every call of the IO block gets an input time whose sample time (valid,
// flags kTimeStampSampleTimeValid | kTimeStampHostTimeValid) is the device's
// frame count at the cycle's first frame, as the HAL's: it runs on from
// cycle to cycle, also when a cycle comes late, and jumps only over frames
// the device never delivered. A late wake of the fake's IO thread is caught
// up at once, as the HAL delivers held-back cycles.
// requestFormatReport posts one more report to the device's format listener
// and logs {"op": "requestFormatReport"}.
// Log: every call as one JSON object {"op": name, ...arguments}; for a process,
// also appended line by line to the file named by VESK_FAKE_LOG. The IO thread
// times every call of the IO block: AudioDeviceStop's entry also holds
// "framesDelivered" and "longestBlockMicros" (the longest call, in
// microseconds). When the scripted cycles are done, it logs {"op": "ioDone",
// "frames": n, "longestLateMicros": l}, l how much later than its period a
// cycle came at worst, scripted pauses aside (a loaded machine's stall, or a
// listener that took long). removeListeners is logged as {"op":
// "removeListeners"}.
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
// (frames of its sample time, from the device start). Exact in 32-bit float.
inline float sampleValue(std::uint64_t frame, std::uint32_t channel) {
  return static_cast<float>((frame % 1048576U) * 8U + channel % 8U);
}

}  // namespace coreaudio::fake
