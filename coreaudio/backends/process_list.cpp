// Clients grouped into processes (process_list.h).
#include "coreaudio/backends/process_list.h"

namespace coreaudio::backends {

ProcessList::ProcessList(std::vector<ProcessEntry>& processes) : processes_(processes) {
  processes_.clear();
}

void ProcessList::addClient(std::uint32_t client, const std::string& processID,
                            const std::string& host, const std::string& appID,
                            const std::string& binary) {
  // Client 7 without an id gets "client#7"; id 812 on host a gets "812@a", so equal ids on two
  // hosts stay apart.
  const std::string key =
      processID.empty() ? "client#" + std::to_string(client) : processID + "@" + host;
  // The size before the append is the new entry's index. A known key keeps its old index, and its
  // first client's name stands, even if empty.
  auto [entry, isNew] = processOfKey_.try_emplace(key, processes_.size());
  if (isNew) {
    ProcessEntry process;
    if (!appID.empty()) {
      process.bundleID = appID;
    } else if (!binary.empty()) {
      process.bundleID = binary;
    }
    processes_.push_back(std::move(process));
  }
  // An index, unlike a pointer, survives the vector's growth, but entries must not be reordered or
  // erased between calls.
  processOfClient_[client] = entry->second;
}

void ProcessList::runsInput(std::uint32_t client) {
  auto process = processOfClient_.find(client);
  if (process != processOfClient_.end()) processes_[process->second].runningInput = true;
}

}  // namespace coreaudio::backends
