// The daemon's processes, as mic-users mode asks about them: one entry per
// application.process.id among the registry's clients, in registry order.
// An entry runs input when it runs a recording stream linked to a real input
// (an Audio/Source node): not a sink's monitor, not a capture-sink stream,
// not a level meter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coreaudio/backends/backend.h"
#include "coreaudio/pipewire/session.h"

namespace coreaudio::pipewire {

// Reads the registry once and disconnects: through `connection` when one is
// given (opened watching recorders, and perhaps not ready yet), else through
// one of its own. False when the daemon cannot be reached or has not
// answered by `deadline` (monotonic ns).
bool snapshotProcesses(std::vector<backends::ProcessEntry>& processes, std::uint64_t deadline,
                       std::unique_ptr<Connection> connection);

}  // namespace coreaudio::pipewire
