// The server's processes, as mic-users mode asks about them: one entry per
// process that has clients on the server, in the server's client order.
#pragma once

#include <vector>

#include "coreaudio/backends/backend.h"

namespace coreaudio::pulse {

// Connects, takes one snapshot of clients, recording streams and sources,
// and disconnects. False when the server cannot be reached. An entry runs
// input when it records from a real input (not a monitor, nor a virtual
// source made from one), uncorked, and is not a level meter.
bool snapshotProcesses(std::vector<backends::ProcessEntry>& processes);

}  // namespace coreaudio::pulse
