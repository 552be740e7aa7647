// The fake audio layer: see fake.h.
#include "coreaudio/fake/fake.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

namespace coreaudio {

struct TapDescription {
  std::string uuid;
  std::string name;
  int muteBehavior = -1;
  bool isPrivate = false;
  bool mono = false;
  bool mixdown = false;  // the list is what the tap takes, not what it leaves out
  std::vector<AudioObjectID> processes;
};

struct OpaqueString {
  std::string text;
};

namespace fake {
namespace {

using nlohmann::json;

// What one cycle delivers: its layout, length and rate.
struct Shape {
  double rate = 48000.0;
  std::size_t frames = 480;
  bool planar = false;
  std::uint32_t buffers = 1;
  std::uint32_t channels = 2;
};

struct FormatChange {
  long atCycle = 0;
  json format;  // as "format" in the script, with "readStatus"
  Shape shape;
  bool ofAggregate = false;  // from "aggregateChanges": the device's, not the tap's
};

struct Pause {
  long atCycle = 0;
  int ms = 0;
  bool catchUp = false;  // the held-back cycles come at once afterwards
  bool restart = false;  // the sample time starts over from 0 afterwards
};

struct IoPlan {
  Shape shape;
  int periodMs = 10;
  long cycles = -1;
  int thenPeriodMs = -1;  // after the scripted cycles: go on at this period
  long loseAfter = -1;
  OSStatus lostStatus = 0;
  bool tone = false;
  double frequency = 440.0;
  double amplitude = 0.5;
  std::vector<FormatChange> changes;  // the tap's and the aggregate's, by cycle
  bool aggregateScripted = false;     // the aggregate no longer follows the tap
  std::vector<Pause> pauses;
  std::vector<long> nullDataCycles;
  long streamsFrom = 0;  // "inputStreamsFromCycle"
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
  json currentFormat;               // null: the script's "format"
  json aggregateFormat;             // null: the script's "aggregate", else the tap's format
  bool aggregateDestroyed = false;  // ends a start that waits
  // The backend thread that calls the format listeners, and its work.
  FormatListener formatListener = nullptr;
  DeviceFormatListener deviceFormatListener = nullptr;
  ProcessListListener processListener = nullptr;
  long machineCycle = 0;  // the IO thread's cycle now: which "machine" processes exist
  std::thread notifier;
  std::deque<json> notifications;  // {"ofAggregate", "format"} to report, oldest first
  std::uint64_t notified = 0;      // notifications done so far
  std::uint64_t posted = 0;
  bool notifierEnding = false;     // the tap is gone: the notifier thread ends
  std::condition_variable notify;  // work for the notifier, or work done
  std::thread io;
  // Start and stop may come from two threads at once (a start that waits
  // while the tool ends from another thread): the IO thread is made and
  // taken only under this lock.
  std::mutex startStop;
  std::atomic<bool> running{false};
  // What the IO thread delivered: frames, and its longest call of the block.
  std::atomic<std::uint64_t> framesDelivered{0};
  std::atomic<std::int64_t> longestBlockMicros{0};
  std::condition_variable stopped;  // signalled when running turns false
  // Calls in progress that the script holds ("hangMs", a waiting start): an
  // exit-time destructor run meanwhile is logged.
  std::atomic<int> liveCalls{0};
  // The cycle the IO thread is at (-1 before the first).
  std::atomic<long> cycle{-1};
};

State& state() {
  static State* instance = new State();  // outlives exit-time destructors
  return *instance;
}

void record(json entry);

// Exit-time destructors (std::exit's, not _exit's) run while a call is held
// in progress on another thread: as a real audio system's own destructors
// would, under its live call.
void onExit() {
  if (state().liveCalls.load() > 0) record({{"op", "exitDuringCall"}});
}

// Loads the process's script from the environment on first use.
void ensureLoaded(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  std::atexit(onExit);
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

// Logs the call and answers its scripted status; a call the script's
// "hangMs" names returns only after that long (a server that restarts).
OSStatus call(const char* op, json arguments = json::object()) {
  arguments["op"] = op;
  record(std::move(arguments));
  const int hang = scriptValue("hangMs", json::object()).value(op, 0);
  if (hang > 0) {
    ++state().liveCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(hang));
    --state().liveCalls;
  }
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

double sampleRate(const json& format) {
  const json rate = format.value("sampleRate", json(48000.0));
  if (rate.is_string()) {
    if (rate == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (rate == "inf") return std::numeric_limits<double>::infinity();
  }
  return rate.get<double>();
}

AudioStreamBasicDescription describe(const json& format) {
  AudioStreamBasicDescription asbd{};
  asbd.mSampleRate = sampleRate(format);
  asbd.mFormatID = fourCC("lpcm");
  asbd.mFormatFlags = format.value("flags", 0x9U);
  asbd.mChannelsPerFrame = format.value("channels", 2U);
  asbd.mBitsPerChannel = format.value("bits", 32U);
  return asbd;
}

json currentFormat() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.currentFormat.is_null()) return s.currentFormat;
  }
  return scriptValue("format", json::object());
}

// The layout a format delivers; `frames` per cycle unless it says otherwise.
Shape shapeOf(const json& format, std::size_t frames) {
  Shape shape;
  shape.rate = sampleRate(format);
  shape.channels = std::max(format.value("channels", 2U), 1U);
  shape.planar = (format.value("flags", 0x9U) & kFormatFlagIsNonInterleaved) != 0;
  shape.buffers = shape.planar ? shape.channels : 1U;
  shape.frames = format.value("frames", frames);
  return shape;
}

IoPlan ioPlan() {
  IoPlan plan;
  const json io = scriptValue("io", json::object());
  const json tapFormat = scriptValue("format", json::object());
  const json aggregate = scriptValue("aggregate", nullptr);
  plan.aggregateScripted = aggregate.is_object();
  // The IO block gets what the aggregate device delivers.
  const json format = plan.aggregateScripted ? aggregate : tapFormat;
  plan.shape.rate = sampleRate(format);
  plan.shape.channels = format.value("channels", 2U);
  if (plan.shape.channels == 0) plan.shape.channels = 1;
  // A cycle lasts as long at the aggregate's rate as "frames" at the tap's.
  plan.shape.frames = io.value("frames", std::size_t{480});
  const double tapRate = sampleRate(tapFormat);
  if (plan.aggregateScripted && std::isfinite(tapRate) && tapRate > 0.0) {
    plan.shape.frames = static_cast<std::size_t>(std::max(
        1L, std::lround(static_cast<double>(plan.shape.frames) * plan.shape.rate / tapRate)));
  }
  if (plan.aggregateScripted) {
    plan.shape.planar = (format.value("flags", 0x9U) & kFormatFlagIsNonInterleaved) != 0;
  }
  plan.periodMs = io.value("periodMs", 10);
  plan.cycles = io.value("cycles", -1L);
  plan.thenPeriodMs = io.value("thenPeriodMs", -1);
  plan.shape.planar =
      plan.shape.planar || io.value("layout", std::string("interleaved")) == "planar";
  plan.shape.buffers = io.value("buffers", plan.shape.planar ? plan.shape.channels : 1U);
  plan.loseAfter = scriptValue("loseDeviceAfterCycles", -1).get<long>();
  plan.lostStatus = scriptValue("lostStatus", -1).get<OSStatus>();
  const json tone = scriptValue("tone", nullptr);
  if (tone.is_object()) {
    plan.tone = true;
    plan.frequency = tone.value("frequency", 440.0);
    plan.amplitude = tone.value("amplitude", 0.5);
  }
  for (const char* key : {"formatChanges", "aggregateChanges"}) {
    for (const json& change : scriptValue(key, json::array())) {
      FormatChange entry;
      entry.atCycle = change.value("atCycle", 0L);
      entry.format = change;
      entry.ofAggregate = std::string(key) == "aggregateChanges";
      // The same cycle length in time as the first format, unless given.
      const double rate = sampleRate(change);
      const double scaled = static_cast<double>(plan.shape.frames) * rate / plan.shape.rate;
      const std::size_t frames = std::isfinite(scaled) && scaled >= 1.0
                                     ? static_cast<std::size_t>(std::lround(scaled))
                                     : 1U;
      entry.shape = shapeOf(change, frames);
      plan.changes.push_back(entry);
    }
  }
  std::stable_sort(
      plan.changes.begin(), plan.changes.end(),
      [](const FormatChange& a, const FormatChange& b) { return a.atCycle < b.atCycle; });
  for (const json& pause : scriptValue("ioPauses", json::array())) {
    plan.pauses.push_back({pause.value("atCycle", 0L), pause.value("ms", 0),
                           pause.value("catchUp", false), pause.value("restart", false)});
  }
  plan.streamsFrom = scriptValue("inputStreamsFromCycle", 0L).get<long>();
  for (const json& cycle : scriptValue("nullDataCycles", json::array())) {
    plan.nullDataCycles.push_back(cycle.get<long>());
  }
  return plan;
}

// The format the aggregate device delivers now: its own once scripted, else
// the tap's.
json deliveredFormat() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.aggregateFormat.is_null()) return s.aggregateFormat;
  }
  const json aggregate = scriptValue("aggregate", nullptr);
  return aggregate.is_object() ? aggregate : currentFormat();
}

