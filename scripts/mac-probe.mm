// What only a Mac can tell about the capture path, as one JSON object on
// standard output. Built and run by scripts/mac-probe; see the README.
//
//   mac-probe-bin format-delay TOOL   milliseconds from spawning TOOL to its
//                                     "format" line (null after 10 s)
//   mac-probe-bin cycles SECONDS      a tap and aggregate device as the tool
//                                     makes them: the stream list right after
//                                     the device is made, the formats, the
//                                     first cycles' buffer lists, the spacing
//                                     of the cycles and their sample times,
//                                     and the status of every listener removal
//   mac-probe-bin load SECONDS        keeps every core busy that long
//
// Compiled with ARC (-fobjc-arc).
#import <CoreAudio/AudioHardware.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <Foundation/Foundation.h>
#include <fcntl.h>
#include <mach/mach_time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double nowMs() {
  static mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t info;
    mach_timebase_info(&info);
    return info;
  }();
  return static_cast<double>(mach_absolute_time()) * base.numer / base.denom / 1e6;
}

std::string fourCC(UInt32 code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<char>(code >> shift));
  return text;
}

std::string describe(OSStatus status, const AudioStreamBasicDescription& f) {
  char text[320];
  snprintf(text, sizeof text,
           "{\"status\":%d,\"sampleRate\":%.3f,\"formatID\":\"%s\",\"flags\":%u,"
           "\"bytesPerPacket\":%u,\"framesPerPacket\":%u,\"bytesPerFrame\":%u,"
           "\"channels\":%u,\"bits\":%u}",
           static_cast<int>(status), f.mSampleRate, fourCC(f.mFormatID).c_str(),
           static_cast<unsigned>(f.mFormatFlags), static_cast<unsigned>(f.mBytesPerPacket),
           static_cast<unsigned>(f.mFramesPerPacket), static_cast<unsigned>(f.mBytesPerFrame),
           static_cast<unsigned>(f.mChannelsPerFrame), static_cast<unsigned>(f.mBitsPerChannel));
  return text;
}

// ---- format-delay -----------------------------------------------------------

