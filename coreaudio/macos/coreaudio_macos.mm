// The audio layer on the Core Audio HAL (macOS 14.2 and later).
//
// Each operation hands its arguments to the HAL function of the same name.
// The layer's value types are the HAL's own (types.h), so nothing is
// converted; every HAL call below is written with "::" because the layer's
// functions carry the same names. What this file adds: the tap description as
// a CATapDescription, the aggregate description as a Foundation dictionary,
// the IO block as a block literal around the layer's function pointer, the
// device-lost watch, the format watches and their removal.
//
// Compiled with ARC (-fobjc-arc).

#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <libproc.h>
#include <sys/proc_info.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "coreaudio/coreaudio.h"

// types.h spells out the IO proc type so that the tool never sees the HAL's
// functions; it has to be the HAL's type exactly.
static_assert(std::is_same_v<coreaudio::AudioDeviceIOProcID, ::AudioDeviceIOProcID>);
static_assert(std::is_same_v<coreaudio::StringRef, ::CFStringRef>);

// The layer's selectors, scope and flag are the HAL's.
static_assert(coreaudio::kAudioObjectSystemObject == ::kAudioObjectSystemObject);
static_assert(coreaudio::kScopeGlobal == kAudioObjectPropertyScopeGlobal);
static_assert(coreaudio::kTapFormat == kAudioTapPropertyFormat);
static_assert(coreaudio::kScopeInput == kAudioObjectPropertyScopeInput);
static_assert(coreaudio::kNominalSampleRate == kAudioDevicePropertyNominalSampleRate);
static_assert(coreaudio::kDeviceStreams == kAudioDevicePropertyStreams);
static_assert(coreaudio::kVirtualFormat == kAudioStreamPropertyVirtualFormat);
static_assert(coreaudio::kProcessList == kAudioHardwarePropertyProcessObjectList);
static_assert(coreaudio::kProcessRunningInput == kAudioProcessPropertyIsRunningInput);
static_assert(coreaudio::kProcessBundleID == kAudioProcessPropertyBundleID);
static_assert(coreaudio::kTranslatePIDToProcess ==
              kAudioHardwarePropertyTranslatePIDToProcessObject);
static_assert(coreaudio::kTapDescription == kAudioTapPropertyDescription);
static_assert(coreaudio::kProcessDevices == kAudioProcessPropertyDevices);
static_assert(coreaudio::kAggregateActiveSubDevices ==
              kAudioAggregateDevicePropertyActiveSubDeviceList);
static_assert(coreaudio::kAggregateSubTaps == kAudioAggregateDevicePropertySubTapList);
static_assert(coreaudio::kBadPropertySizeStatus == kAudioHardwareBadPropertySizeError);
static_assert(coreaudio::kFormatFlagIsNonInterleaved == kAudioFormatFlagIsNonInterleaved);
static_assert(coreaudio::kTimeStampSampleTimeValid == kAudioTimeStampSampleTimeValid);
static_assert(coreaudio::kTimeStampHostTimeValid == kAudioTimeStampHostTimeValid);

// The aggregate description uses the HAL's dictionary keys as they are.
static_assert(std::string_view(kAudioAggregateDeviceNameKey) == "name");
static_assert(std::string_view(kAudioAggregateDeviceUIDKey) == "uid");
static_assert(std::string_view(kAudioAggregateDeviceIsPrivateKey) == "private");
static_assert(std::string_view(kAudioAggregateDeviceIsStackedKey) == "stacked");
static_assert(std::string_view(kAudioAggregateDeviceTapAutoStartKey) == "tapautostart");
static_assert(std::string_view(kAudioAggregateDeviceTapListKey) == "taps");
static_assert(std::string_view(kAudioSubTapUIDKey) == "uid");
static_assert(std::string_view(kAudioSubTapDriftCompensationKey) == "drift");

namespace coreaudio {

// Made once per capture run and kept until the process ends.
struct TapDescription {
  CATapDescription* tap;
};

}  // namespace coreaudio

namespace {

using coreaudio::AudioObjectID;
using coreaudio::OSStatus;
using coreaudio::UInt32;

NSString* makeString(const std::string& text) {
  return [[NSString alloc] initWithBytes:text.data()
                                  length:text.size()
                                encoding:NSUTF8StringEncoding];
}

// nil when the member is missing, of another type, or not UTF-8.
NSString* stringMember(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return nil;
  return makeString(member->get_ref<const std::string&>());
}

NSNumber* boolMember(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_boolean()) return nil;
  return member->get<bool>() ? @YES : @NO;
}

