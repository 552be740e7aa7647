// The fake audio layer: see fake.h.
#include "coreaudio/fake/fake.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace coreaudio {

struct TapDescription {
  std::string uuid;
  std::string name;
  int muteBehavior = -1;
  bool isPrivate = false;
};

struct OpaqueString {
  std::string text;
};

namespace fake {
namespace {

using nlohmann::json;

struct IoPlan {
  std::size_t frames = 480;
  int periodMs = 10;
  long cycles = -1;
  bool planar = false;
  std::uint32_t buffers = 1;
  std::uint32_t channels = 2;
  long loseAfter = -1;
  OSStatus lostStatus = 0;
};

struct State {
  std::mutex mutex;
  json script = json::object();
  bool loaded = false;
  std::vector<json> log;
  IOBlock block = nullptr;
  DeviceLostListener lostListener = nullptr;
  bool lost = false;
  OSStatus lostStatus = 0;
  std::thread io;
  std::atomic<bool> running{false};
  // What the IO thread delivered: frames, and its longest call of the block.
  std::atomic<std::uint64_t> framesDelivered{0};
  std::atomic<std::int64_t> longestBlockMicros{0};
  std::condition_variable stopped;  // signalled when running turns false
};

State& state() {
  static State* instance = new State();  // outlives exit-time destructors
  return *instance;
}

// Loads the process's script from the environment on first use.
void ensureLoaded(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  if (const char* text = std::getenv("VESK_FAKE_SCRIPT")) s.script = json::parse(text);
}

void record(json entry) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ensureLoaded(s);
  if (const char* path = std::getenv("VESK_FAKE_LOG")) {
    const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  s.log.push_back(std::move(entry));
}

json scriptValue(const char* key, json fallback) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ensureLoaded(s);
  return s.script.contains(key) ? s.script[key] : fallback;
}

OSStatus result(const char* op) {
  const json statuses = scriptValue("status", json::object());
  return statuses.contains(op) ? statuses[op].get<OSStatus>() : 0;
}

// Logs the call and answers its scripted status.
OSStatus call(const char* op, json arguments = json::object()) {
  arguments["op"] = op;
  record(std::move(arguments));
  return result(op);
}

std::uintptr_t procNumber(AudioDeviceIOProcID proc) {
  return reinterpret_cast<std::uintptr_t>(proc);
}

void reportLost(OSStatus status) {
  State& s = state();
  DeviceLostListener listener = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (s.lost) return;
    s.lost = true;
    s.lostStatus = status;
    listener = s.lostListener;
  }
  if (listener != nullptr) listener(status);
}

IoPlan ioPlan() {
  IoPlan plan;
  const json io = scriptValue("io", json::object());
  const json format = scriptValue("format", json::object());
  plan.channels = format.value("channels", 2U);
  if (plan.channels == 0) plan.channels = 1;
  plan.frames = io.value("frames", std::size_t{480});
  plan.periodMs = io.value("periodMs", 10);
  plan.cycles = io.value("cycles", -1L);
  plan.planar = io.value("layout", std::string("interleaved")) == "planar";
  plan.buffers = io.value("buffers", plan.planar ? plan.channels : 1U);
  plan.loseAfter = scriptValue("loseDeviceAfterCycles", -1).get<long>();
  plan.lostStatus = scriptValue("lostStatus", -1).get<OSStatus>();
  return plan;
}

// Like a real device's IO thread, it lives until the device stops, also once
// its scripted cycles are done.
void idleUntilStopped() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.stopped.wait(lock, [&] { return !s.running.load(); });
}

void deliver(IoPlan plan, IOBlock block);

void runDevice(IoPlan plan, IOBlock block) {
  deliver(plan, block);
  idleUntilStopped();
}

