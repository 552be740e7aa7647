// One look at the registry: clients, recording streams and their links, made
// into the process list of mic-users mode.
#include "coreaudio/pipewire/process_list.h"

#include "coreaudio/backends/process_list.h"
#include "coreaudio/pipewire/routes.h"

namespace coreaudio::pipewire {

namespace {

void readProcesses(const Session& session, std::vector<backends::ProcessEntry>& processes) {
  backends::ProcessList list(processes);
  for (const GraphClient& client : session.clients()) {
    list.addClient(client.id, client.processID, client.host, client.appID, client.binary);
  }
  // Goes link by link, so a recorder with two links from one microphone reaches runsInput twice
  // for the same client.
  for (const auto& [id, link] : session.links()) {
    const GraphNode* recorder = session.node(link.input);
    if (!recorder || recorder->mediaClass != "Stream/Input/Audio") continue;
    // A recorder that is linked but paused does not count as running input.
    if (recorder->state != PW_NODE_STATE_RUNNING || recorder->captureSink || recorder->peaks)
      continue;
    // The source node may be unknown here, as isRealInput turns null down; it also refuses an
    // Audio/Source whose link group carries an output's sound.
    if (isRealInput(session, session.node(link.output))) list.runsInput(recorder->client);
  }
}

}  // namespace

// Owns the connection by value, so every return path drops it.
bool snapshotProcesses(std::vector<backends::ProcessEntry>& processes, std::uint64_t deadline,
                       std::unique_ptr<Connection> connection) {
  processes.clear();
  if (!connection) {
    connection = std::make_unique<Connection>("vesk-mic-users");
    // The deadline is absolute: time spent opening leaves less for readWhenReady below.
    if (connection->open("Vesk mic-users", true, deadline) != 0) return false;
  }
  return connection->readWhenReady(deadline, [&](const Session& session) {
    readProcesses(session, processes);
    return true;
  });
}

}  // namespace coreaudio::pipewire
