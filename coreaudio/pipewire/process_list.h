// The daemon's processes, as mic-users mode asks about them: one entry per
// application.process.id among the registry's clients, in registry order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace coreaudio::pipewire {

struct ProcessEntry {
  // application.id, else application.process.binary; none when neither.
  std::optional<std::string> bundleID;
  // Runs a recording stream linked to a real input (an Audio/Source node):
  // not a sink's monitor, not a capture-sink stream, not a level meter.
  bool runningInput = false;
};

// Connects, reads the registry once, and disconnects. False when the daemon
// cannot be reached or has not answered by `deadline` (monotonic ns).
bool snapshotProcesses(std::vector<ProcessEntry>& processes, std::uint64_t deadline);

}  // namespace coreaudio::pipewire