// The backend thread of the format listener: reports each posted format.
void notifyFormats() {
  ::pthread_setname_np(::pthread_self(), "vesk-fake-note");
  State& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.notify.wait(lock, [&] { return !s.notifications.empty() || s.notifierEnding; });
    if (s.notifierEnding) return;
    const json report = s.notifications.front();
    s.notifications.pop_front();
    if (report.contains("processes")) {
      const ProcessListListener listener = s.processListener;
      lock.unlock();
      if (listener != nullptr) listener();
      lock.lock();
      ++s.notified;
      s.notify.notify_all();
      continue;
    }
    json format = report["format"];
    // null: the format as it is now, read when the report is made.
    if (format.is_null()) {
      format =
          !s.currentFormat.is_null() ? s.currentFormat : s.script.value("format", json::object());
    }
    const bool ofAggregate = report["ofAggregate"].get<bool>();
    // The aggregate follows the tap until its own format is scripted.
    const bool aggregateFollows =
        s.aggregateFormat.is_null() && !s.script.value("aggregate", json()).is_object();
    const FormatListener listener = ofAggregate ? nullptr : s.formatListener;
    const DeviceFormatListener deviceListener =
        ofAggregate || aggregateFollows ? s.deviceFormatListener : nullptr;
    const bool toTap = !ofAggregate;
    lock.unlock();
    if (toTap && listener != nullptr) {
      const OSStatus status = format.value("readStatus", 0);
      listener(status, status == 0 ? describe(format) : AudioStreamBasicDescription{});
    }
    if (deviceListener != nullptr) deviceListener();
    lock.lock();
    ++s.notified;
    s.notify.notify_all();
  }
}

