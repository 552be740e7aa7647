// System audio capture: the capture state, the set-up sequence with its
// failure ladder and the teardown that undoes it, and ioBlock, which turns
// each input buffer list into bytes of the raw PCM stream.
//
// Who calls what: setUp, watchDevice and tearDown run on the main thread
// (tearDown on whichever thread ends the tool, once), ioBlock on the device's
// IO thread, the writer (capture/stream_writer.h) on a thread of its own, the
// stream clock (capture/stream_clock.h) on another. This room decides nothing
// about when the tool ends: set-up reports to its Supervision, and the
// listeners of watchDevice to the functions they are given.
//
// How the stream travels: ioBlock, on the device's IO thread, copies or
// interleaves each call's frames straight into `ring` (capture/stream_ring.h)
// and wakes the writer thread (capture/stream_wake.h), which alone writes
// standard output. Per call, in whole frames of `unit` bytes:
//
//   StreamRing::Space space = ring.reserve(bytes, unit);  // may be less
//   ... fill space.first (firstBytes), then space.second (secondBytes) ...
//   ring.commit(space, bytes);    // what found no room becomes silence
//   if (space.bytes() > 0 && ring.unreadBytes() >= batch) wakeStreamWriter();
//
// None of it waits, locks, allocates or makes a system call but the wake.
// The writer is woken once a batch waits for it (batchWriterWakes: about two
// cycles of a sound server), not at every call: one wake-up of the writer and
// one write for two cycles. What waits below a batch goes out at the
// writer's next look anyway, within kWriterPatience (capture/stream_writer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "capture/options.h"
#include "capture/stream_ring.h"
#include "capture/stream_writer.h"
#include "coreaudio/coreaudio.h"

namespace capture {

// ---- capture state -----------------------------------------------------------
// Written by setUp on the main thread before the device starts, then only
// read, except ring, whose producer side ioBlock alone uses from the device
// start on, and whose consumer side the writer thread alone uses.

extern coreaudio::AudioObjectID tapID;
extern coreaudio::AudioStreamBasicDescription format;
extern std::int64_t channels;
extern bool interleaved;
extern coreaudio::AudioObjectID aggregateID;
// Never destroyed: a writer blocked in write() while the process exits may
// still read it.
extern StreamRing& ring;

// What set-up asks of the tool's supervision, which decides when and how the
// tool ends (lifecycle/, handed in by app::run).
struct Supervision {
  // Main thread, right before the writer and the device's IO thread start:
  // from here on SIGTERM and SIGINT wait for the supervision.
  void (*holdTerminationSignals)();
  // Main thread, right before the device start; startReturned once the
  // "format" line is written, or before a failed start is reported.
  void (*watchStart)();
  void (*startReturned)();
  // Whether an ending has begun: a start that returns after it writes no
  // "format" line.
  bool (*endingBegun)();
  // The writer thread, once, when a write of the stream fails.
  StreamFailed streamFailed;
};

// The set-up sequence: tap, tap format, aggregate device, IO block, device
// start, "format" event. Returns with the device running; on failure releases
// what it created, reports an "error" event and exits with status 1. The tap
// takes the processes `options` name, and the stream carries the format it
// asks for (capture/options.h).
void setUp(const Options& options, const Supervision& supervision);

// After a successful set-up, on the main thread: the format listeners
// (capture/format_change.h), then the aggregate device's lost listener, then,
// when processes were named, the process list listener
// (capture/tap_processes.h).
// Each callback runs on the backend's listener thread with the failing
// status.
void watchDevice(void (*onDeviceLost)(coreaudio::OSStatus failure),
                 void (*onFormatLost)(coreaudio::OSStatus failure));

// Undoes what setUp built, in this order: stops the device (at once: the IO
// block never waits), stops the stream clock, destroys the IO proc, removes
// the listeners, destroys the aggregate device, then the tap, and gives the
// writer at most `drainBound` to hand on what is left. Call once, after a
// successful set-up.
void tearDown(std::chrono::milliseconds drainBound);

// The IO block installed on the aggregate device: appends each call's frames
// to `ring` and wakes the writer; see the top of this file. Where the device's
// cycles can stop, it also keeps the stream's time (capture/stream_clock.h).
void ioBlock(const coreaudio::AudioTimeStamp* inNow, const coreaudio::AudioBufferList* inInputData,
             const coreaudio::AudioTimeStamp* inInputTime,
             coreaudio::AudioBufferList* outOutputData,
             const coreaudio::AudioTimeStamp* inOutputTime);

// The ring's size for a format: 2 seconds of audio, so that a reader that
// stalls that long loses nothing.
std::size_t ringBytesFor(double sampleRate, std::int64_t channelCount);

// How much of the ring waits for the writer before ioBlock wakes it: 40 ms of
// the format (two cycles of 1024 frames at 48 kHz, never less than one).
// batchWriterWakes sets it before the device starts (0: every call wakes).
std::size_t wakeBatchBytesFor(double sampleRate, std::int64_t channelCount);
void batchWriterWakes(std::size_t bytes);

// A fresh random UUID in upper-case standard text (8-4-4-4-12): the tap's and
// the aggregate device's identities.
std::string newUUID();

}  // namespace capture
