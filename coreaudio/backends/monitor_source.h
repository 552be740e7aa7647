// The audio layer on Linux, written once over what each sound server's
// backend brings.
//
// This folder owns the layer's bookkeeping: the tap, aggregate device and
// IO proc ids, the property answers (the tap's and the device's format, the
// process list of mic-users mode), the twelve operations of coreaudio.h
// (layer.cpp), the tap description and the wording (front.cpp), and the
// choice of backend (backend.h). A backend folder (pulse/, pipewire/) keeps
// only what is its own: connecting to its server, its capture class (a
// MonitorSource), its process snapshot, its deadlines and its table entry.
//
// Threads: every operation of the layer, and so every call of a
// MonitorSource below, runs on the main thread. What a capture does per
// audio chunk runs on its server's loop thread, inside the capture class,
// and never comes through here.
#pragma once

#include <cstdint>
#include <string>

#include "coreaudio/backends/process_choice.h"
#include "coreaudio/coreaudio.h"

namespace coreaudio::backends {

// Capture of the default output's monitor: the stream behind the layer's
// tap and aggregate device. One source is one client of the server with at
// most one stream; closing it (its destructor) leaves the server.
class MonitorSource {
 public:
  MonitorSource() = default;
  virtual ~MonitorSource() = default;
  MonitorSource(const MonitorSource&) = delete;
  MonitorSource& operator=(const MonitorSource&) = delete;

  // Connects as client `clientName` and reads the default output's rate,
  // giving up at `deadline` (monotonic nanoseconds). 0, or a negated
  // libpulse error code: -6 no server, -8 it did not answer in time.
  virtual OSStatus open(const std::string& clientName, const std::string& streamName,
                        std::uint64_t deadline) = 0;
  // The rate open() read; the stream is float32 stereo at it for good.
  virtual Float64 sampleRate() const = 0;
  // Renames the client (the aggregate device's name).
  virtual void setClientName(const std::string& name) = 0;
  // Connects the stream; the IO block is called once per cycle from then on,
  // on the source's own thread, through outages too.
  virtual OSStatus start(IOBlock block) = 0;
  // Returns once no call of the IO block runs and none will begin.
  virtual void stop() = 0;
  // Told once when the server has been gone too long; at once if it already
  // has.
  virtual void addLostListener(DeviceLostListener listener) = 0;

  // Which applications' streams are taken from now on: every one until the
  // first choice. A source of a backend whose table says it follows
  // processes applies it, before start() and at any time afterwards (already
  // heard streams are taken or left at once); others ignore it. Main thread,
  // or the layer's process thread while the main thread waits in no call of
  // this source but the teardown's removeListeners.
  virtual void chooseProcesses(const ProcessChoice& choice) { (void)choice; }
  // From now on, `changed` is called on the source's own thread (where it
  // must not wait) each time a stream of an application appears or goes:
  // the tool looks at the process table again and may choose anew. Null:
  // no more calls, once this returns.
  virtual void watchStreams(void (*changed)()) { (void)changed; }
};

}  // namespace coreaudio::backends