// Queues a report of `format` (null: as it is when reported) to the tap's
// listener (and the device's while the aggregate follows the tap), or to the
// device's; answers its number, for waitNotified.
std::uint64_t postFormat(const json& format, bool ofAggregate) {
  State& s = state();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(s.mutex);
    s.notifications.push_back({{"format", format}, {"ofAggregate", ofAggregate}});
    ticket = ++s.posted;
  }
  s.notify.notify_all();
  return ticket;
}

void waitNotified(std::uint64_t ticket, std::chrono::seconds bound = std::chrono::seconds(1));

// Queues a report of a change of the process list.
std::uint64_t postProcesses() {
  State& s = state();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(s.mutex);
    s.notifications.push_back({{"processes", true}});
    ticket = ++s.posted;
  }
  s.notify.notify_all();
  return ticket;
}

// A "machine" process exists, and is in the audio system when it has an
// "object", from its "joinAtCycle" (0) until its "leaveAtCycle" (never).
bool present(const json& process, long cycle) {
  return process.value("joinAtCycle", 0L) <= cycle &&
         (!process.contains("leaveAtCycle") || cycle < process["leaveAtCycle"].get<long>());
}

// Processes that join or leave at `cycle`: logged, then reported to the
// process list listener, whose report is waited for (or a second), so the
// cycle comes after the listener has returned.
void joinAndLeave(long cycle) {
  State& s = state();
  json changes = json::array();
  {
    std::lock_guard lock(s.mutex);
    s.machineCycle = cycle;
    for (const json& process : s.script.value("machine", json::array())) {
      const bool joins = cycle > 0 && process.value("joinAtCycle", 0L) == cycle;
      const bool leaves = process.value("leaveAtCycle", -1L) == cycle;
      if (joins || leaves) {
        changes.push_back({{"op", joins ? "processJoined" : "processLeft"},
                           {"pid", process.value("pid", 0)},
                           {"atCycle", cycle}});
      }
    }
  }
  if (changes.empty()) return;
  for (const json& change : changes) record(change);
  // A listener reads the process table and sets a description: on a loaded
  // machine under a sanitizer that can take longer than a format report.
  waitNotified(postProcesses(), std::chrono::seconds(5));
}

