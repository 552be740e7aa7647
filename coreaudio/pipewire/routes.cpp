// The capture's and the process list's judgement of the graph (routes.h).
#include "coreaudio/pipewire/routes.h"

#include <array>
#include <string_view>

namespace coreaudio::pipewire {

namespace {

bool isOutput(const GraphNode* node) {
  return node && node->mediaClass == "Audio/Sink";
}

// A recorder whose sound comes from an output: a capture of the sink, or a
// stream linked from an output's monitor ports.
bool recordsAnOutput(const Session& session, std::uint32_t id, const GraphNode& node) {
  if (node.mediaClass != "Stream/Input/Audio") return false;
  if (node.captureSink) return true;
  for (const auto& [linkID, link] : session.links()) {
    if (link.input == id && isOutput(session.node(link.output))) return true;
  }
  return false;
}

}  // namespace

bool carriesAnOutput(const Session& session, const GraphNode& node) {
  if (node.linkGroup.empty()) return false;
  for (const auto& [id, other] : session.nodes()) {
    if (other.linkGroup != node.linkGroup) continue;
    if (isOutput(&other) || recordsAnOutput(session, id, other)) return true;
  }
  return false;
}

bool recordsNode(const Session& session, std::uint32_t id, std::uint32_t ours) {
  const GraphNode* node = session.node(id);
  return id != ours && node && node->described && node->mediaClass == "Stream/Output/Audio" &&
         !carriesAnOutput(session, *node);
}

unsigned inputsForChannel(const std::string& channel) {
  static constexpr std::array<std::string_view, 10> kLeft = {"FL",  "SL",  "RL",  "FLC", "RLC",
                                                             "TFL", "TRL", "TSL", "FLW", "FLH"};
  static constexpr std::array<std::string_view, 10> kRight = {"FR",  "SR",  "RR",  "FRC", "RRC",
                                                              "TFR", "TRR", "TSR", "FRW", "FRH"};
  for (std::string_view left : kLeft) {
    if (channel == left) return 1u;
  }
  for (std::string_view right : kRight) {
    if (channel == right) return 2u;
  }
  return 3u;
}

bool isRealInput(const Session& session, const GraphNode* node) {
  // Audio/Source and its kinds (Audio/Source/Virtual); a sink's monitor is
  // the sink node itself, Audio/Sink.
  return node && node->mediaClass.rfind("Audio/Source", 0) == 0 && !carriesAnOutput(session, *node);
}

}  // namespace coreaudio::pipewire
