// The audio layer's value types on macOS: the HAL's own types, named in
// namespace coreaudio, so the buffers the device hands to the IO block reach
// the tool as they are.
//
// Only type headers are included. The HAL's functions have the same names and,
// with these aliases, the same parameter types as the layer's operations; kept
// out of view, they cannot make a call in the tool ambiguous. The backend
// (coreaudio_macos.mm) includes them itself and checks that the IO proc type
// spelled out below is the HAL's.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFString.h>

namespace coreaudio {

using OSStatus = ::OSStatus;
using UInt32 = ::UInt32;
using Float64 = ::Float64;

using AudioObjectID = ::AudioObjectID;
using AudioObjectPropertyAddress = ::AudioObjectPropertyAddress;
using AudioStreamBasicDescription = ::AudioStreamBasicDescription;
using AudioBuffer = ::AudioBuffer;
using AudioBufferList = ::AudioBufferList;
using AudioTimeStamp = ::AudioTimeStamp;

// The HAL's AudioDeviceIOProcID: a pointer to an AudioDeviceIOProc.
using AudioDeviceIOProcID = ::OSStatus (*)(::AudioObjectID inDevice, const ::AudioTimeStamp* inNow,
                                           const ::AudioBufferList* inInputData,
                                           const ::AudioTimeStamp* inInputTime,
                                           ::AudioBufferList* outOutputData,
                                           const ::AudioTimeStamp* inOutputTime,
                                           void* inClientData);

// A bundle identifier ("pbid") arrives as a CFString the caller releases.
using StringRef = ::CFStringRef;

}  // namespace coreaudio
