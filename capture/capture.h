// System audio capture: the capture state, the set-up sequence with its
// failure ladder, and ioBlock, which turns each input buffer list into bytes
// of the raw PCM stream.
//
// How the stream travels: ioBlock, on the device's IO thread, copies or
// interleaves each call's frames straight into `ring` (capture/stream_ring.h)
// and wakes the writer thread (capture/stream_writer.h), which alone writes
// standard output. Per call, in whole frames of `unit` bytes:
//
//   StreamRing::Space space = ring.reserve(bytes, unit);  // may be less
//   ... fill space.first (firstBytes), then space.second (secondBytes) ...
//   ring.commit(space, bytes);    // what found no room becomes silence
//   if (space.bytes() > 0) lifecycle::wakeStreamWriter();
//
// None of it waits, locks, allocates or makes a system call but the wake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/stream_ring.h"
#include "coreaudio/coreaudio.h"

namespace capture {

using namespace coreaudio;

// ---- capture state -----------------------------------------------------------
// Written by setUp on the main thread before the device starts, then only
// read, except ring, whose producer side ioBlock alone uses from the device
// start on, and whose consumer side the writer thread alone uses.

inline constexpr const char* kTapName = "Vesk meeting audio";
inline constexpr const char* kAggregateName = "Vesk Audio Tap";

extern TapDescription* tapDescription;
extern AudioObjectID tapID;
extern OSStatus status;
extern AudioStreamBasicDescription format;
extern UInt32 formatSize;
extern AudioObjectPropertyAddress formatAddress;
extern std::int64_t channels;
extern bool interleaved;
extern std::string aggregateUID;
extern nlohmann::json description;
extern AudioObjectID aggregateID;
extern int out;  // descriptor of the raw PCM stream: standard output
// Never destroyed: a writer blocked in write() while the process exits may
// still read it.
extern StreamRing& ring;
extern AudioDeviceIOProcID procID;

// The set-up sequence: tap, tap format, aggregate device, IO block, device
// start, "format" event. Returns with the device running; on failure releases
// what it created, reports an "error" event and exits with status 1.
void setUp();

// The IO block installed on the aggregate device: appends each call's frames
// to `ring` and wakes the writer; see the top of this file. Where the device's
// cycles can stop, it also keeps the stream's time (capture/stream_clock.h).
void ioBlock(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
             const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
             const AudioTimeStamp* inOutputTime);

// The ring's size for a format: 2 seconds of audio, so that a reader that
// stalls that long loses nothing.
std::size_t ringBytesFor(double sampleRate, std::int64_t channelCount);

}  // namespace capture