// One call of the block per period, with known samples.
void deliver(IoPlan plan, IOBlock block) {
  State& s = state();
  const std::size_t perBuffer = plan.planar ? plan.frames : plan.frames * plan.channels;
  std::vector<float> samples(perBuffer * plan.buffers);
  std::vector<unsigned char> listStorage(sizeof(AudioBufferList) +
                                         sizeof(AudioBuffer) * plan.buffers);
  auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
  std::uint64_t frame = 0;
  auto next = std::chrono::steady_clock::now();
  for (long cycle = 0; s.running.load() && (plan.cycles < 0 || cycle < plan.cycles); ++cycle) {
    if (plan.loseAfter >= 0 && cycle == plan.loseAfter) {
      reportLost(plan.lostStatus);
      return;
    }
    list->mNumberBuffers = plan.buffers;
    for (std::uint32_t b = 0; b < plan.buffers; ++b) {
      float* data = samples.data() + b * perBuffer;
      for (std::size_t j = 0; j < plan.frames; ++j) {
        if (plan.planar) {
          data[j] = sampleValue(frame + j, b);
        } else {
          for (std::uint32_t c = 0; c < plan.channels; ++c) {
            data[j * plan.channels + c] = sampleValue(frame + j, c);
          }
        }
      }
      list->mBuffers[b] = {plan.planar ? 1 : plan.channels,
                           static_cast<UInt32>(perBuffer * sizeof(float)), data};
    }
    const AudioTimeStamp now{};
    const auto before = std::chrono::steady_clock::now();
    block(&now, list, &now, nullptr, &now);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - before)
                          .count();
    if (took > s.longestBlockMicros.load()) s.longestBlockMicros.store(took);
    frame += plan.frames;
    s.framesDelivered.store(frame);
    next += std::chrono::milliseconds(plan.periodMs);
    std::this_thread::sleep_until(next);
  }
  if (plan.cycles >= 0 && s.running.load()) record({{"op", "ioDone"}, {"frames", frame}});
  if (plan.loseAfter >= 0 && plan.cycles >= 0 && plan.loseAfter >= plan.cycles) {
    reportLost(plan.lostStatus);
  }
}

void stopDevice() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.running.store(false);
  }
  s.stopped.notify_all();
  if (s.io.joinable() && s.io.get_id() != std::this_thread::get_id()) s.io.join();
}

}  // namespace

void reset(const nlohmann::json& script) {
  stopDevice();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.script = script;
  s.loaded = true;
  s.log.clear();
  s.block = nullptr;
  s.lostListener = nullptr;
  s.lost = false;
}

std::vector<nlohmann::json> calls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.log;
}

IOBlock installedBlock() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.block;
}

}  // namespace fake

using fake::call;
using nlohmann::json;

TapDescription* stereoGlobalTapButExcludeProcesses(const AudioObjectID* processes,
                                                   std::size_t count) {
  json excluded = json::array();
  for (std::size_t i = 0; i < count; ++i) excluded.push_back(processes[i]);
  call("stereoGlobalTapButExcludeProcesses", {{"excluded", excluded}});
  return new TapDescription{};
}

void setUUID(TapDescription* tap, const std::string& uuid) {
  call("setUUID", {{"uuid", uuid}});
  tap->uuid = uuid;
}
void setName(TapDescription* tap, const std::string& name) {
  call("setName", {{"name", name}});
  tap->name = name;
}
void setMuteBehavior(TapDescription* tap, int behavior) {
  call("setMuteBehavior", {{"behavior", behavior}});
  tap->muteBehavior = behavior;
}
void setPrivate(TapDescription* tap, bool isPrivate) {
  call("setPrivate", {{"private", isPrivate}});
  tap->isPrivate = isPrivate;
}
std::string UUID(const TapDescription* tap) {
  call("UUID");
  return tap->uuid;
}

OSStatus AudioHardwareCreateProcessTap(TapDescription* description, AudioObjectID* outTapID) {
  const OSStatus status =
      call("AudioHardwareCreateProcessTap", {{"uuid", description->uuid},
                                             {"name", description->name},
                                             {"muteBehavior", description->muteBehavior},
                                             {"private", description->isPrivate}});
  *outTapID = status == 0 ? fake::scriptValue("tapID", 0x21).get<AudioObjectID>() : 0;
  return status;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outSize) {
  const OSStatus status = call("AudioObjectGetPropertyDataSize",
                               {{"object", object}, {"selector", address->mSelector}});
  if (status != 0) return status;
  if (address->mSelector == kProcessList) {
    const json processes = fake::scriptValue("processes", json::array());
    *outSize = fake::scriptValue("processListSize", processes.size() * sizeof(AudioObjectID))
                   .get<UInt32>();
  }
  return status;
}

