// The process list of mic-users mode, gathered from a server's clients the
// same way on every backend: clients of one process are one entry, in the
// order the server lists them. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "coreaudio/backends/backend.h"

namespace coreaudio::backends {

class ProcessList {
 public:
  // Fills `processes`, which it empties first.
  explicit ProcessList(std::vector<ProcessEntry>& processes);

  // A client as the server describes it; an empty text is one not given.
  // A process is known by its id on its host; a client that gives no id is a
  // process of its own. application.id names it, else its binary.
  void addClient(std::uint32_t client, const std::string& processID, const std::string& host,
                 const std::string& appID, const std::string& binary);
  // `client` runs input; a client not added (a module's stream) is passed
  // over.
  void runsInput(std::uint32_t client);

 private:
  std::vector<ProcessEntry>& processes_;
  std::map<std::string, std::size_t> processOfKey_;
  std::map<std::uint32_t, std::size_t> processOfClient_;
};

}  // namespace coreaudio::backends
