// The audio layer over native PipeWire (libpipewire-0.3), its own client of
// the daemon rather than one of pipewire-pulse's.
//
//   process tap       the monitor of the default output (MonitorStream)
//   aggregate device  the capture stream's owner; its name names the client
//   IO proc           the IO block, called once per cycle of the cycle clock
//   process objects   a snapshot of the registry's clients ("prs#")
//
// Statuses: 0 is success. Daemon failures are given as the libpulse backend
// gives them, negated libpulse error codes (statusOf in session.h), so the
// tool's messages read the same whichever backend runs. Misuse of the layer
// gives Core Audio's four-character codes: '!obj' unknown object, 'who?'
// unknown property, '!siz' buffer too small, 'nope' illegal operation.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coreaudio/backends/backend.h"
#include "coreaudio/pipewire/monitor_stream.h"
#include "coreaudio/pipewire/process_list.h"
#include "coreaudio/pipewire/session.h"

namespace coreaudio::pipewire {

// ---- the run-time choice and the set-up deadlines ---------------------------

namespace {

// A daemon that does not answer ends capture set-up by kSetUpBudget and
// mic-users by kMicUsersBudget, counted from the probe when there was one
// (it has spent part of them), else from the call.
constexpr cycles::Nanoseconds kProbeTimeout = 1 * cycles::kNanosecondsPerSecond;
constexpr cycles::Nanoseconds kSetUpBudget = 4 * cycles::kNanosecondsPerSecond;
constexpr cycles::Nanoseconds kMicUsersBudget = 2500 * cycles::kNanosecondsPerMillisecond;
cycles::Nanoseconds probedAt = 0;

cycles::Nanoseconds deadlineAfter(cycles::Nanoseconds budget) {
  cycles::Nanoseconds from = probedAt != 0 ? probedAt : cycles::monotonicNow();
  probedAt = 0;  // the probe's head start counts once
  return from + budget;
}

// Whether a socket lies where libpipewire would connect: PIPEWIRE_REMOTE (a
// path, or a name in the runtime directory), else pipewire-0, in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR. Where there is none (a
// PulseAudio desktop), the library is not even loaded: it would only cost
// the process its memory.
bool socketThere() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string path = remote && *remote ? remote : "pipewire-0";
  if (path.front() != '/') {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return false;
    path = std::string(dir) + "/" + path;
  }
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

// PipeWire is there when this user's socket takes a connection and the
// library loads. No socket, or
// one nobody listens on (PulseAudio; a sandbox that offers only the pulse
// socket), fails at once: libpulse then. A daemon that takes the connection
// but does not answer within a second is PipeWire all the same, wedged or
// slow, and pipewire-pulse would be no better: the native backend then waits
// out the set-up deadline and reports the timeout.
bool daemonAnswers() {
  if (!socketThere() || !loadLibrary()) return false;
  probedAt = cycles::monotonicNow();
  ThreadLoop loop("vesk-pipewire-probe");
  if (!loop.running()) return false;
  LoopLock lock(loop);
  Session session(loop, nullptr);
  if (session.connect("Vesk Audio Tap", false) != 0) return false;
  loop.waitUntil([&] { return session.ready() || session.error() != 0; },
                 loop.deadlineIn(static_cast<std::int64_t>(kProbeTimeout)));
  return session.error() == 0;
}

namespace {

constexpr OSStatus kBadObject = static_cast<OSStatus>(fourCC("!obj"));
constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(fourCC("who?"));
constexpr OSStatus kBadPropertySize = static_cast<OSStatus>(fourCC("!siz"));
constexpr OSStatus kIllegalOperation = static_cast<OSStatus>(fourCC("nope"));

constexpr UInt32 kFormatLinearPCM = fourCC("lpcm");
constexpr UInt32 kFormatFlagIsFloat = 0x1;
constexpr UInt32 kFormatFlagIsPacked = 0x8;
constexpr UInt32 kTapChannels = 2;

// Object ids: the system object is 1; taps and devices count up from here, so
// a destroyed object's id never names a newer one.
AudioObjectID nextObjectID = 0x100;
// Process objects of the latest "prs#" snapshot: kFirstProcessID + position.
constexpr AudioObjectID kFirstProcessID = 0x10000000;

struct Tap {
  AudioObjectID id = 0;
  TapDescription description;
  MonitorStream capture;
};

struct Device {
  AudioObjectID id = 0;
  IOProc* proc = nullptr;
};

// Main thread only (the layer's rule), except what MonitorCapture guards.
std::unique_ptr<Tap> tap;
Device device;
std::vector<ProcessEntry> processes;
// A snapshot the size query took that the data query has not read yet: the
// two answer from one look at the registry.
bool snapshotUnread = false;

const ProcessEntry* processOf(AudioObjectID object) {
  if (object < kFirstProcessID || object - kFirstProcessID >= processes.size()) return nullptr;
  return &processes[object - kFirstProcessID];
}

void takeProcessSnapshot() {
  if (!snapshotProcesses(processes, deadlineAfter(kMicUsersBudget))) processes.clear();
}

AudioStreamBasicDescription tapFormat(Float64 sampleRate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kFormatLinearPCM;
  format.mFormatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;  // interleaved
  format.mBytesPerPacket = kTapChannels * sizeof(float);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = kTapChannels * sizeof(float);
  format.mChannelsPerFrame = kTapChannels;
  format.mBitsPerChannel = 32;
  return format;
}

}  // namespace

// ---- objects and properties ------------------------------------------------

OSStatus AudioHardwareCreateProcessTap(TapDescription* description, AudioObjectID* outTapID) {
  *outTapID = 0;
  if (!description) return kIllegalOperation;
  if (tap) return kIllegalOperation;  // one capture per process
  auto created = std::make_unique<Tap>();
  created->description = *description;
  // The client carries the tap's name until the aggregate device names it.
  OSStatus status =
      created->capture.open(description->name, description->name, deadlineAfter(kSetUpBudget));
  if (status != 0) return status;
  created->id = nextObjectID++;
  *outTapID = created->id;
  tap = std::move(created);
  return 0;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outSize) {
  *outSize = 0;
  if (object == kAudioObjectSystemObject && address->mSelector == kProcessList) {
    // The snapshot is taken here; "piri" and "pbid" answer from it.
    takeProcessSnapshot();
    snapshotUnread = true;
    *outSize = static_cast<UInt32>(processes.size() * sizeof(AudioObjectID));
    return 0;
  }
  if (tap && object == tap->id) {
    if (address->mSelector != kTapFormat) return kUnknownProperty;
    *outSize = sizeof(AudioStreamBasicDescription);
    return 0;
  }
  if (processOf(object)) {
    if (address->mSelector == kProcessRunningInput)
      *outSize = sizeof(UInt32);
    else if (address->mSelector == kProcessBundleID)
      *outSize = sizeof(StringRef);
    else
      return kUnknownProperty;
    return 0;
  }
  return kBadObject;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32* ioSize, void* outData) {
  if (object == kAudioObjectSystemObject && address->mSelector == kProcessList) {
    if (!snapshotUnread) takeProcessSnapshot();
    snapshotUnread = false;
    std::size_t count = std::min<std::size_t>(processes.size(), *ioSize / sizeof(AudioObjectID));
    auto* ids = static_cast<AudioObjectID*>(outData);
    for (std::size_t i = 0; i < count; ++i)
      ids[i] = kFirstProcessID + static_cast<AudioObjectID>(i);
    *ioSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return 0;
  }
  if (tap && object == tap->id) {
    if (address->mSelector != kTapFormat) return kUnknownProperty;
    if (*ioSize < sizeof(AudioStreamBasicDescription)) return kBadPropertySize;
    AudioStreamBasicDescription format = tapFormat(tap->capture.sampleRate());
    std::memcpy(outData, &format, sizeof format);
    *ioSize = sizeof format;
    return 0;
  }
  if (const ProcessEntry* process = processOf(object)) {
    if (address->mSelector == kProcessRunningInput) {
      if (*ioSize < sizeof(UInt32)) return kBadPropertySize;
      UInt32 running = process->runningInput ? 1 : 0;
      std::memcpy(outData, &running, sizeof running);
      *ioSize = sizeof running;
      return 0;
    }
    if (address->mSelector == kProcessBundleID) {
      if (*ioSize < sizeof(StringRef)) return kBadPropertySize;
      StringRef text = process->bundleID ? new OpaqueString{*process->bundleID} : nullptr;
      std::memcpy(outData, &text, sizeof text);
      *ioSize = sizeof text;
      return 0;
    }
    return kUnknownProperty;
  }
  return kBadObject;
}

// ---- the aggregate device and its IO ---------------------------------------

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description,
                                            AudioObjectID* outDeviceID) {
  *outDeviceID = 0;
  if (!tap || device.id != 0) return kIllegalOperation;
  // The device must be made of our tap: its "taps" name the tap's UUID.
  bool namesTap = false;
  if (description.is_object() && description.contains("taps") && description["taps"].is_array()) {
    for (const auto& subTap : description["taps"]) {
      if (subTap.is_object() && subTap.contains("uid") && subTap["uid"].is_string() &&
          subTap["uid"].get<std::string>() == tap->description.uuid) {
        namesTap = true;
      }
    }
  }
  if (!namesTap) return kBadObject;
  if (description.contains("name") && description["name"].is_string()) {
    tap->capture.setClientName(description["name"].get<std::string>());
  }
  device.id = nextObjectID++;
  *outDeviceID = device.id;
  return 0;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID deviceID,
                                            void* queue, IOBlock block) {
  *outProcID = nullptr;
  if (deviceID == 0 || deviceID != device.id) return kBadObject;
  if (queue || !block || device.proc) return kIllegalOperation;
  device.proc = new IOProc{block};
  *outProcID = device.proc;
  return 0;
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  if (deviceID == 0 || deviceID != device.id || !tap) return kBadObject;
  if (!procID || procID != device.proc) return kIllegalOperation;
  return tap->capture.start(procID->block);
}

OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID) {
  if (deviceID == 0 || deviceID != device.id || !tap) return kBadObject;
  tap->capture.stop();
  return 0;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  if (deviceID == 0 || deviceID != device.id || !procID || procID != device.proc) {
    return kBadObject;
  }
  if (tap) tap->capture.stop();  // no call of a destroyed proc's block
  delete device.proc;
  device.proc = nullptr;
  return 0;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  if (deviceID == 0 || deviceID != device.id) return kBadObject;
  // The device may still run (the tool ends without Stop when its parent is
  // gone): its stream leaves the server here.
  if (tap) tap->capture.stop();
  delete device.proc;
  device = Device{};
  return 0;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  if (!tap || tapID == 0 || tapID != tap->id) return kBadObject;
  // Closing stops any stream too and takes the client off the server.
  tap.reset();
  return 0;
}

