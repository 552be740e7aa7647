// The process-list walk behind mic-users mode, and its one answer line.
#include "micusers/mic_users.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/events/events.h"
#include "app/events/write_all.h"
#include "coreaudio/coreaudio.h"

namespace micusers {

using namespace coreaudio;

namespace {

// Room for processes that appear between the size query and the data query
// (often the one that has just begun recording), and how often the list is
// asked again when even that is not enough.
constexpr std::size_t kRoom = 16;
constexpr int kListTries = 4;

// The system's process list. The size query only hints: the list can grow
// before the data query, so that is given room, and asked again, with twice
// the room, when its answer fills the buffer or fails for its size.
std::vector<AudioObjectID> processList() {
  const AudioObjectPropertyAddress listAddress{kProcessList, kScopeGlobal, 0};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listAddress, 0, nullptr, &size) !=
      0) {
    return {};
  }
  std::size_t capacity = size / sizeof(AudioObjectID) + kRoom;
  for (int attempt = 0; attempt < kListTries; ++attempt, capacity *= 2) {
    std::vector<AudioObjectID> processes(capacity, 0);
    // Whole identifiers only: the data query is given the buffer's own byte
    // length.
    UInt32 bytes = static_cast<UInt32>(capacity * sizeof(AudioObjectID));
    const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &listAddress, 0,
                                                       nullptr, &bytes, processes.data());
    if (status == kBadPropertySizeStatus) continue;
    if (status != 0) return {};
    const std::size_t count = std::min<std::size_t>(bytes / sizeof(AudioObjectID), capacity);
    if (count == capacity) continue;  // full: there may be more
    processes.resize(count);
    return processes;
  }
  return {};
}

// An array of object ids, up to `most`; nullopt when it cannot be read.
std::optional<std::vector<AudioObjectID>> objectList(AudioObjectID object, std::uint32_t selector,
                                                     std::uint32_t scope, std::size_t most) {
  const AudioObjectPropertyAddress address{selector, scope, 0};
  std::vector<AudioObjectID> ids(most, 0);
  UInt32 bytes = static_cast<UInt32>(most * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &bytes, ids.data()) != 0) {
    return std::nullopt;
  }
  ids.resize(std::min<std::size_t>(bytes / sizeof(AudioObjectID), most));
  return ids;
}

// A device that is a process tap's aggregate and nothing else: it lists a
// sub-tap and no active sub-device (a capture of what plays, like this
// tool's own).
bool tapOnly(AudioObjectID device) {
  const auto taps = objectList(device, kAggregateSubTaps, kScopeGlobal, 16);
  const auto subDevices = objectList(device, kAggregateActiveSubDevices, kScopeGlobal, 16);
  return taps && !taps->empty() && subDevices && subDevices->empty();
}

// "piri" counts any input stream, a process tap's aggregate device's too: a
// process whose input devices are all such aggregates records what plays,
// not a microphone. Where the devices cannot be told, "piri" stands.
bool takesMicrophone(AudioObjectID process) {
  const auto devices = objectList(process, kProcessDevices, kScopeInput, 64);
  if (!devices || devices->empty()) return true;
  return !std::all_of(devices->begin(), devices->end(), tapOnly);
}

}  // namespace

std::vector<std::string> micUsers() {
  std::vector<std::string> apps;
  const AudioObjectPropertyAddress inputAddress{kProcessRunningInput, kScopeGlobal, 0};
  const AudioObjectPropertyAddress bundleAddress{kProcessBundleID, kScopeGlobal, 0};
  for (const AudioObjectID process : processList()) {
    UInt32 running = 0;
    UInt32 runningSize = sizeof(running);
    if (AudioObjectGetPropertyData(process, &inputAddress, 0, nullptr, &runningSize, &running) !=
            0 ||
        running == 0 || !takesMicrophone(process)) {
      continue;
    }
    StringRef bundle = nullptr;
    UInt32 bundleSize = sizeof(bundle);
    if (AudioObjectGetPropertyData(process, &bundleAddress, 0, nullptr, &bundleSize, &bundle) !=
            0 ||
        bundle == nullptr) {
      continue;
    }
    std::string text;
    if (copyStringText(bundle, text)) apps.push_back(std::move(text));
    releaseString(bundle);
  }
  return apps;
}

void answer() {
  const app::Event event{{"event", "mic-users"}, {"apps", micUsers()}};
  // A list that cannot be serialised still ends the line.
  const std::string line = app::eventLine(event).value_or("\n");
  app::writeAll(STDOUT_FILENO, line.data(), line.size());
  std::exit(0);
}

}  // namespace micusers
