// The server's processes, as mic-users mode asks about them: one entry per
// process that has clients on the server, in the server's client order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace coreaudio::pulse {

struct ProcessEntry {
  // application.id, else application.process.binary; empty when neither.
  std::optional<std::string> bundleID;
  // Records from a real input (not a monitor), uncorked, not a level meter.
  bool runningInput = false;
};

// Connects, takes one snapshot of clients, recording streams and sources,
// and disconnects. False when the server cannot be reached.
bool snapshotProcesses(std::vector<ProcessEntry>& processes);

}  // namespace coreaudio::pulse
