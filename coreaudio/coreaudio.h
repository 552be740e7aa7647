// The audio layer: every audio-system operation the tool uses, and nothing else.
//
// The rest of the tool calls only what this header declares. Each backend is
// one library that defines these functions; the tool links one:
//   coreaudio/macos/        the Core Audio HAL (the product on macOS)
//   coreaudio/backends/     Linux: native PipeWire or libpulse, picked once at
//                           run time (pipewire/ and pulse/, each also linkable
//                           alone)
//   coreaudio/unavailable/  every call fails (a platform with no backend yet)
//   coreaudio/fake/         scripted results and a call log (tests only)
//
// Every operation returns an OSStatus; 0 is success. Callers on the set-up
// path compare each result with 0; teardown never looks at results.
//
// Threads: unless noted, an operation is called from the main thread only.
// The IO block runs on the backend's IO thread (see IOBlock below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coreaudio/types.h"

namespace coreaudio {

// ---------------------------------------------------------------------------
// Tap description: how a process tap is built. Opaque; each backend owns it.

struct TapDescription;

// A stereo mix of the output of every process, except the listed processes.
TapDescription* stereoGlobalTapButExcludeProcesses(const AudioObjectID* processes,
                                                   std::size_t count);
// A stereo mix of the output of the listed processes only (none: silence).
TapDescription* stereoMixdownOfProcesses(const AudioObjectID* processes, std::size_t count);
// The same two, mixed down to one channel.
TapDescription* monoGlobalTapButExcludeProcesses(const AudioObjectID* processes, std::size_t count);
TapDescription* monoMixdownOfProcesses(const AudioObjectID* processes, std::size_t count);
// Replaces the description's list of processes; whether the list is the one
// left out or the only one taken stays as the description was made. A tap
// made from it changes only once it is given the description again
// (AudioTapSetDescription).
void setProcesses(TapDescription* tap, const AudioObjectID* processes, std::size_t count);
// `uuid` is the standard textual form (upper-case hex, 8-4-4-4-12).
void setUUID(TapDescription* tap, const std::string& uuid);
void setName(TapDescription* tap, const std::string& name);
// 0: unmuted (the tapped audio is still heard).
void setMuteBehavior(TapDescription* tap, int behavior);
void setPrivate(TapDescription* tap, bool isPrivate);
// The tap's UUID read back, in standard textual form.
std::string UUID(const TapDescription* tap);

// ---------------------------------------------------------------------------
// Objects and properties.

// Creates the process tap. Success is status 0 and a non-zero *outTapID;
// anything else means the tap cannot be had (recording not permitted, or no
// audio system to talk to).
OSStatus AudioHardwareCreateProcessTap(TapDescription* description, AudioObjectID* outTapID);

// Byte size of a property's value.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier,
                                        UInt32* outSize);

// Writes the property's value into outData, never more than *ioSize bytes;
// *ioSize is set to the bytes written. A "pbid" answer is a StringRef that the
// caller owns and hands to releaseString. What the IO block of the aggregate
// device gets is read from the device: its nominal rate ("nsrt"), its input
// streams ("stm#" in scope "inpt") and the first one's virtual format
// ("sfmt"); backends whose server converts for them answer the tap's format.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                    void* outData);

// Text of a string reference ("pbid"). False when the text cannot be had.
bool copyStringText(StringRef string, std::string& text);
void releaseString(StringRef string);

// Gives the tap `tapID` the description as it is now ("tdsc"): after
// setProcesses, the tap takes the new list from one of its next cycles on,
// without being made again (its UUID, format and aggregate device stay).
// Also called from the process list listener's thread.
OSStatus AudioTapSetDescription(AudioObjectID tapID, const TapDescription* description);

// ---------------------------------------------------------------------------
// Processes.
//
// A process joins the audio system (gets a process object, listed in "prs#")
// when it first uses audio, which is before its first cycle of output.
// "id2p" on the system object, with the PID (std::int32_t) as qualifier,
// answers its process object (an AudioObjectID), or 0 when that PID has none:
// no such process, or one that has not used audio.

// The process list ("prs#") changed: a process joined the audio system or
// left it. Called on a backend thread, one call at a time, never on the IO
// thread, with no backend lock held; it may read properties, list the
// machine's processes and set the tap's description there. Removed by
// removeListeners. Backends that cannot tell never call it.
using ProcessListListener = void (*)();
OSStatus AudioHardwareAddProcessListListener(ProcessListListener listener);