// One entry of "taps": exactly {"uid", "drift"}.
NSDictionary* subTapDictionary(const nlohmann::json& subTap) {
  if (!subTap.is_object() || subTap.size() != 2) return nil;
  NSString* uid = stringMember(subTap, "uid");
  NSNumber* drift = boolMember(subTap, "drift");
  if (uid == nil || drift == nil) return nil;
  return @{@kAudioSubTapUIDKey : uid, @kAudioSubTapDriftCompensationKey : drift};
}

// The description as the HAL's dictionary, with exactly the six keys the
// layer documents; nil for anything else, so a mismatch fails loudly.
NSDictionary* aggregateDictionary(const nlohmann::json& description) {
  if (!description.is_object() || description.size() != 6) return nil;
  NSString* name = stringMember(description, "name");
  NSString* uid = stringMember(description, "uid");
  NSNumber* isPrivate = boolMember(description, "private");
  NSNumber* stacked = boolMember(description, "stacked");
  NSNumber* tapAutoStart = boolMember(description, "tapautostart");
  const auto taps = description.find("taps");
  if (name == nil || uid == nil || isPrivate == nil || stacked == nil || tapAutoStart == nil ||
      taps == description.end() || !taps->is_array()) {
    return nil;
  }
  NSMutableArray* tapList = [NSMutableArray arrayWithCapacity:taps->size()];
  for (const auto& subTap : *taps) {
    NSDictionary* entry = subTapDictionary(subTap);
    if (entry == nil) return nil;
    [tapList addObject:entry];
  }
  return @{
    @kAudioAggregateDeviceNameKey : name,
    @kAudioAggregateDeviceUIDKey : uid,
    @kAudioAggregateDeviceIsPrivateKey : isPrivate,
    @kAudioAggregateDeviceIsStackedKey : stacked,
    @kAudioAggregateDeviceTapAutoStartKey : tapAutoStart,
    @kAudioAggregateDeviceTapListKey : tapList,
  };
}