int formatDelay(const char* tool) {
  int err[2];
  if (pipe(err) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  char* argv[] = {const_cast<char*>(tool), nullptr};
  pid_t pid = 0;
  const double start = nowMs();
  if (posix_spawn(&pid, tool, &actions, nullptr, argv, environ) != 0) return 1;
  close(err[1]);
  std::string line;
  double delay = -1;
  fd_set set;
  while (nowMs() - start < 10000) {
    FD_ZERO(&set);
    FD_SET(err[0], &set);
    timeval tick{0, 50000};
    if (select(err[0] + 1, &set, nullptr, nullptr, &tick) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) {
      delay = nowMs() - start;
      break;
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  printf("{\"formatAfterMs\":%s,\"line\":%s,\"exit\":%d}\n",
         delay < 0 ? "null" : std::to_string(std::lround(delay)).c_str(),
         line.empty() ? "null" : line.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}

// ---- cycles -------------------------------------------------------------------

struct Cycle {
  double hostMs;  // inNow
  double sampleTime;
  UInt32 timeFlags;
  UInt32 buffers;
  UInt32 channels[4];
  UInt32 bytes[4];
};

constexpr std::size_t kMostCycles = 1 << 16;
std::vector<Cycle>* cycles = nullptr;
std::atomic<std::size_t> cycleCount{0};

double hostToMs(UInt64 host) {
  static mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t info;
    mach_timebase_info(&info);
    return info;
  }();
  return static_cast<double>(host) * base.numer / base.denom / 1e6;
}

UInt32 inputStreamCount(AudioObjectID device, AudioObjectID* first) {
  const AudioObjectPropertyAddress address{
      kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
  AudioObjectID ids[16] = {};
  UInt32 size = sizeof ids;
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, ids) != noErr) return 0;
  if (first != nullptr) *first = size >= sizeof(AudioObjectID) ? ids[0] : kAudioObjectUnknown;
  return size / sizeof(AudioObjectID);
}

int runCycles(int seconds) {
  cycles = new std::vector<Cycle>(kMostCycles);
  std::string json = "{";
  CATapDescription* tap = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:@[]];
  tap.UUID = [NSUUID UUID];
  tap.name = @"Vesk meeting audio";
  tap.muteBehavior = CATapUnmuted;
  tap.privateTap = YES;
  AudioObjectID tapID = kAudioObjectUnknown;
  OSStatus status = AudioHardwareCreateProcessTap(tap, &tapID);
  json += "\"createTap\":" + std::to_string(status);
  if (status != noErr) {
    printf("%s}\n", json.c_str());
    return 0;
  }
  NSDictionary* description = @{
    @kAudioAggregateDeviceNameKey : @"Vesk Audio Tap",
    @kAudioAggregateDeviceUIDKey : [NSUUID UUID].UUIDString,
    @kAudioAggregateDeviceIsPrivateKey : @YES,
    @kAudioAggregateDeviceIsStackedKey : @NO,
    @kAudioAggregateDeviceTapAutoStartKey : @YES,
    @kAudioAggregateDeviceTapListKey : @[
      @{@kAudioSubTapUIDKey : tap.UUID.UUIDString,
        @kAudioSubTapDriftCompensationKey : @YES}
    ],
  };
  AudioObjectID device = kAudioObjectUnknown;
  status = AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)description, &device);
  json += ",\"createAggregate\":" + std::to_string(status);
  if (status != noErr) {
    AudioHardwareDestroyProcessTap(tapID);
    printf("%s}\n", json.c_str());
    return 0;
  }
  // The stream list right after the device is made, and when it comes.
  AudioObjectID stream = kAudioObjectUnknown;
  json += ",\"inputStreamsRightAfterCreate\":" + std::to_string(inputStreamCount(device, &stream));
  const double listStart = nowMs();
  while (stream == kAudioObjectUnknown && nowMs() - listStart < 2000) {
    usleep(1000);
    inputStreamCount(device, &stream);
  }
  json += ",\"inputStreamListedAfterMs\":" +
          (stream == kAudioObjectUnknown ? std::string("null")
                                         : std::to_string(std::lround(nowMs() - listStart)));

  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  const AudioObjectPropertyAddress tfmt{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  status = AudioObjectGetPropertyData(tapID, &tfmt, 0, nullptr, &size, &format);
  json += ",\"tfmt\":" + describe(status, format);
  format = {};
  size = sizeof format;
  const AudioObjectPropertyAddress sfmt{kAudioStreamPropertyVirtualFormat,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  status = AudioObjectGetPropertyData(stream, &sfmt, 0, nullptr, &size, &format);
  json += ",\"sfmt\":" + describe(status, format);
  Float64 rate = 0;
  size = sizeof rate;
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  status = AudioObjectGetPropertyData(device, &nsrt, 0, nullptr, &size, &rate);
  json +=
      ",\"nsrt\":{\"status\":" + std::to_string(status) + ",\"rate\":" + std::to_string(rate) + "}";

  // Listener removal: the block copied once and handed to both calls (as the
  // tool does), and a literal handed to Add with a separate copy kept for
  // Remove.
  dispatch_queue_t queue = dispatch_queue_create("probe.listeners", DISPATCH_QUEUE_SERIAL);
  const AudioObjectPropertyAddress stm{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                       kAudioObjectPropertyElementMain};
  const AudioObjectPropertyAddress* addresses[] = {&nsrt, &stm};
  std::string removals = "[";
  for (const AudioObjectPropertyAddress* address : addresses) {
    AudioObjectPropertyListenerBlock once = [^(UInt32, const AudioObjectPropertyAddress*) {
    } copy];
    const OSStatus added = AudioObjectAddPropertyListenerBlock(device, address, queue, once);
    const OSStatus removed = AudioObjectRemovePropertyListenerBlock(device, address, queue, once);
    AudioObjectPropertyListenerBlock literal = ^(UInt32, const AudioObjectPropertyAddress*) {
      (void)address;
    };
    const OSStatus addedLiteral =
        AudioObjectAddPropertyListenerBlock(device, address, queue, literal);
    AudioObjectPropertyListenerBlock separate = [literal copy];
    const OSStatus removedSeparate =
        AudioObjectRemovePropertyListenerBlock(device, address, queue, separate);
    removals += std::string(removals.size() > 1 ? "," : "") + "{\"selector\":\"" +
                fourCC(address->mSelector) + "\",\"addCopiedOnce\":" + std::to_string(added) +
                ",\"removeCopiedOnce\":" + std::to_string(removed) +
                ",\"addLiteral\":" + std::to_string(addedLiteral) +
                ",\"removeSeparateCopy\":" + std::to_string(removedSeparate) + "}";
  }
  json += ",\"listenerRemovals\":" + removals + "]";

  AudioDeviceIOProcID proc = nullptr;
  status = AudioDeviceCreateIOProcIDWithBlock(
      &proc, device, nullptr,
      ^(const AudioTimeStamp* inNow, const AudioBufferList* input, const AudioTimeStamp* inputTime,
        AudioBufferList*, const AudioTimeStamp*) {
        const std::size_t index = cycleCount.load(std::memory_order_relaxed);
        if (index >= kMostCycles) return;
        Cycle& cycle = (*cycles)[index];
        cycle.hostMs = inNow != nullptr ? hostToMs(inNow->mHostTime) : 0;
        cycle.sampleTime = inputTime != nullptr ? inputTime->mSampleTime : -1;
        cycle.timeFlags = inputTime != nullptr ? inputTime->mFlags : 0;
        cycle.buffers = input != nullptr ? input->mNumberBuffers : 0;
        for (UInt32 b = 0; b < std::min<UInt32>(cycle.buffers, 4); ++b) {
          cycle.channels[b] = input->mBuffers[b].mNumberChannels;
          cycle.bytes[b] = input->mBuffers[b].mDataByteSize;
        }
        cycleCount.store(index + 1, std::memory_order_release);
      });
  json += ",\"createIOProc\":" + std::to_string(status);
  const double startAt = nowMs();
  status = AudioDeviceStart(device, proc);
  json += ",\"start\":{\"status\":" + std::to_string(status) +
          ",\"returnedAfterMs\":" + std::to_string(std::lround(nowMs() - startAt)) + "}";
  sleep(static_cast<unsigned>(seconds));
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  AudioHardwareDestroyAggregateDevice(device);
  AudioHardwareDestroyProcessTap(tapID);

  const std::size_t count = cycleCount.load(std::memory_order_acquire);
  std::string first = "[";
  for (std::size_t i = 0; i < std::min<std::size_t>(count, 8); ++i) {
    const Cycle& c = (*cycles)[i];
    first += std::string(i > 0 ? "," : "") + "{\"buffers\":" + std::to_string(c.buffers) +
             ",\"channels\":[";
    for (UInt32 b = 0; b < std::min<UInt32>(c.buffers, 4); ++b) {
      first += std::string(b > 0 ? "," : "") + std::to_string(c.channels[b]);
    }
    first += "],\"bytes\":[";
    for (UInt32 b = 0; b < std::min<UInt32>(c.buffers, 4); ++b) {
      first += std::string(b > 0 ? "," : "") + std::to_string(c.bytes[b]);
    }
    first += "],\"sampleTime\":" + std::to_string(c.sampleTime) +
             ",\"timeFlags\":" + std::to_string(c.timeFlags) + "}";
  }
  json += ",\"cycles\":" + std::to_string(count) + ",\"firstCycles\":" + first + "]";

  // Spacing of inNow, and what the sample times say about late cycles.
  std::vector<double> gaps;
  long jumps = 0;
  long lateButContiguous = 0;
  double jumpedFrames = 0;
  for (std::size_t i = 1; i < count; ++i) {
    const Cycle& a = (*cycles)[i - 1];
    const Cycle& b = (*cycles)[i];
    const double gap = b.hostMs - a.hostMs;
    gaps.push_back(gap);
    const double channels = std::max<UInt32>(a.channels[0], 1);
    const double frames = a.bytes[0] / (4.0 * channels);
    const double jump = b.sampleTime - a.sampleTime - frames;
    if (std::fabs(jump) > 0.5) {
      ++jumps;
      jumpedFrames += jump;
    } else if (!gaps.empty() && gap > 2.0 * frames / std::max(rate, 1.0) * 1000.0) {
      ++lateButContiguous;
    }
  }
  std::sort(gaps.begin(), gaps.end());
  const auto at = [&](double q) {
    return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(q * (gaps.size() - 1))];
  };
  char spacing[256];
  snprintf(spacing, sizeof spacing,
           "{\"minMs\":%.3f,\"medianMs\":%.3f,\"p99Ms\":%.3f,\"p999Ms\":%.3f,\"maxMs\":%.3f}",
           at(0), at(0.5), at(0.99), at(0.999), at(1));
  json += std::string(",\"inNowSpacing\":") + spacing +
          ",\"sampleTimeJumps\":" + std::to_string(jumps) +
          ",\"sampleTimeJumpedFrames\":" + std::to_string(jumpedFrames) +
          ",\"lateButContiguousCycles\":" + std::to_string(lateButContiguous) + "}";
  printf("%s\n", json.c_str());
  return 0;
}

int load(int seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([&] {
      volatile double x = 1;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
  }
  sleep(static_cast<unsigned>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  @autoreleasepool {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "format-delay" && argc > 2) return formatDelay(argv[2]);
    if (command == "cycles" && argc > 2) return runCycles(atoi(argv[2]));
    if (command == "load" && argc > 2) return load(atoi(argv[2]));
    fprintf(stderr, "usage: %s format-delay TOOL | cycles SECONDS | load SECONDS\n", argv[0]);
    return 2;
  }
}