// A process of the machine and the process that is its parent now. `started`
// tells apart two processes that had the same PID one after the other: when
// it started, in a unit of the backend's own, compared for equality only.
struct ProcessInfo {
  std::int32_t pid;
  std::int32_t parent;
  std::uint64_t started = 0;
};

// Every process of the machine with its parent, in no particular order.
// False when the machine's process table cannot be read. Any thread.
bool listProcesses(std::vector<ProcessInfo>& processes);

// True when a tap made from a description with a list of processes takes
// exactly what the list says; false where the backend cannot tell one
// process's sound from another's yet.
bool tapsFollowProcesses();

// ---------------------------------------------------------------------------
// The aggregate device and its IO.

// `description` is a JSON object with the keys "name", "uid", "private",
// "stacked", "tapautostart" and "taps" (an array of {"uid", "drift"}).
OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description,
                                            AudioObjectID* outDeviceID);

// The IO block. Called on the backend's IO thread, one call at a time, with
// (current time, input buffer list, input time, output buffer list, output
// time). Real-time rules: it must not allocate in steady state, must not take
// a lock, and must return promptly once the caller asks writes to give up.
using IOBlock = void (*)(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                         const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                         const AudioTimeStamp* inOutputTime);

// `queue` must be null: the block is then called directly on the IO thread.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                            void* queue, IOBlock block);

// Calls of the IO block begin once Start has succeeded. Stop returns only
// after any running call of the block has returned, and no call begins after.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);

// The device stopped for good and will deliver no more audio (its audio
// system went away and did not come back). `status` is the last failing
// status. The listener is called at most once, on a backend thread, possibly
// with backend locks held: it must only record and wake, never call back into
// this layer. A device already lost when the listener is added reports at once.
using DeviceLostListener = void (*)(OSStatus status);
OSStatus AudioDeviceAddLostListener(AudioObjectID device, DeviceLostListener listener);

// The tap's stream format ("tfmt") changed while the device runs: a headset
// switched to its call profile, an output of another rate took over. The
// listener gets the format as read after the change, or a failing `status`
// (then `format` is all zero). It is called on a backend thread, one call at
// a time, never on the IO thread and with no backend lock held, so it may
// allocate; it must not call back into this layer. A backend whose format can
// change also calls it once soon after it is added, with the format as it is
// then, so a change between the caller's own read of "tfmt" and the
// listener's addition is not missed. Calls may still come while the device
// stops; none begins once the tap is destroyed. Audio in the new format can
// reach the IO block before the listener has run (the HAL gives no order
// between the two). Backends whose stream has a fixed format (coreaudio/pulse/
// and coreaudio/pipewire/: the sound server converts for them) never call it.
using FormatListener = void (*)(OSStatus status, const AudioStreamBasicDescription& format);
OSStatus AudioTapAddFormatListener(AudioObjectID tap, FormatListener listener);

// The format the device's IO block gets may have changed: its nominal rate
// ("nsrt") or its input stream's virtual format ("sfmt") changed. Called as
// the tap's format listener is (a backend thread, one call at a time, once
// soon after it is added, none once the device is destroyed); the listener
// reads the properties itself, AudioObjectGetPropertyData being safe there.
// The two format listeners are never called at the same time.
// Backends whose server converts for them never call it.
using DeviceFormatListener = void (*)();
OSStatus AudioDeviceAddFormatListener(AudioObjectID device, DeviceFormatListener listener);

// Asks for one more call of the device's format listener, soon, on its own
// thread: the IO block got buffers its format does not describe. Safe on the
// IO thread: it never waits, locks or allocates. Ignored before the listener
// is added and after removeListeners, and by backends that never call it.
void requestFormatReport(AudioObjectID device);

// Removes every listener added above and returns once none is running or
// queued: no listener is called after it. Call on the main thread, in the
// teardown, before the objects they watch are destroyed.
void removeListeners();

// True when the backend keeps the stream's time itself while its source
// delivers nothing (the Linux backends' cycle clock makes up silent cycles);
// false where the device's IO cycles can stop (the HAL: a start that defers
// its IO until something plays, a device that pauses), and the tool keeps
// the time instead (capture/stream_clock.h).
bool cyclesKeepTime();

// ---------------------------------------------------------------------------
// Platform wording.

// Prefix of the "permission" error message: what the user must do so that
// the tap can be created. The status in parentheses follows it.
const char* permissionMessagePrefix();

}  // namespace coreaudio
