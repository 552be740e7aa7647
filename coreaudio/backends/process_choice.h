// Which applications' streams a capture takes when the tool chooses
// processes: the tap description's process list, as the PIDs it names, and
// the verdict on one stream from its client's process.
//
// The tool lists every member of the trees it follows, as it found them in
// the process table. A choice also knows when the looks at the table its
// list came from began (`listedAt`): a process that started before that
// moment was in the table, so the list alone judges it. A process that
// started later (a child that starts playing while, or after, the table was
// read) is judged by its nearest ancestor the list has judged: named when
// that ancestor is listed. So a new child of an excluded tree is left out
// from its first cycle, and one of an excluded tree inside an included one
// too.
//
// Threads: a source keeps its choice on its own loop thread; ProcessChoice
// is a value, and judging reads /proc. The look stamp (noteTableLook,
// takeTableLookStart) is shared by the thread that reads the table and the
// one that makes the choice: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "coreaudio/coreaudio.h"

namespace coreaudio::backends {

// A process object as the layer answers "id2p": the PID, offset into a range
// of ids of its own. A process that plays nothing gets one too; it names no
// stream.
inline constexpr AudioObjectID kFirstPIDProcessID = 0x40000000;
inline constexpr std::int32_t kLargestPID = 0x3fffffff;
inline AudioObjectID processObjectOfPID(std::int32_t pid) {
  return pid > 0 && pid <= kLargestPID ? kFirstPIDProcessID + static_cast<AudioObjectID>(pid) : 0;
}

// A stream's client process, and the verdict on it.
struct StreamClient {
  std::int32_t pid = 0;       // 0: not told
  std::uint64_t started = 0;  // its start time when first judged; 0: ended or not told
  std::int32_t parent = 0;    // its parent when first judged
  bool judged = false;        // by a choice that leaves something out
  bool taken = true;
};

class ProcessChoice {
 public:
  // Everything: no stream is named and none is left out.
  ProcessChoice() = default;
  // `objects` as the description lists them; `onlyNamed` for a mixdown of
  // the listed processes, else every process but them. `listedAt`: when the
  // looks at the table the list came from began (process start time units,
  // as takeTableLookStart() gives it); 0 when not known, so only ancestors
  // judge a process the list does not name.
  ProcessChoice(const std::vector<AudioObjectID>& objects, bool onlyNamed,
                std::uint64_t listedAt = 0);

  // True when some stream may be left out: a mixdown, or a list.
  bool limits() const { return onlyNamed_ || !pids_.empty(); }

  // Judges `client` anew: whether its stream is taken. Without limits
  // everything is, and nothing is read. A client judged before keeps its
  // verdict once its process has ended (or its PID names another process):
  // no list made from now on holds that process, yet its stream may still
  // play (a client that forked after connecting, a stream on its way out).
  // It keeps it too once its parent has changed: its parent ended and it was
  // adopted, so a table read since shows it outside the tree it was born in.
  void judge(StreamClient& client) const;

  // Whether the stream of a client with process ID `pid` (0: not told),
  // judged for the first time, is taken.
  bool takes(std::int32_t pid) const;

  bool operator==(const ProcessChoice&) const = default;

 private:
  bool listed(std::int32_t pid) const;
  bool named(ProcessInfo process, bool runs) const;

  bool onlyNamed_ = false;
  std::vector<std::int32_t> pids_;  // sorted
  std::uint64_t listedAt_ = 0;
};

// Fills the parent and start time of `process.pid` from /proc; false when
// it has ended. Any thread.
bool readProcess(ProcessInfo& process);

// The time now in the unit of a process's start time (clock ticks since
// boot, rounded down): a process whose start time is below it started
// before now.
std::uint64_t processClockNow();

// listProcesses tells when each look at the table begins; the choice made
// from what it found takes the earliest look since the last take (0: none).
void noteTableLook();
std::uint64_t takeTableLookStart();

}  // namespace coreaudio::backends