constexpr AudioObjectPropertyAddress kDeviceIsAliveAddress = {kAudioDevicePropertyDeviceIsAlive,
                                                              kAudioObjectPropertyScopeGlobal,
                                                              kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kTapFormatAddress = {
    kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kServiceRestartedAddress = {
    kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
    kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kNominalRateAddress = {kAudioDevicePropertyNominalSampleRate,
                                                            kAudioObjectPropertyScopeGlobal,
                                                            kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kInputStreamsAddress = {
    kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kVirtualFormatAddress = {kAudioStreamPropertyVirtualFormat,
                                                              kAudioObjectPropertyScopeGlobal,
                                                              kAudioObjectPropertyElementMain};

// Every listener block added, to be removed in the teardown, and the queues
// they run on, to be drained. Main thread only.
struct AddedListener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  dispatch_queue_t queue;
  AudioObjectPropertyListenerBlock block;
};
std::vector<AddedListener>& addedListeners() {
  static auto* listeners = new std::vector<AddedListener>();
  return *listeners;
}

// The HAL removes a listener block only when handed the very object it was
// given: a block literal is copied to the heap once, here, and that one copy
// is what Add gets and what the teardown keeps for Remove.
OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                     dispatch_queue_t queue, AudioObjectPropertyListenerBlock block) {
  AudioObjectPropertyListenerBlock kept = [block copy];
  const OSStatus added = ::AudioObjectAddPropertyListenerBlock(object, &address, queue, kept);
  if (added == kAudioHardwareNoError) addedListeners().push_back({object, address, queue, kept});
  return added;
}

NSArray<NSNumber*>* processArray(const AudioObjectID* processes, std::size_t count) {
  NSMutableArray<NSNumber*>* array = [NSMutableArray arrayWithCapacity:count];
  for (std::size_t i = 0; i < count; ++i) [array addObject:@(processes[i])];
  return array;
}

constexpr AudioObjectPropertyAddress kTapDescriptionAddress = {
    kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kProcessListAddress = {kAudioHardwarePropertyProcessObjectList,
                                                            kAudioObjectPropertyScopeGlobal,
                                                            kAudioObjectPropertyElementMain};
// The device format listener's extra reports, asked for by the IO thread: a
// data source on the format queue, which the IO thread only merges into (no
// wait, no lock, no allocation). Kept for the life of the process; the
// pointer the IO thread reads is cleared and the source cancelled in the
// teardown.
dispatch_source_t reportSource = nil;
std::atomic<void*> reportTarget{nullptr};

// Both format watches run on this one serial queue, so their reports come
// one at a time, as the layer promises.
dispatch_queue_t formatQueue() {
  static dispatch_queue_t queue = dispatch_queue_create("vesk.format", DISPATCH_QUEUE_SERIAL);
  return queue;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tap description.

coreaudio::TapDescription* coreaudio::stereoGlobalTapButExcludeProcesses(
    const AudioObjectID* processes, std::size_t count) {
  if (count != 0 && processes == nullptr) return nullptr;
  @autoreleasepool {
    CATapDescription* tap = [[CATapDescription alloc]
        initStereoGlobalTapButExcludeProcesses:processArray(processes, count)];
    if (tap == nil) return nullptr;
    return new TapDescription{tap};
  }
}

coreaudio::TapDescription* coreaudio::stereoMixdownOfProcesses(const AudioObjectID* processes,
                                                               std::size_t count) {
  if (count != 0 && processes == nullptr) return nullptr;
  @autoreleasepool {
    CATapDescription* tap =
        [[CATapDescription alloc] initStereoMixdownOfProcesses:processArray(processes, count)];
    if (tap == nil) return nullptr;
    return new TapDescription{tap};
  }
}

coreaudio::TapDescription* coreaudio::monoGlobalTapButExcludeProcesses(
    const AudioObjectID* processes, std::size_t count) {
  if (count != 0 && processes == nullptr) return nullptr;
  @autoreleasepool {
    CATapDescription* tap = [[CATapDescription alloc]
        initMonoGlobalTapButExcludeProcesses:processArray(processes, count)];
    if (tap == nil) return nullptr;
    return new TapDescription{tap};
  }
}

coreaudio::TapDescription* coreaudio::monoMixdownOfProcesses(const AudioObjectID* processes,
                                                             std::size_t count) {
  if (count != 0 && processes == nullptr) return nullptr;
  @autoreleasepool {
    CATapDescription* tap =
        [[CATapDescription alloc] initMonoMixdownOfProcesses:processArray(processes, count)];
    if (tap == nil) return nullptr;
    return new TapDescription{tap};
  }
}

// The description keeps whether its list is excluded or included
// (`exclusive`); only the list changes.
void coreaudio::setProcesses(TapDescription* tap, const AudioObjectID* processes,
                             std::size_t count) {
  if (tap == nullptr || (count != 0 && processes == nullptr)) return;
  @autoreleasepool {
    [tap->tap setProcesses:processArray(processes, count)];
  }
}

void coreaudio::setUUID(TapDescription* tap, const std::string& uuid) {
  if (tap == nullptr) return;
  @autoreleasepool {
    NSUUID* value = [[NSUUID alloc] initWithUUIDString:makeString(uuid)];
    if (value != nil) [tap->tap setUUID:value];
  }
}

void coreaudio::setName(TapDescription* tap, const std::string& name) {
  if (tap == nullptr) return;
  @autoreleasepool {
    NSString* value = makeString(name);
    if (value != nil) [tap->tap setName:value];
  }
}

void coreaudio::setMuteBehavior(TapDescription* tap, int behavior) {
  if (tap == nullptr) return;
  [tap->tap setMuteBehavior:static_cast<CATapMuteBehavior>(behavior)];
}

void coreaudio::setPrivate(TapDescription* tap, bool isPrivate) {
  if (tap == nullptr) return;
  [tap->tap setPrivate:isPrivate ? YES : NO];
}

std::string coreaudio::UUID(const TapDescription* tap) {
  if (tap == nullptr) return {};
  @autoreleasepool {
    const char* text = tap->tap.UUID.UUIDString.UTF8String;
    return text != nullptr ? std::string(text) : std::string();
  }
}

// ---------------------------------------------------------------------------
// Objects and properties.

OSStatus coreaudio::AudioHardwareCreateProcessTap(TapDescription* description,
                                                  AudioObjectID* outTapID) {
  return ::AudioHardwareCreateProcessTap(description != nullptr ? description->tap : nil, outTapID);
}

OSStatus coreaudio::AudioObjectGetPropertyDataSize(AudioObjectID object,
                                                   const AudioObjectPropertyAddress* address,
                                                   UInt32 qualifierSize, const void* qualifier,
                                                   UInt32* outSize) {
  return ::AudioObjectGetPropertyDataSize(object, address, qualifierSize, qualifier, outSize);
}

OSStatus coreaudio::AudioObjectGetPropertyData(AudioObjectID object,
                                               const AudioObjectPropertyAddress* address,
                                               UInt32 qualifierSize, const void* qualifier,
                                               UInt32* ioSize, void* outData) {
  return ::AudioObjectGetPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
}

bool coreaudio::copyStringText(StringRef string, std::string& text) {
  if (string == nullptr || CFGetTypeID(string) != CFStringGetTypeID()) return false;
  const CFIndex capacity =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
  if (capacity == kCFNotFound) return false;
  std::vector<char> buffer(static_cast<std::size_t>(capacity) + 1);
  if (!CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()),
                          kCFStringEncodingUTF8)) {
    return false;
  }
  text.assign(buffer.data());
  return true;
}

void coreaudio::releaseString(StringRef string) {
  if (string != nullptr) CFRelease(string);
}

// The property's value is a reference to the description object.
OSStatus coreaudio::AudioTapSetDescription(AudioObjectID tapID, const TapDescription* description) {
  if (description == nullptr) return kAudioHardwareIllegalOperationError;
  CFTypeRef value = (__bridge CFTypeRef)description->tap;
  return ::AudioObjectSetPropertyData(tapID, &kTapDescriptionAddress, 0, nullptr,
                                      static_cast<UInt32>(sizeof value), &value);
}

// On a serial queue of its own, so its reports come one at a time and never
// on the HAL's notification path.
OSStatus coreaudio::AudioHardwareAddProcessListListener(ProcessListListener listener) {
  if (listener == nullptr) return kAudioHardwareIllegalOperationError;
  static dispatch_queue_t queue = dispatch_queue_create("vesk.processes", DISPATCH_QUEUE_SERIAL);
  const OSStatus added = addListener(kAudioObjectSystemObject, kProcessListAddress, queue,
                                     ^(UInt32, const AudioObjectPropertyAddress*) {
                                       listener();
                                     });
  if (added != kAudioHardwareNoError) return added;
  // A process that joined before the listener was in place shows in this
  // first report.
  dispatch_async(queue, ^{
    listener();
  });
  return kAudioHardwareNoError;
}

// Every PID the kernel lists, with its parent from the process's BSD info; a
// process that ended between the two is left out.
bool coreaudio::listProcesses(std::vector<ProcessInfo>& processes) {
  processes.clear();
  const int listed = ::proc_listallpids(nullptr, 0);
  if (listed <= 0) return false;
  // Room for processes started since the count.
  std::vector<pid_t> pids(static_cast<std::size_t>(listed) + 64);
  const int count = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) return false;
  pids.resize(std::min(pids.size(), static_cast<std::size_t>(count)));
  for (const pid_t pid : pids) {
    struct proc_bsdinfo info = {};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) continue;
    const std::uint64_t started =
        static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1000000U + info.pbi_start_tvusec;
    processes.push_back(
        {static_cast<std::int32_t>(pid), static_cast<std::int32_t>(info.pbi_ppid), started});
  }
  return true;
}

// The HAL's taps take exactly the processes their description lists.
bool coreaudio::tapsFollowProcesses() {
  return true;
}

// ---------------------------------------------------------------------------
// The aggregate device and its IO.

OSStatus coreaudio::AudioHardwareCreateAggregateDevice(const nlohmann::json& description,
                                                       AudioObjectID* outDeviceID) {
  @autoreleasepool {
    NSDictionary* dictionary = aggregateDictionary(description);
    if (dictionary == nil) return kAudioHardwareIllegalOperationError;
    return ::AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)dictionary, outDeviceID);
  }
}

