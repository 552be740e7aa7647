// What the graph's nodes carry, as the capture and the process list judge
// it from a session's registry: whose sound the capture records, which of
// its two inputs each port feeds, and which sources are real inputs.
//
// A loopback or a virtual device is two nodes that share a link group: one
// takes the sound in (an output of its own, or a recorder), the other gives
// it out (a playback stream, or a source). A node whose group takes in what
// an output plays carries that output's sound a second time.
#pragma once

#include <cstdint>
#include <string>

#include "coreaudio/pipewire/session.h"

namespace coreaudio::pipewire {

// Whether the capture whose node is `ours` records node `id`: an
// application's playback stream (a loopback's playback half included),
// described by the daemon, never ours, never a recorder, an output or an
// input, and not the playback half of a virtual output (remap, combine or
// filter sinks), whose sound the capture already has from the applications
// that play to it. The one place that decides which nodes are heard.
bool recordsNode(const Session& session, std::uint32_t id, std::uint32_t ours);

// Which of the capture's two inputs a port of `channel` feeds: bit 0 the
// left (FL), bit 1 the right (FR). Left and right channels of any layout go
// to their side; a mono port, the centre and the LFE go to both, unscaled.
unsigned inputsForChannel(const std::string& channel);

// Whether a node's link group takes in what an output plays: the group
// holds an output, or a recorder of an output's monitor. Its source (a
// remap of a monitor) is then no microphone, and its playback stream no
// application.
bool carriesAnOutput(const Session& session, const GraphNode& node);

// A source a microphone-user records from: Audio/Source and its kinds,
// unless it carries an output.
bool isRealInput(const Session& session, const GraphNode* node);

}  // namespace coreaudio::pipewire
