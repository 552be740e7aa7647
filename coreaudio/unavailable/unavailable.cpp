// The audio layer for a platform with no backend: every operation fails, so
// capture reports "permission" and mic-users answers an empty list.
#include "coreaudio/coreaudio.h"

namespace coreaudio {

// Stands in for the audio calls without touching any device. The tap builders hand out a plain
// heap object, and the operations that return a status answer kUnsupported. The only state is the
// uuid inside that object, which setUUID writes and UUID reads back.
struct TapDescription {
  std::string uuid;
};

namespace {
// One shared code, so the status alone does not tell a caller which operation refused.
constexpr OSStatus kUnsupported = static_cast<OSStatus>(fourCC("unop"));
}

// The process list is never read, so a null pointer with a count of 0 is fine. The result is never
// null: a failed `new` throws.
TapDescription* stereoGlobalTapButExcludeProcesses(const AudioObjectID*, std::size_t) {
  return new TapDescription{};
}
TapDescription* stereoMixdownOfProcesses(const AudioObjectID*, std::size_t) {
  return new TapDescription{};
}
TapDescription* monoGlobalTapButExcludeProcesses(const AudioObjectID*, std::size_t) {
  return new TapDescription{};
}
TapDescription* monoMixdownOfProcesses(const AudioObjectID*, std::size_t) {
  return new TapDescription{};
}
void setProcesses(TapDescription*, const AudioObjectID*, std::size_t) {}
// Dereferences the tap unchecked, so it must not be null.
void setUUID(TapDescription* tap, const std::string& uuid) {
  tap->uuid = uuid;
}
void setName(TapDescription*, const std::string&) {}
void setMuteBehavior(TapDescription*, int) {}
void setPrivate(TapDescription*, bool) {}
// Returns a copy, empty until setUUID has run.
std::string UUID(const TapDescription* tap) {
  return tap->uuid;
}

// Zeroes the ID before failing, so the caller never reads an uninitialised one; outTapID must not
// be null.
OSStatus AudioHardwareCreateProcessTap(TapDescription*, AudioObjectID* outTapID) {
  *outTapID = 0;
  return kUnsupported;
}
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress*, UInt32,
                                        const void*, UInt32* outSize) {
  *outSize = 0;
  return kUnsupported;
}
// Leaves both the size and the buffer as the caller set them; only the status tells that nothing
// was read.
OSStatus AudioObjectGetPropertyData(AudioObjectID, const AudioObjectPropertyAddress*, UInt32,
                                    const void*, UInt32*, void*) {
  return kUnsupported;
}
bool copyStringText(StringRef, std::string&) {
  return false;
}
void releaseString(StringRef) {}
OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json&, AudioObjectID*) {
  return kUnsupported;
}
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID*, AudioObjectID, void*, IOBlock) {
  return kUnsupported;
}
OSStatus AudioDeviceStart(AudioObjectID, AudioDeviceIOProcID) {
  return kUnsupported;
}
OSStatus AudioDeviceStop(AudioObjectID, AudioDeviceIOProcID) {
  return kUnsupported;
}
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID, AudioDeviceIOProcID) {
  return kUnsupported;
}
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID) {
  return kUnsupported;
}
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID) {
  return kUnsupported;
}
// The listener is dropped and never called.
OSStatus AudioDeviceAddLostListener(AudioObjectID, DeviceLostListener) {
  return kUnsupported;
}
OSStatus AudioTapAddFormatListener(AudioObjectID, FormatListener) {
  return kUnsupported;
}
OSStatus AudioDeviceAddFormatListener(AudioObjectID, DeviceFormatListener) {
  return kUnsupported;
}
OSStatus AudioTapSetDescription(AudioObjectID, const TapDescription*) {
  return kUnsupported;
}
OSStatus AudioHardwareAddProcessListListener(ProcessListListener) {
  return kUnsupported;
}
// Clears first, so entries from an earlier call cannot pass for a result; false tells failure from
// an empty list.
bool listProcesses(std::vector<ProcessInfo>& processes) {
  processes.clear();
  return false;
}
bool tapsFollowProcesses() {
  return false;
}
void requestFormatReport(AudioObjectID) {}
void removeListeners() {}
bool cyclesKeepTime() {
  return true;
}

// The text leaves its parenthesis open for the caller to complete.
const char* permissionMessagePrefix() {
  return "System audio capture is not supported on this platform yet. (";
}

}  // namespace coreaudio