OSStatus AudioDeviceAddLostListener(AudioObjectID deviceID, DeviceLostListener listener) {
  if (deviceID == 0 || deviceID != device.id || !tap) return kBadObject;
  tap->capture.addLostListener(listener);
  return 0;
}

// The stream's format is fixed: the daemon converts whatever the output
// runs at into it, so there is nothing to watch.
OSStatus AudioTapAddFormatListener(AudioObjectID tapID, FormatListener listener) {
  if (!tap || tapID == 0 || tapID != tap->id || listener == nullptr) return kBadObject;
  return 0;
}

}  // namespace coreaudio::pipewire

namespace coreaudio::backends {

const Backend pipewire = {
    "pipewire",
    coreaudio::pipewire::daemonAnswers,
    coreaudio::pipewire::AudioHardwareCreateProcessTap,
    coreaudio::pipewire::AudioObjectGetPropertyDataSize,
    coreaudio::pipewire::AudioObjectGetPropertyData,
    coreaudio::pipewire::AudioHardwareCreateAggregateDevice,
    coreaudio::pipewire::AudioDeviceCreateIOProcIDWithBlock,
    coreaudio::pipewire::AudioDeviceStart,
    coreaudio::pipewire::AudioDeviceStop,
    coreaudio::pipewire::AudioDeviceDestroyIOProcID,
    coreaudio::pipewire::AudioHardwareDestroyAggregateDevice,
    coreaudio::pipewire::AudioHardwareDestroyProcessTap,
    coreaudio::pipewire::AudioDeviceAddLostListener,
    coreaudio::pipewire::AudioTapAddFormatListener,
};

}  // namespace coreaudio::backends
