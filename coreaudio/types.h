// The audio layer's value types. On macOS they are the platform's own types
// (aliases, so nothing is converted on the IO path); elsewhere they are
// defined here with the same layout.
#pragma once

#include <cstdint>

#if defined(__APPLE__)
#include "coreaudio/types_macos.h"
#else

namespace coreaudio {

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using Float64 = double;

// 0 names no object; 1 is the audio system object.
using AudioObjectID = std::uint32_t;

struct AudioObjectPropertyAddress {
  UInt32 mSelector;
  UInt32 mScope;
  UInt32 mElement;
};

// The 40-byte stream description.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;  // may be null
};

// Variable length: mNumberBuffers records follow one another in mBuffers.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

struct AudioTimeStamp {
  Float64 mSampleTime;
  std::uint64_t mHostTime;
  Float64 mRateScalar;
  std::uint64_t mWordClockTime;
  UInt32 mFlags;
  UInt32 mReserved;
};

// Identifies an IO proc on a device; null names none.
using AudioDeviceIOProcID = struct IOProc*;

// A string reference ("pbid"), owned by whoever received it.
using StringRef = const struct OpaqueString*;

}  // namespace coreaudio

#endif

namespace coreaudio {

// A four-character code as the 32-bit number whose bytes, most significant
// first, are the characters in order: fourCC("prs#") == 0x70727323.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr std::uint32_t kScopeGlobal = fourCC("glob");
inline constexpr std::uint32_t kScopeInput = fourCC("inpt");
inline constexpr std::uint32_t kTapFormat = fourCC("tfmt");            // tap: stream description
inline constexpr std::uint32_t kNominalSampleRate = fourCC("nsrt");    // device: Float64
inline constexpr std::uint32_t kDeviceStreams = fourCC("stm#");        // device: AudioObjectID[]
inline constexpr std::uint32_t kVirtualFormat = fourCC("sfmt");        // stream: stream description
inline constexpr std::uint32_t kProcessList = fourCC("prs#");          // system: AudioObjectID[]
inline constexpr std::uint32_t kProcessRunningInput = fourCC("piri");  // process: UInt32
inline constexpr std::uint32_t kProcessBundleID = fourCC("pbid");      // process: StringRef
inline constexpr std::uint32_t kTranslatePIDToProcess = fourCC("id2p");  // system: AudioObjectID
inline constexpr std::uint32_t kTapDescription = fourCC("tdsc");         // tap: its description
inline constexpr std::uint32_t kProcessDevices = fourCC("pdv#");         // process: AudioObjectID[]
inline constexpr std::uint32_t kAggregateActiveSubDevices = fourCC("agrp");  // AudioObjectID[]
inline constexpr std::uint32_t kAggregateSubTaps = fourCC("atap");           // AudioObjectID[]

// Status of a data query whose buffer is too small for the answer ('!siz').
inline constexpr std::int32_t kBadPropertySizeStatus = static_cast<std::int32_t>(fourCC("!siz"));

inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 0x20;

// AudioTimeStamp.mFlags: mSampleTime holds the device's sample time.
inline constexpr std::uint32_t kTimeStampSampleTimeValid = 1U << 0;
inline constexpr std::uint32_t kTimeStampHostTimeValid = 1U << 1;

// Status for a stream format the tool cannot use ('!dat').
inline constexpr std::int32_t kUnsupportedFormatStatus = static_cast<std::int32_t>(fourCC("!dat"));

}  // namespace coreaudio
