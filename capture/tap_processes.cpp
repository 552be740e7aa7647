// The tap's processes: the trees of the named PIDs, as process objects.
#include "capture/tap_processes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace capture {

using namespace coreaudio;

namespace {

// Set-up writes these before the listener is added; the listener alone
// uses them afterwards.
Options asked;
TapDescription* description = nullptr;
AudioObjectID followedTap = 0;
std::vector<AudioObjectID> listed;

// A process told apart from any later one that takes over its PID.
struct Identity {
  std::int32_t pid;
  std::uint64_t started;
  auto operator<=>(const Identity&) const = default;
};

// Each named PID stands for the process first seen with it: once that one
// has ended, a new process given the same PID is not taken for it. A PID the
// first table read did not hold named a process already gone: kNeverSeen.
std::unordered_map<std::int32_t, std::uint64_t> namedStarted;
constexpr std::uint64_t kNeverSeen = 0;  // a process that comes later starts later
// The members of the trees at the last look, as roots of the next one: a
// process whose parent ends is adopted by another, and stays in its tree as
// long as it is seen at every look. Sorted.
std::vector<Identity> excludedBefore;
std::vector<Identity> includedBefore;

// The named `roots` that are still the processes first seen with their PIDs,
// and the processes of `before` still in `table`. A root a table that was
// `read` does not hold has ended, or never ran: it names nothing, now or when
// a new process takes its PID. When the table could not be read, every root.
std::vector<std::int32_t> rootsNow(const std::vector<ProcessInfo>& table, bool read,
                                   const std::vector<std::int32_t>& roots,
                                   const std::vector<Identity>& before) {
  std::unordered_map<std::int32_t, std::uint64_t> present;
  present.reserve(table.size());
  for (const ProcessInfo& process : table) present.emplace(process.pid, process.started);
  std::vector<std::int32_t> all;
  for (const std::int32_t pid : roots) {
    const auto seen = present.find(pid);
    if (seen == present.end()) {
      if (read) {
        namedStarted.try_emplace(pid, kNeverSeen);
      } else {
        all.push_back(pid);
      }
      continue;
    }
    const auto [first, fresh] = namedStarted.try_emplace(pid, seen->second);
    if (first->second == seen->second) all.push_back(pid);
  }
  for (const ProcessInfo& process : table) {
    if (std::binary_search(before.begin(), before.end(), Identity{process.pid, process.started})) {
      all.push_back(process.pid);
    }
  }
  return all;
}

// The processes of `table` among `pids`, sorted.
std::vector<Identity> identities(const std::vector<ProcessInfo>& table,
                                 const std::vector<std::int32_t>& pids) {
  std::vector<Identity> found;
  for (const ProcessInfo& process : table) {
    if (std::binary_search(pids.begin(), pids.end(), process.pid)) {
      found.push_back({process.pid, process.started});
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The process object of `pid`, or 0 when it has none (not using audio, or
// gone).
AudioObjectID processObjectOf(std::int32_t pid) {
  const AudioObjectPropertyAddress address{kTranslatePIDToProcess, kScopeGlobal, 0};
  AudioObjectID object = 0;
  UInt32 size = sizeof object;
  const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid,
                                                     &pid, &size, &object);
  return status == 0 && size == sizeof object ? object : 0;
}

// Translates `pids`, read from `table`, into `objects`. False when the table
// no longer holds the same processes at those PIDs afterwards: a PID that
// changed hands between the look at the table and its translation names the
// newcomer.
bool objectsOf(const std::vector<ProcessInfo>& table, const std::vector<std::int32_t>& pids,
               std::vector<AudioObjectID>& objects) {
  objects.clear();
  for (const std::int32_t pid : pids) {
    if (const AudioObjectID object = processObjectOf(pid); object != 0) objects.push_back(object);
  }
  std::vector<ProcessInfo> after;
  if (!listProcesses(after)) return true;  // nothing to compare with
  return identities(after, pids) == identities(table, pids);
}

// One look: the table, the trees in it, and their process objects. False
// when the table changed at those PIDs meanwhile.
bool lookOnce(std::vector<AudioObjectID>& objects) {
  std::vector<ProcessInfo> table;
  const bool read = listProcesses(table);
  if (!read) table.clear();
  const std::vector<std::int32_t> excluded =
      treeMembers(table, rootsNow(table, read, asked.excludePIDs, excludedBefore));
  std::vector<std::int32_t> pids;
  if (asked.includePIDs.empty()) {
    pids = excluded;
  } else {
    const std::vector<std::int32_t> included =
        treeMembers(table, rootsNow(table, read, asked.includePIDs, includedBefore));
    for (const std::int32_t pid : included) {
      if (!std::binary_search(excluded.begin(), excluded.end(), pid)) pids.push_back(pid);
    }
    includedBefore = identities(table, included);
  }
  excludedBefore = identities(table, excluded);
  return objectsOf(table, pids, objects);
}

// The process objects the description lists now: the included trees less
// the excluded ones when any PID is included, else the excluded trees.
std::vector<AudioObjectID> processesNow() {
  std::vector<AudioObjectID> objects;
  // A process that ends, and one that takes over its PID, between the look
  // at the table and the translation: look again. A few tries settle it; a
  // machine that keeps changing that fast is reported again by the
  // listener.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (lookOnce(objects)) break;
  }
  std::sort(objects.begin(), objects.end());
  objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
  return objects;
}

void onProcessListChanged() {
  std::vector<AudioObjectID> now = processesNow();
  if (now == listed) return;
  listed = std::move(now);
  setProcesses(description, listed.data(), listed.size());
  AudioTapSetDescription(followedTap, description);
}

}  // namespace

std::vector<std::int32_t> treeMembers(const std::vector<ProcessInfo>& table,
                                      const std::vector<std::int32_t>& roots) {
  std::unordered_multimap<std::int32_t, std::int32_t> childrenOf;
  childrenOf.reserve(table.size());
  for (const ProcessInfo& process : table) {
    if (process.parent != process.pid) childrenOf.emplace(process.parent, process.pid);
  }
  std::unordered_set<std::int32_t> members(roots.begin(), roots.end());
  std::vector<std::int32_t> pending(members.begin(), members.end());
  while (!pending.empty()) {
    const std::int32_t parent = pending.back();
    pending.pop_back();
    const auto [first, last] = childrenOf.equal_range(parent);
    for (auto child = first; child != last; ++child) {
      if (members.insert(child->second).second) pending.push_back(child->second);
    }
  }
  std::vector<std::int32_t> sorted(members.begin(), members.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

TapDescription* describeTap(const Options& options) {
  asked = options;
  const bool mono = options.channels == 1;
  listed = options.limitsProcesses() ? processesNow() : std::vector<AudioObjectID>{};
  const AudioObjectID* list = listed.empty() ? nullptr : listed.data();
  if (options.includePIDs.empty()) {
    description = mono ? monoGlobalTapButExcludeProcesses(list, listed.size())
                       : stereoGlobalTapButExcludeProcesses(list, listed.size());
  } else {
    description = mono ? monoMixdownOfProcesses(list, listed.size())
                       : stereoMixdownOfProcesses(list, listed.size());
  }
  return description;
}

void followProcesses(AudioObjectID tap) {
  if (!asked.limitsProcesses() || description == nullptr) return;
  followedTap = tap;
  AudioHardwareAddProcessListListener(onProcessListChanged);
}

}  // namespace capture
