// Which applications' streams a capture takes when the tool chooses
// processes: the tap description's process list, as the PIDs it names, and
// the verdict on one stream from its client's process ID.
//
// The tool lists every member of the trees it follows, looked at in the
// process table when the description was made. A stream of a process that
// started after that look (a child that starts playing later) is judged by
// its ancestors until the next description comes: named when one of them is
// listed, so it is taken, or left out, from its first cycle.
//
// Threads: a source keeps its choice on its own loop thread; set() and
// takes() are plain functions of the value, and takes() reads /proc.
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

class ProcessChoice {
 public:
  // Everything: no stream is named and none is left out.
  ProcessChoice() = default;
  // `objects` as the description lists them; `onlyNamed` for a mixdown of
  // the listed processes, else every process but them.
  ProcessChoice(const std::vector<AudioObjectID>& objects, bool onlyNamed);

  // True when some stream may be left out: a mixdown, or a list.
  bool limits() const { return onlyNamed_ || !pids_.empty(); }

  // Whether the stream of a client with process ID `pid` (0: not told) is
  // taken. `lookedAt`: the stream was there when this choice was made, so
  // the list has already judged its process; otherwise a process that is
  // not listed is judged by its ancestors.
  bool takes(std::int32_t pid, bool lookedAt) const;

  bool operator==(const ProcessChoice&) const = default;

 private:
  bool named(std::int32_t pid, bool lookedAt) const;

  bool onlyNamed_ = false;
  std::vector<std::int32_t> pids_;  // sorted
};

// Fills the parent and start time of `process.pid` from /proc; false when
// it has ended. Any thread.
bool readProcess(ProcessInfo& process);

// The parent of process `pid` now; false when it has ended.
bool parentOf(std::int32_t pid, std::int32_t& parent);

}  // namespace coreaudio::backends