OSStatus coreaudio::AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID,
                                                       AudioObjectID device, void* queue,
                                                       IOBlock block) {
  if (queue != nullptr || block == nullptr) return kAudioHardwareIllegalOperationError;
  // Calls the layer's block with the device's arguments as they are; nothing
  // here allocates or locks, so the real-time rules of the block carry over.
  AudioDeviceIOBlock ioBlock = ^(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                                 const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                                 const AudioTimeStamp* inOutputTime) {
    block(inNow, inInputData, inInputTime, outOutputData, inOutputTime);
  };
  // No queue: the HAL calls the block directly on the device's IO thread.
  return ::AudioDeviceCreateIOProcIDWithBlock(outProcID, device, nullptr, ioBlock);
}

OSStatus coreaudio::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  return ::AudioDeviceStart(device, procID);
}

OSStatus coreaudio::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  return ::AudioDeviceStop(device, procID);
}

OSStatus coreaudio::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  return ::AudioDeviceDestroyIOProcID(device, procID);
}

OSStatus coreaudio::AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  return ::AudioHardwareDestroyAggregateDevice(device);
}

OSStatus coreaudio::AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  return ::AudioHardwareDestroyProcessTap(tap);
}

// The device is lost when it no longer reads as alive (or cannot be read at
// all), and when the audio server restarts: a restarted server has forgotten
// this process's private tap and aggregate device.
OSStatus coreaudio::AudioDeviceAddLostListener(AudioObjectID device, DeviceLostListener listener) {
  if (listener == nullptr) return kAudioHardwareIllegalOperationError;
  // Every block below runs on this serial queue, never inside the HAL's own
  // notification path, and `reported` is touched only there.
  dispatch_queue_t queue = dispatch_queue_create("vesk.device-lost", DISPATCH_QUEUE_SERIAL);
  __block bool reported = false;
  void (^report)(OSStatus) = ^(OSStatus status) {
    if (reported) return;
    reported = true;
    listener(status);
  };
  void (^check)(void) = ^{
    UInt32 alive = 0;
    UInt32 size = static_cast<UInt32>(sizeof alive);
    const OSStatus status =
        ::AudioObjectGetPropertyData(device, &kDeviceIsAliveAddress, 0, nullptr, &size, &alive);
    if (status != kAudioHardwareNoError) {
      report(status);
    } else if (alive == 0) {
      report(kAudioHardwareBadDeviceError);
    }
  };
  OSStatus added = addListener(device, kDeviceIsAliveAddress, queue,
                               ^(UInt32, const AudioObjectPropertyAddress*) {
                                 check();
                               });
  if (added != kAudioHardwareNoError) return added;
  added = addListener(kAudioObjectSystemObject, kServiceRestartedAddress, queue,
                      ^(UInt32, const AudioObjectPropertyAddress*) {
                        report(kAudioHardwareNotRunningError);
                      });
  if (added != kAudioHardwareNoError) return added;
  // A device already gone by now reports at once.
  dispatch_async(queue, check);
  return kAudioHardwareNoError;
}

