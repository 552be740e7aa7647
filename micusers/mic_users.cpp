// The process-list walk behind mic-users mode, and its one answer line.
#include "micusers/mic_users.h"

#include <unistd.h>

#include <cstdlib>

#include "app/events/events.h"
#include "app/events/write_all.h"
#include "coreaudio/coreaudio.h"

namespace micusers {

using namespace coreaudio;

std::vector<std::string> micUsers() {
  std::vector<std::string> apps;
  const AudioObjectPropertyAddress listAddress{kProcessList, kScopeGlobal, 0};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listAddress, 0, nullptr, &size) !=
          0 ||
      size == 0) {
    return apps;
  }
  // Whole identifiers only: the data query is given the buffer's own byte
  // length, so a size that is not a multiple of 4 cannot make it overrun.
  std::vector<AudioObjectID> processes(size / sizeof(AudioObjectID), 0);
  if (processes.empty()) return apps;
  UInt32 bufferSize = static_cast<UInt32>(processes.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &listAddress, 0, nullptr, &bufferSize,
                                 processes.data()) != 0) {
    return apps;
  }

  const AudioObjectPropertyAddress inputAddress{kProcessRunningInput, kScopeGlobal, 0};
  const AudioObjectPropertyAddress bundleAddress{kProcessBundleID, kScopeGlobal, 0};
  // Every entry the buffer holds, also those the data query left at 0.
  for (const AudioObjectID process : processes) {
    UInt32 running = 0;
    UInt32 runningSize = sizeof(running);
    if (AudioObjectGetPropertyData(process, &inputAddress, 0, nullptr, &runningSize, &running) !=
            0 ||
        running == 0) {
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
