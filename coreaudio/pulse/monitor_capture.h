// Capture of the default output's monitor: the recording stream behind the
// layer's tap and aggregate device.
//
// One object owns one threaded main loop, one context (the client) and at
// most one recording stream. Everything that happens after start() happens on
// the loop's thread with its lock held: the server's fragments are gathered
// into fixed 10 ms cycles and handed to the IO block; the stream follows the
// default output; a lost server is reconnected. The main thread only takes
// the lock to start, stop and close. The stream's format (float32 stereo at
// the rate open() read) never changes, whatever output it follows: the
// server converts, so the layer's format listener never fires here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coreaudio/coreaudio.h"
#include "coreaudio/pulse/handles.h"

namespace coreaudio::pulse {

class MonitorCapture {
 public:
  MonitorCapture() = default;
  ~MonitorCapture() { close(); }
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;

  // Connects as client `clientName` and reads the default output's rate.
  // 0, or a negated libpulse error code (see pulse.cpp).
  OSStatus open(const std::string& clientName, const std::string& streamName);
  Float64 sampleRate() const { return static_cast<Float64>(rate_); }
  void setClientName(const std::string& name);

  // Connects the recording stream; the IO block is called once per cycle
  // from then on. Returns once the stream runs, or with a status on failure.
  OSStatus start(IOBlock block);
  // Returns once no call of the IO block runs and none will begin.
  void stop();
  void addLostListener(DeviceLostListener listener);
  // Leaves the server: no stream and no client remain. Safe to call twice.
  void close();

  // Loop-thread handlers, public only for the C callbacks in the .cpp file.
  void onContextState(pa_context* context);
  void onSubscription(pa_subscription_event_type_t type, std::uint32_t index);
  void onStreamState(pa_stream* stream);
  void onReadable(pa_stream* stream);
  void onMoved(pa_stream* stream);
  void onRetryTimer();
  void onDefaultSink(pa_context* context, const pa_sink_info* info);
  void onSourceChecked(const pa_source_info* info);
  void onStartTimeout();

 private:
  pa_proplist* clientProperties() const;
  bool createStream(const char* monitorName);
  void checkRoute();
  void gather(const void* data, std::size_t bytes);
  void deliverCycle();
  void beginOutage(OSStatus status);
  void armRetry();
  void connectAgain();
  void declareLost();
  void releaseServerObjects();

  std::unique_ptr<Mainloop> loop_;
  Context context_;
  Stream stream_;
  std::string clientName_;
  std::string streamName_;
  std::uint32_t rate_ = 0;
  std::string monitorName_;  // the default output's monitor, as last resolved

  // The IO path: a cycle of 10 ms of frames, allocated by start().
  IOBlock block_ = nullptr;
  bool running_ = false;
  bool starting_ = false;
  bool startTimedOut_ = false;
  std::vector<float> cycle_;
  std::size_t cycleBytes_ = 0;
  std::size_t filledBytes_ = 0;
  std::uint64_t framesDelivered_ = 0;
  // False while the stream may be on a source that is not a monitor (just
  // moved, not yet checked): its data is then replaced by silence.
  bool onMonitor_ = false;

  // Server outage: when it began (0: none), the retry timer, the result.
  pa_usec_t outageSince_ = 0;
  pa_usec_t attemptSince_ = 0;
  pa_time_event* retryTimer_ = nullptr;
  OSStatus lastStatus_ = 0;
  bool lost_ = false;
  DeviceLostListener lostListener_ = nullptr;
};

}  // namespace coreaudio::pulse
