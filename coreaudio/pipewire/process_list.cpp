// One look at the registry: clients, recording streams and their links, made
// into the process list of mic-users mode.
#include "coreaudio/pipewire/process_list.h"

#include <map>

#include "coreaudio/cycles/cycle_clock.h"
#include "coreaudio/pipewire/session.h"

namespace coreaudio::pipewire {

namespace {

bool isRealInput(const GraphNode* node) {
  // Audio/Source and its kinds (Audio/Source/Virtual); a sink's monitor is
  // the sink node itself, Audio/Sink.
  return node && node->mediaClass.rfind("Audio/Source", 0) == 0;
}

}  // namespace

bool snapshotProcesses(std::vector<ProcessEntry>& processes, std::uint64_t deadline) {
  processes.clear();
  std::uint64_t now = cycles::monotonicNow();
  auto remaining = static_cast<std::int64_t>(deadline > now ? deadline - now : 0);
  ThreadLoop loop("vesk-mic-users");
  if (!loop.running()) return false;
  LoopLock lock(loop);
  Session session(loop, nullptr);
  if (session.connect("Vesk mic-users", true) != 0) return false;
  loop.waitUntil([&] { return session.ready() || session.error() != 0; },
                 loop.deadlineIn(remaining));
  if (!session.ready()) return false;

  std::map<std::string, std::size_t> processOfKey;
  std::map<std::uint32_t, std::size_t> processOfClient;
  for (const GraphClient& client : session.clients()) {
    // A client that gives no process id is a process of its own.
    std::string key = client.processID.empty() ? "client#" + std::to_string(client.id)
                                               : client.processID + "@" + client.host;
    auto [entry, isNew] = processOfKey.try_emplace(key, processes.size());
    if (isNew) {
      std::optional<std::string> bundleID;
      if (!client.appID.empty()) {
        bundleID = client.appID;
      } else if (!client.binary.empty()) {
        bundleID = client.binary;
      }
      processes.push_back({bundleID, false});
    }
    processOfClient[client.id] = entry->second;
  }
  for (const auto& [id, link] : session.links()) {
    const GraphNode* recorder = session.node(link.input);
    if (!recorder || recorder->mediaClass != "Stream/Input/Audio") continue;
    if (recorder->state != PW_NODE_STATE_RUNNING || recorder->captureSink || recorder->peaks)
      continue;
    if (!isRealInput(session.node(link.output))) continue;
    auto process = processOfClient.find(recorder->client);
    if (process != processOfClient.end()) processes[process->second].runningInput = true;
  }
  return true;
}

}  // namespace coreaudio::pipewire