namespace {

json findProcess(AudioObjectID object) {
  for (const json& process : fake::scriptValue("processes", json::array())) {
    if (process.value("id", 0U) == object) return process;
  }
  return nullptr;
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

double sampleRate(const json& format) {
  const json rate = format.value("sampleRate", json(48000.0));
  if (rate.is_string()) {
    if (rate == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (rate == "inf") return std::numeric_limits<double>::infinity();
  }
  return rate.get<double>();
}

}  // namespace

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32* ioSize, void* outData) {
  const OSStatus status =
      call("AudioObjectGetPropertyData",
           {{"object", object}, {"selector", address->mSelector}, {"size", *ioSize}});
  if (status != 0) return status;
  if (address->mSelector == kTapFormat) {
    const json format = fake::scriptValue("format", json::object());
    AudioStreamBasicDescription asbd{};
    asbd.mSampleRate = sampleRate(format);
    asbd.mFormatID = fourCC("lpcm");
    asbd.mFormatFlags = format.value("flags", 0x9U);
    asbd.mChannelsPerFrame = format.value("channels", 2U);
    asbd.mBitsPerChannel = 32;
    const std::size_t size = std::min<std::size_t>(*ioSize, sizeof(asbd));
    std::memcpy(outData, &asbd, size);
    *ioSize = static_cast<UInt32>(size);
  } else if (address->mSelector == kProcessList) {
    const json processes = fake::scriptValue("processes", json::array());
    std::size_t fill = fake::scriptValue("processListFill", processes.size()).get<std::size_t>();
    fill = std::min({fill, processes.size(), *ioSize / sizeof(AudioObjectID)});
    auto* ids = static_cast<AudioObjectID*>(outData);
    for (std::size_t i = 0; i < fill; ++i) ids[i] = processes[i].value("id", 0U);
    *ioSize = static_cast<UInt32>(fill * sizeof(AudioObjectID));
  } else if (address->mSelector == kProcessRunningInput) {
    const json process = findProcess(object);
    if (process.is_null()) return static_cast<OSStatus>(fourCC("!obj"));
    if (process.value("piriStatus", 0) != 0) return process["piriStatus"].get<OSStatus>();
    const UInt32 running = process.value("piri", 0U);
    std::memcpy(outData, &running, sizeof(running));
  } else if (address->mSelector == kProcessBundleID) {
    const json process = findProcess(object);
    if (process.is_null()) return static_cast<OSStatus>(fourCC("!obj"));
    if (process.value("pbidStatus", 0) != 0) return process["pbidStatus"].get<OSStatus>();
    StringRef bundle = nullptr;
    if (process.contains("pbidHex")) {
      bundle = new OpaqueString{fromHex(process["pbidHex"].get<std::string>())};
    } else if (process.contains("pbid") && process["pbid"].is_string()) {
      bundle = new OpaqueString{process["pbid"].get<std::string>()};
    }
    std::memcpy(outData, &bundle, sizeof(bundle));
  }
  return status;
}

bool copyStringText(StringRef string, std::string& text) {
  text = string->text;
  return true;
}

void releaseString(StringRef string) {
  fake::record({{"op", "releaseString"}, {"text", string->text}});
  delete string;
}

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description,
                                            AudioObjectID* outDeviceID) {
  const OSStatus status =
      call("AudioHardwareCreateAggregateDevice", {{"description", description}});
  *outDeviceID = status == 0 ? fake::scriptValue("aggregateID", 0x41).get<AudioObjectID>() : 0;
  return status;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                            void* queue, IOBlock block) {
  const OSStatus status =
      call("AudioDeviceCreateIOProcIDWithBlock", {{"device", device}, {"queue", queue != nullptr}});
  if (status != 0) return status;
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  s.block = block;
  *outProcID = reinterpret_cast<AudioDeviceIOProcID>(std::uintptr_t{0x51});
  return status;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  const OSStatus status =
      call("AudioDeviceStart", {{"device", device}, {"proc", fake::procNumber(procID)}});
  if (status != 0) return status;
  fake::State& s = fake::state();
  const IOBlock block = fake::installedBlock();
  if (block == nullptr || s.running.load()) return status;
  s.running.store(true);
  s.framesDelivered.store(0);
  s.longestBlockMicros.store(0);
  // The device's thread takes none of the process's signals: they go to the
  // threads of the tool.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  s.io = std::thread(fake::runDevice, fake::ioPlan(), block);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  fake::stopDevice();
  const fake::State& s = fake::state();
  return call("AudioDeviceStop", {{"device", device},
                                  {"proc", fake::procNumber(procID)},
                                  {"framesDelivered", s.framesDelivered.load()},
                                  {"longestBlockMicros", s.longestBlockMicros.load()}});
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  fake::stopDevice();
  return call("AudioDeviceDestroyIOProcID",
              {{"device", device}, {"proc", fake::procNumber(procID)}});
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  // A destroyed device runs no more IO.
  fake::stopDevice();
  return call("AudioHardwareDestroyAggregateDevice", {{"device", device}});
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  return call("AudioHardwareDestroyProcessTap", {{"tap", tap}});
}

OSStatus AudioDeviceAddLostListener(AudioObjectID device, DeviceLostListener listener) {
  const OSStatus status = call("AudioDeviceAddLostListener", {{"device", device}});
  fake::State& s = fake::state();
  bool lostAlready = false;
  OSStatus lostStatus = 0;
  {
    std::lock_guard lock(s.mutex);
    s.lostListener = listener;
    lostAlready = s.lost;
    lostStatus = s.lostStatus;
  }
  if (lostAlready) listener(lostStatus);
  return status;
}

const char* permissionMessagePrefix() {
  return "Allow Vesk in System Settings > Privacy & Security > Screen & System Audio Recording "
         "(System Audio Recording Only), then try again. (";
}

}  // namespace coreaudio
