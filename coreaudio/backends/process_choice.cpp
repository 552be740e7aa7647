// A stream's verdict from the process list of the tap's description.
#include "coreaudio/backends/process_choice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace coreaudio::backends {

namespace {
// A chain of parents longer than this is a table read while processes came
// and went: it ends there.
constexpr int kLongestChain = 4096;
}  // namespace

ProcessChoice::ProcessChoice(const std::vector<AudioObjectID>& objects, bool onlyNamed)
    : onlyNamed_(onlyNamed) {
  for (const AudioObjectID object : objects) {
    if (object > kFirstPIDProcessID &&
        object - kFirstPIDProcessID <= static_cast<AudioObjectID>(kLargestPID)) {
      pids_.push_back(static_cast<std::int32_t>(object - kFirstPIDProcessID));
    }
  }
  std::sort(pids_.begin(), pids_.end());
  pids_.erase(std::unique(pids_.begin(), pids_.end()), pids_.end());
}

// The parent and start time in /proc/PID/stat: "pid (comm) state ppid ...".
// The command name may hold blanks and parentheses, so the fields are counted
// from its last ')'. Field 4 is the parent, field 22 the start time (clock
// ticks since boot).
bool readProcess(ProcessInfo& process) {
  const std::string path = "/proc/" + std::to_string(process.pid) + "/stat";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) return false;  // ended meanwhile
  char line[1024];
  const std::size_t read = std::fread(line, 1, sizeof line - 1, file.get());
  line[read] = '\0';
  const char* end = std::strrchr(line, ')');
  if (end == nullptr) return false;
  char state = 0;
  int parent = 0;
  unsigned long long started = 0;
  // Fields 5 to 21 are skipped.
  if (std::sscanf(end + 1,
                  " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &state, &parent, &started) != 3) {
    return false;
  }
  process.parent = parent;
  process.started = started;
  return true;
}

bool parentOf(std::int32_t pid, std::int32_t& parent) {
  ProcessInfo process{pid, 0};
  if (pid <= 0 || !readProcess(process)) return false;
  parent = process.parent;
  return true;
}

bool ProcessChoice::named(std::int32_t pid, bool lookedAt) const {
  if (pid <= 0 || pids_.empty()) return false;
  if (std::binary_search(pids_.begin(), pids_.end(), pid)) return true;
  if (lookedAt) return false;
  std::int32_t process = pid;
  for (int step = 0; step < kLongestChain; ++step) {
    std::int32_t parent = 0;
    if (!parentOf(process, parent) || parent <= 0 || parent == process) return false;
    if (std::binary_search(pids_.begin(), pids_.end(), parent)) return true;
    process = parent;
  }
  return false;
}

bool ProcessChoice::takes(std::int32_t pid, bool lookedAt) const {
  if (!limits()) return true;
  return named(pid, lookedAt) == onlyNamed_;
}

}  // namespace coreaudio::backends
