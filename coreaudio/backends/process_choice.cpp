// A stream's verdict from the process list of the tap's description.
#include "coreaudio/backends/process_choice.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace coreaudio::backends {

namespace {
// A chain of parents longer than this is a table read while processes came
// and went: it ends there.
constexpr int kLongestChain = 4096;

// The earliest look at the table since the last take; 0: none.
std::atomic<std::uint64_t> firstLook{0};
}  // namespace

ProcessChoice::ProcessChoice(const std::vector<AudioObjectID>& objects, bool onlyNamed,
                             std::uint64_t listedAt)
    : onlyNamed_(onlyNamed), listedAt_(listedAt) {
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
  if (process.pid <= 0) return false;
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

// Start times count clock ticks of the boot-time clock, rounded down.
std::uint64_t processClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
}

void noteTableLook() {
  std::uint64_t none = 0;
  firstLook.compare_exchange_strong(none, processClockNow());
}

std::uint64_t takeTableLookStart() {
  return firstLook.exchange(0);
}

bool ProcessChoice::listed(std::int32_t pid) const {
  return std::binary_search(pids_.begin(), pids_.end(), pid);
}

// The process, then each ancestor: the first one listed names it; the first
// one that started before the looks the list came from (it was in the table)
// and is not listed does not. A start time in the tick the looks began may
// be after them: such a process is passed over to its parent. `process` is
// as /proc gave it (`runs`), or only its PID once it has ended.
bool ProcessChoice::named(ProcessInfo process, bool runs) const {
  if (process.pid <= 0 || pids_.empty()) return false;
  for (int step = 0; step < kLongestChain; ++step) {
    if (listed(process.pid)) return true;
    if (!runs || process.started < listedAt_) return false;
    const std::int32_t child = process.pid;
    process = ProcessInfo{process.parent, 0};
    if (process.pid <= 0 || process.pid == child) return false;
    runs = readProcess(process);
  }
  return false;
}

void ProcessChoice::judge(StreamClient& client) const {
  if (!limits()) {
    client.taken = true;
    return;
  }
  ProcessInfo process{client.pid, 0};
  const bool runs = readProcess(process);
  if (client.judged &&
      (!runs || process.started != client.started || process.parent != client.parent)) {
    return;
  }
  client.judged = true;
  client.started = runs ? process.started : 0;
  client.parent = runs ? process.parent : 0;
  client.taken = named(process, runs) == onlyNamed_;
}

bool ProcessChoice::takes(std::int32_t pid) const {
  StreamClient client{pid};
  judge(client);
  return client.taken;
}

}  // namespace coreaudio::backends