void waitNotified(std::uint64_t ticket, std::chrono::seconds bound) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.notify.wait_for(lock, bound, [&] { return s.notified >= ticket || !s.running.load(); });
}

// The aggregate device's input stream.
constexpr AudioObjectID kStreamID = 0x61;

// Like a real device's IO thread, it lives until the device stops, also once
// its scripted cycles are done.
void idleUntilStopped() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.stopped.wait(lock, [&] { return !s.running.load(); });
}

void deliver(IoPlan plan, IOBlock block);

void runDevice(IoPlan plan, IOBlock block) {
  ::pthread_setname_np(::pthread_self(), "vesk-fake-io");
  deliver(plan, block);
  idleUntilStopped();
}

// The buffers of one cycle: a list and the samples it points to.
struct Cycle {
  std::vector<float> samples;
  std::vector<unsigned char> listStorage;
  std::size_t perBuffer = 0;

  void shape(const Shape& shape) {
    perBuffer = shape.planar ? shape.frames : shape.frames * shape.channels;
    samples.assign(perBuffer * shape.buffers, 0.0F);
    listStorage.assign(sizeof(AudioBufferList) + sizeof(AudioBuffer) * shape.buffers, 0);
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(listStorage.data()); }
};

// One call of the block per period, with known samples.
void deliver(IoPlan plan, IOBlock block) {
  State& s = state();
  Shape shape = plan.shape;
  Cycle buffers;
  buffers.shape(shape);
  std::uint64_t frame = 0;        // the device's sample time: jumps over a pause
  std::uint64_t restartedAt = 0;  // the frame the sample time last began from
  std::uint64_t delivered = 0;
  double seconds = 0.0;  // the device's clock at the start of the cycle
  std::size_t nextChange = 0;
  auto next = std::chrono::steady_clock::now();
  // How much later than its period a cycle came at worst: a loaded machine
  // stalls the device beyond what the script says.
  std::int64_t longestLate = 0;
  auto lastBlock = next;
  for (long cycle = 0; s.running.load(); ++cycle) {
    if (cycle == plan.cycles) {
      record({{"op", "ioDone"}, {"frames", delivered}, {"longestLateMicros", longestLate}});
      if (plan.thenPeriodMs < 0) break;
      plan.periodMs = plan.thenPeriodMs;
      next = std::chrono::steady_clock::now();
    }
    if (plan.loseAfter >= 0 && cycle == plan.loseAfter) {
      reportLost(plan.lostStatus);
      return;
    }
    s.cycle.store(cycle);
    // A pause at this cycle counts from here: no cycle comes while the
    // listeners below hear of a change either.
    const auto cycleBegun = std::chrono::steady_clock::now();
    // The stream list comes at this cycle: the device's listener hears of it.
    if (cycle == plan.streamsFrom && cycle > 0) waitNotified(postFormat(nullptr, true));
    while (nextChange < plan.changes.size() && plan.changes[nextChange].atCycle <= cycle) {
      const FormatChange& change = plan.changes[nextChange++];
      {
        std::lock_guard lock(s.mutex);
        if (change.ofAggregate) {
          s.aggregateFormat = change.format;
        } else {
          s.currentFormat = change.format;
        }
      }
      // The IO block gets the aggregate's format: the tap's only while the
      // aggregate follows it.
      if (change.ofAggregate || !plan.aggregateScripted) {
        plan.aggregateScripted = plan.aggregateScripted || change.ofAggregate;
        shape = change.shape;
        buffers.shape(shape);
      }
      waitNotified(postFormat(change.format, change.ofAggregate));
    }
    bool pausedHere = false;
    for (const Pause& pause : plan.pauses) {
      if (pause.atCycle != cycle) continue;
      pausedHere = true;
      // No cycle for that long. Then either the cycles held back meanwhile
      // come at once, their sample times running on, or the device goes on
      // at its period and its sample time jumps by the pause.
      const auto from = cycleBegun;
      {
        std::unique_lock lock(s.mutex);
        s.stopped.wait_until(lock, from + std::chrono::milliseconds(pause.ms),
                             [&] { return !s.running.load(); });
      }
      const auto until = std::chrono::steady_clock::now();
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(until - from);
      if (!pause.catchUp) {
        next = until;
        const double paused = static_cast<double>(micros.count()) / 1e6;
        frame += static_cast<std::uint64_t>(std::llround(paused * shape.rate));
        seconds += paused;
      }
      if (pause.restart) restartedAt = frame;
      // How long it really lasted, for tests on a loaded machine.
      record({{"op", "ioPaused"}, {"micros", micros.count()}, {"catchUp", pause.catchUp}});
    }
    joinAndLeave(cycle);
    if (!s.running.load()) break;  // stopped while the listener ran or the IO paused
    const bool nullData = std::find(plan.nullDataCycles.begin(), plan.nullDataCycles.end(),
                                    cycle) != plan.nullDataCycles.end();
    AudioBufferList* list = buffers.list();
    list->mNumberBuffers = shape.buffers;
    for (std::uint32_t b = 0; b < shape.buffers; ++b) {
      float* data = buffers.samples.data() + b * buffers.perBuffer;
      for (std::size_t j = 0; j < shape.frames; ++j) {
        for (std::uint32_t c = 0; c < (shape.planar ? 1U : shape.channels); ++c) {
          const std::uint32_t channel = shape.planar ? b : c;
          float value = sampleValue(frame + j, channel);
          if (plan.tone) {
            const double t = seconds + static_cast<double>(j) / shape.rate;
            value = static_cast<float>(plan.amplitude *
                                       std::sin(2.0 * std::numbers::pi * plan.frequency * t));
          }
          data[j * (shape.planar ? 1U : shape.channels) + c] = value;
        }
      }
      // A cycle without data (a disabled stream) still gives its byte size.
      list->mBuffers[b] = {shape.planar ? 1 : shape.channels,
                           static_cast<UInt32>(buffers.perBuffer * sizeof(float)),
                           nullData ? nullptr : data};
    }
    const auto before = std::chrono::steady_clock::now();
    // The time since the last cycle beyond the period, but for a scripted
    // pause's (held-back cycles come at once: no more than the period).
    if (cycle > 0 && !pausedHere) {
      const auto late = before - lastBlock - std::chrono::milliseconds(plan.periodMs);
      longestLate = std::max<std::int64_t>(
          longestLate, std::chrono::duration_cast<std::chrono::microseconds>(late).count());
    }
    lastBlock = before;
    // The input time: where the cycle's first frame is on the device's
    // sample time line, as the HAL gives it.
    AudioTimeStamp inputTime{};
    inputTime.mSampleTime = static_cast<double>(frame - restartedAt);
    inputTime.mHostTime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
    inputTime.mRateScalar = 1.0;
    inputTime.mFlags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid;
    AudioTimeStamp now = inputTime;
    now.mSampleTime += static_cast<double>(shape.frames);
    block(&now, list, &inputTime, nullptr, &now);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - before)
                          .count();
    if (took > s.longestBlockMicros.load()) s.longestBlockMicros.store(took);
    frame += shape.frames;
    delivered += shape.frames;
    seconds += static_cast<double>(shape.frames) / shape.rate;
    s.framesDelivered.store(delivered);
    next += std::chrono::milliseconds(plan.periodMs);
    std::this_thread::sleep_until(next);
  }
  if (plan.loseAfter >= 0 && plan.cycles >= 0 && plan.loseAfter >= plan.cycles) {
    reportLost(plan.lostStatus);
  }
}