// The HAL calls the property listener on this serial queue, so the reads and
// the caller's listener run there one at a time, never on the IO thread.
OSStatus coreaudio::AudioTapAddFormatListener(AudioObjectID tap, FormatListener listener) {
  if (listener == nullptr) return kAudioHardwareIllegalOperationError;
  dispatch_queue_t queue = formatQueue();
  void (^read)(void) = ^{
    AudioStreamBasicDescription format = {};
    UInt32 size = static_cast<UInt32>(sizeof format);
    const OSStatus status =
        ::AudioObjectGetPropertyData(tap, &kTapFormatAddress, 0, nullptr, &size, &format);
    if (status != kAudioHardwareNoError) format = AudioStreamBasicDescription{};
    listener(status, format);
  };
  const OSStatus added =
      addListener(tap, kTapFormatAddress, queue, ^(UInt32, const AudioObjectPropertyAddress*) {
        read();
      });
  if (added != kAudioHardwareNoError) return added;
  // A change made before the listener was in place shows in this first read.
  dispatch_async(queue, read);
  return kAudioHardwareNoError;
}

namespace {

// The input stream whose virtual format is watched, and the block its
// listener was added with. Touched only on the format queue, and by the
// teardown through it.
AudioObjectID watchedStream = kAudioObjectUnknown;
AudioObjectPropertyListenerBlock watchedStreamBlock = nil;

// On the format queue: the "sfmt" listener moved to the device's first input
// stream as the list now reads ("stm#": a change invalidates every stream id
// read before it), or removed when there is none.
void watchInputStream(AudioObjectID device, AudioObjectPropertyListenerBlock changed) {
  AudioObjectID stream = kAudioObjectUnknown;
  UInt32 size = static_cast<UInt32>(sizeof stream);
  if (::AudioObjectGetPropertyData(device, &kInputStreamsAddress, 0, nullptr, &size, &stream) !=
          kAudioHardwareNoError ||
      size < sizeof stream) {
    stream = kAudioObjectUnknown;
  }
  if (stream == watchedStream) return;
  if (watchedStream != kAudioObjectUnknown) {
    ::AudioObjectRemovePropertyListenerBlock(watchedStream, &kVirtualFormatAddress, formatQueue(),
                                             watchedStreamBlock);
  }
  watchedStream = kAudioObjectUnknown;
  watchedStreamBlock = nil;
  if (stream == kAudioObjectUnknown) return;
  AudioObjectPropertyListenerBlock kept = [changed copy];
  if (::AudioObjectAddPropertyListenerBlock(stream, &kVirtualFormatAddress, formatQueue(), kept) ==
      kAudioHardwareNoError) {
    watchedStream = stream;
    watchedStreamBlock = kept;
  }
}

}  // namespace

