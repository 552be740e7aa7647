// System audio capture: the capture state, the set-up sequence with its
// failure ladder, and ioBlock, which turns each input buffer list into bytes
// of the raw PCM stream on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coreaudio/coreaudio.h"

namespace capture {

using namespace coreaudio;

// ---- capture state -----------------------------------------------------------
// Written by setUp on the main thread before the device starts, then only
// read, except scratch, which ioBlock alone owns from the device start on.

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
extern std::vector<float> scratch;
extern AudioDeviceIOProcID procID;

// The set-up sequence: tap, tap format, aggregate device, IO block, device
// start, "format" event. Returns with the device running; on failure releases
// what it created, reports an "error" event and exits with status 1.
void setUp();

// The IO block installed on the aggregate device.
void ioBlock(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
             const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
             const AudioTimeStamp* inOutputTime);

// Called on the IO thread when a write finds the reader of the stream gone.
// It must only record and wake.
void setReaderGoneHandler(void (*handler)());

}  // namespace capture