// With the state's lock held: starts the notifier thread unless it runs. A
// backend thread like the HAL's notification queue: it takes none of the
// process's signals, and lives as long as the process.
void startNotifier(State& s) {
  if (s.notifier.joinable()) return;
  s.notifierEnding = false;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  s.notifier = std::thread(notifyFormats);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Ends the notifier thread, once any report it is making has returned.
void stopNotifier() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.formatListener = nullptr;
    s.deviceFormatListener = nullptr;
    s.processListener = nullptr;
    s.notifierEnding = true;
    s.notifications.clear();
  }
  s.notify.notify_all();
  if (s.notifier.joinable() && s.notifier.get_id() != std::this_thread::get_id()) {
    s.notifier.join();
  }
}

void stopDevice() {
  State& s = state();
  std::thread io;
  {
    std::lock_guard guard(s.startStop);
    {
      std::lock_guard lock(s.mutex);
      s.running.store(false);
    }
    if (s.io.joinable() && s.io.get_id() != std::this_thread::get_id()) io = std::move(s.io);
  }
  s.stopped.notify_all();
  s.notify.notify_all();
  if (io.joinable()) io.join();
}

}  // namespace

void reset(const nlohmann::json& script) {
  stopDevice();
  stopNotifier();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.script = script;
  s.loaded = true;
  s.log.clear();
  s.block = nullptr;
  s.lostListener = nullptr;
  s.lost = false;
  s.currentFormat = nullptr;
  s.aggregateFormat = nullptr;
  s.aggregateDestroyed = false;
  s.machineCycle = 0;
  s.cycle.store(-1);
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

namespace {

TapDescription* describe(const char* op, const AudioObjectID* processes, std::size_t count,
                         bool mono, bool mixdown) {
  auto* tap = new TapDescription{};
  tap->mono = mono;
  tap->mixdown = mixdown;
  tap->processes.assign(processes, processes + count);
  call(op, {{mixdown ? "included" : "excluded", tap->processes}});
  return tap;
}

}  // namespace

TapDescription* stereoGlobalTapButExcludeProcesses(const AudioObjectID* processes,
                                                   std::size_t count) {
  return describe("stereoGlobalTapButExcludeProcesses", processes, count, false, false);
}
TapDescription* stereoMixdownOfProcesses(const AudioObjectID* processes, std::size_t count) {
  return describe("stereoMixdownOfProcesses", processes, count, false, true);
}
TapDescription* monoGlobalTapButExcludeProcesses(const AudioObjectID* processes,
                                                 std::size_t count) {
  return describe("monoGlobalTapButExcludeProcesses", processes, count, true, false);
}
TapDescription* monoMixdownOfProcesses(const AudioObjectID* processes, std::size_t count) {
  return describe("monoMixdownOfProcesses", processes, count, true, true);
}
void setProcesses(TapDescription* tap, const AudioObjectID* processes, std::size_t count) {
  tap->processes.assign(processes, processes + count);
  call("setProcesses", {{"processes", tap->processes}});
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
  if (status == 0 && description->mono) {
    // A mono tap delivers one channel, whatever the script's format says.
    fake::State& s = fake::state();
    std::lock_guard lock(s.mutex);
    s.script["format"]["channels"] = 1;
  }
  return status;
}

OSStatus AudioTapSetDescription(AudioObjectID tapID, const TapDescription* description) {
  return call("AudioTapSetDescription", {{"tap", tapID},
                                         {"mono", description->mono},
                                         {"mixdown", description->mixdown},
                                         {"processes", description->processes}});
}

OSStatus AudioHardwareAddProcessListListener(ProcessListListener listener) {
  const OSStatus status = call("AudioHardwareAddProcessListListener");
  if (status != 0) return status;
  fake::State& s = fake::state();
  {
    std::lock_guard lock(s.mutex);
    s.processListener = listener;
    fake::startNotifier(s);
  }
  // The first report: a change before the listener was added is not missed.
  fake::postProcesses();
  return status;
}

bool listProcesses(std::vector<ProcessInfo>& processes) {
  call("listProcesses");
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  processes.clear();
  for (const json& process : s.script.value("machine", json::array())) {
    if (!fake::present(process, s.machineCycle)) continue;
    processes.push_back({process.value("pid", 0), process.value("ppid", 0),
                         process.value("joinAtCycle", std::uint64_t{0})});
  }
  return true;
}

bool tapsFollowProcesses() {
  return fake::scriptValue("tapsFollowProcesses", true).get<bool>();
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

constexpr UInt32 kScopeOutput = fourCC("outp");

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

}  // namespace

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                    void* outData) {
  json arguments = {{"object", object},
                    {"selector", address->mSelector},
                    {"scope", address->mScope},
                    {"size", *ioSize}};
  std::int32_t pid = 0;
  if (address->mSelector == kTranslatePIDToProcess && qualifier != nullptr &&
      qualifierSize == sizeof pid) {
    std::memcpy(&pid, qualifier, sizeof pid);
    arguments["pid"] = pid;
  }
  OSStatus status = call("AudioObjectGetPropertyData", std::move(arguments));
  if (status != 0) return status;
  const char selector[5] = {
      static_cast<char>(address->mSelector >> 24), static_cast<char>(address->mSelector >> 16),
      static_cast<char>(address->mSelector >> 8), static_cast<char>(address->mSelector), '\0'};
  status = fake::scriptValue("propertyStatus", json::object()).value(selector, 0);
  if (status != 0) return status;
  if (address->mSelector == kNominalSampleRate) {
    // The stream's own rate unless the script has the two disagree.
    const json delivered = fake::deliveredFormat();
    const Float64 rate = delivered.contains("nominalRate") ? delivered["nominalRate"].get<Float64>()
                                                           : fake::sampleRate(delivered);
    if (*ioSize < sizeof rate) return static_cast<OSStatus>(fourCC("!siz"));
    std::memcpy(outData, &rate, sizeof rate);
    *ioSize = sizeof rate;
  } else if (address->mSelector == kDeviceStreams) {
    // One input stream; "inputStreams": 0 makes a device without one.
    const long from = fake::scriptValue("inputStreamsFromCycle", 0L).get<long>();
    const bool listed = from <= 0 || fake::state().cycle.load() >= from;
    const UInt32 count = address->mScope == kScopeOutput || !listed
                             ? 0U
                             : fake::scriptValue("inputStreams", 1).get<UInt32>();
    const std::size_t fill = std::min<std::size_t>(count, *ioSize / sizeof(AudioObjectID));
    auto* ids = static_cast<AudioObjectID*>(outData);
    for (std::size_t i = 0; i < fill; ++i) ids[i] = static_cast<AudioObjectID>(fake::kStreamID + i);
    *ioSize = static_cast<UInt32>(fill * sizeof(AudioObjectID));
  } else if (address->mSelector == kVirtualFormat) {
    const AudioStreamBasicDescription asbd = fake::describe(fake::deliveredFormat());
    const std::size_t size = std::min<std::size_t>(*ioSize, sizeof(asbd));
    std::memcpy(outData, &asbd, size);
    *ioSize = static_cast<UInt32>(size);
  } else if (address->mSelector == kTapFormat) {
    const AudioStreamBasicDescription asbd = fake::describe(fake::currentFormat());
    const std::size_t size = std::min<std::size_t>(*ioSize, sizeof(asbd));
    std::memcpy(outData, &asbd, size);
    *ioSize = static_cast<UInt32>(size);
  } else if (address->mSelector == kProcessList) {
    const json processes = fake::scriptValue("processes", json::array());
    if (fake::scriptValue("processListShort", "truncate") == "fail" &&
        *ioSize / sizeof(AudioObjectID) < processes.size()) {
      return kBadPropertySizeStatus;
    }
    std::size_t fill = fake::scriptValue("processListFill", processes.size()).get<std::size_t>();
    fill = std::min({fill, processes.size(), *ioSize / sizeof(AudioObjectID)});
    auto* ids = static_cast<AudioObjectID*>(outData);
    for (std::size_t i = 0; i < fill; ++i) ids[i] = processes[i].value("id", 0U);
    *ioSize = static_cast<UInt32>(fill * sizeof(AudioObjectID));
  } else if (address->mSelector == kTranslatePIDToProcess) {
    // The object of a "machine" process there now; 0 for any other PID.
    if (*ioSize < sizeof(AudioObjectID)) return static_cast<OSStatus>(fourCC("!siz"));
    AudioObjectID found = 0;
    fake::State& s = fake::state();
    {
      std::lock_guard lock(s.mutex);
      for (const json& process : s.script.value("machine", json::array())) {
        if (process.value("pid", 0) == pid && fake::present(process, s.machineCycle)) {
          found = process.value("object", 0U);
        }
      }
    }
    std::memcpy(outData, &found, sizeof found);
    *ioSize = sizeof found;
  } else if (address->mSelector == kProcessRunningInput) {
    const json process = findProcess(object);
    if (process.is_null()) return static_cast<OSStatus>(fourCC("!obj"));
    if (process.value("piriStatus", 0) != 0) return process["piriStatus"].get<OSStatus>();
    const UInt32 running = process.value("piri", 0U);
    std::memcpy(outData, &running, sizeof(running));
  } else if (address->mSelector == kProcessDevices || address->mSelector == kAggregateSubTaps ||
             address->mSelector == kAggregateActiveSubDevices) {
    // A process's input devices; an aggregate's sub-taps and sub-devices.
    const bool ofProcess = address->mSelector == kProcessDevices;
    json holder = ofProcess ? findProcess(object) : json(nullptr);
    if (!ofProcess) {
      for (const json& device : fake::scriptValue("devices", json::array())) {
        if (device.value("id", 0U) == object) holder = device;
      }
    }
    if (holder.is_null()) return static_cast<OSStatus>(fourCC("!obj"));
    const char* key = ofProcess                                 ? "inputDevices"
                      : address->mSelector == kAggregateSubTaps ? "subTaps"
                                                                : "subDevices";
    if (holder.value(std::string(key) + "Status", 0) != 0) {
      return holder[std::string(key) + "Status"].get<OSStatus>();
    }
    const json ids = ofProcess && address->mScope != kScopeInput ? json::array()
                                                                 : holder.value(key, json::array());
    const std::size_t fill = std::min<std::size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
    auto* out = static_cast<AudioObjectID*>(outData);
    for (std::size_t i = 0; i < fill; ++i) out[i] = ids[i].get<AudioObjectID>();
    *ioSize = static_cast<UInt32>(fill * sizeof(AudioObjectID));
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
  // As with "tapautostart" while nothing plays: the start waits, until then
  // or until the device is destroyed.
  const int waitMs = fake::scriptValue("startWaitsMs", 0).get<int>();
  const bool ignoresDestroy = fake::scriptValue("startIgnoresDestroy", false).get<bool>();
  const auto onDestroy =
      fake::scriptValue("startOnDestroy", static_cast<OSStatus>(fourCC("!dev"))).get<OSStatus>();
  if (waitMs > 0) {
    ++s.liveCalls;
    std::unique_lock lock(s.mutex);
    s.stopped.wait_for(lock, std::chrono::milliseconds(waitMs),
                       [&] { return s.aggregateDestroyed && !ignoresDestroy; });
    --s.liveCalls;
    if (s.aggregateDestroyed) return onDestroy;
  }
  const IOBlock block = fake::installedBlock();
  std::lock_guard guard(s.startStop);
  {
    // Ended from another thread meanwhile: the device is gone, nothing runs.
    std::lock_guard lock(s.mutex);
    if (s.aggregateDestroyed) return onDestroy;
  }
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
  // A destroyed device runs no more IO, and a start that waits returns.
  fake::State& s = fake::state();
  {
    std::lock_guard lock(s.mutex);
    s.aggregateDestroyed = true;
  }
  fake::stopDevice();
  return call("AudioHardwareDestroyAggregateDevice", {{"device", device}});
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  // A destroyed tap reports no more format changes.
  fake::stopNotifier();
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

OSStatus AudioTapAddFormatListener(AudioObjectID tap, FormatListener listener) {
  const OSStatus status = call("AudioTapAddFormatListener", {{"tap", tap}});
  if (status != 0) return status;
  fake::State& s = fake::state();
  {
    std::lock_guard lock(s.mutex);
    s.formatListener = listener;
    fake::startNotifier(s);
  }
  // The first report: the format as it is when the report is made.
  fake::postFormat(nullptr, false);
  return status;
}

OSStatus AudioDeviceAddFormatListener(AudioObjectID device, DeviceFormatListener listener) {
  const OSStatus status = call("AudioDeviceAddFormatListener", {{"device", device}});
  if (status != 0) return status;
  fake::State& s = fake::state();
  {
    std::lock_guard lock(s.mutex);
    s.deviceFormatListener = listener;
    fake::startNotifier(s);
  }
  fake::postFormat(nullptr, true);
  return status;
}

void requestFormatReport(AudioObjectID device) {
  fake::record({{"op", "requestFormatReport"}, {"device", device}});
  fake::State& s = fake::state();
  {
    std::lock_guard lock(s.mutex);
    if (s.deviceFormatListener == nullptr || s.notifierEnding) return;
  }
  fake::postFormat(nullptr, true);
}

void removeListeners() {
  fake::record({{"op", "removeListeners"}});
  fake::stopNotifier();
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  s.lostListener = nullptr;
}

bool cyclesKeepTime() {
  return fake::scriptValue("cyclesKeepTime", true).get<bool>();
}

const char* permissionMessagePrefix() {
  return "Allow Vesk in System Settings > Privacy & Security > Screen & System Audio Recording "
         "(System Audio Recording Only), then try again. (";
}

}  // namespace coreaudio