// The device's nominal rate, its input stream list and that stream's virtual
// format: what the IO block gets. The listener reads them itself, on the
// format queue.
OSStatus coreaudio::AudioDeviceAddFormatListener(AudioObjectID device,
                                                 DeviceFormatListener listener) {
  if (listener == nullptr) return kAudioHardwareIllegalOperationError;
  dispatch_queue_t queue = formatQueue();
  AudioObjectPropertyListenerBlock changed = [^(UInt32, const AudioObjectPropertyAddress*) {
    listener();
  } copy];
  OSStatus added = addListener(device, kNominalRateAddress, queue, changed);
  if (added != kAudioHardwareNoError) return added;
  added = addListener(device, kInputStreamsAddress, queue,
                      ^(UInt32, const AudioObjectPropertyAddress*) {
                        watchInputStream(device, changed);
                        listener();
                      });
  if (added != kAudioHardwareNoError) return added;
  if (reportSource == nil) {
    reportSource = dispatch_source_create(DISPATCH_SOURCE_TYPE_DATA_OR, 0, 0, queue);
    dispatch_source_set_event_handler(reportSource, ^{
      listener();
    });
    dispatch_resume(reportSource);
    reportTarget.store((__bridge void*)reportSource, std::memory_order_release);
  }
  // The stream as listed now, and a change made before the listeners were in
  // place, show in this report.
  dispatch_async(queue, ^{
    watchInputStream(device, changed);
    listener();
  });
  return kAudioHardwareNoError;
}

void coreaudio::requestFormatReport(AudioObjectID) {
  void* target = reportTarget.load(std::memory_order_acquire);
  if (target != nullptr) dispatch_source_merge_data((__bridge dispatch_source_t)target, 1);
}

// Removed first, so that nothing new is queued; then each queue drained of
// what was queued before: a block that was running or waiting has returned
// once the empty block behind it has run. Never called on those queues.
void coreaudio::removeListeners() {
  if (reportTarget.exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
    dispatch_source_cancel(reportSource);
  }
  std::vector<AddedListener>& listeners = addedListeners();
  for (const AddedListener& added : listeners) {
    ::AudioObjectRemovePropertyListenerBlock(added.object, &added.address, added.queue,
                                             added.block);
  }
  for (const AddedListener& added : listeners) {
    dispatch_sync(added.queue, ^{
                  });
  }
  listeners.clear();
  // The stream's listener, moved only on the format queue: removed there,
  // after any move queued before the list's listener went.
  dispatch_sync(formatQueue(), ^{
    if (watchedStream != kAudioObjectUnknown) {
      ::AudioObjectRemovePropertyListenerBlock(watchedStream, &kVirtualFormatAddress, formatQueue(),
                                               watchedStreamBlock);
    }
    watchedStream = kAudioObjectUnknown;
    watchedStreamBlock = nil;
  });
}

// The HAL's IO cycles stop while the device pauses or defers its IO.
bool coreaudio::cyclesKeepTime() {
  return false;
}

// ---------------------------------------------------------------------------
// Platform wording.

const char* coreaudio::permissionMessagePrefix() {
  return "Allow Vesk in System Settings > Privacy & Security > Screen & System Audio Recording "
         "(System Audio Recording Only), then try again. (";
}
