// Capture of the default output's monitor: the recording stream behind the
// layer's tap and aggregate device.
//
// One object owns one threaded main loop, one context (the client) and at
// most one recording stream. Everything that happens after start() happens on
// the loop's thread with its lock held: the server's fragments go to a
// CycleClock, which calls the IO block once per cycle and fills outages with
// silence; the stream follows the default output; a lost or wedged server is
// reconnected. The main thread only takes the lock to start, stop and close,
// and every wait it makes on the server has a deadline.
// The stream's format (float32 stereo at the rate open() read) never changes,
// whatever output it follows: the server converts, so the layer's format
// listener never fires here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coreaudio/backends/monitor_source.h"
#include "coreaudio/coreaudio.h"
#include "coreaudio/cycles/cycle_clock.h"
#include "coreaudio/pulse/handles.h"

namespace coreaudio::pulse {

// The deadline of an open() that starts now: connecting and the default
// output's look-up share a few seconds.
cycles::Nanoseconds setUpDeadline();

class MonitorCapture final : public backends::MonitorSource {
 public:
  // Where a capture is. Only the loop's thread changes it after start().
  enum class Phase : std::uint8_t {
    idle,      // opened, or stopped: no stream, no IO
    starting,  // start() waits for the stream
    running,   // the stream delivers (or the server is only being probed)
    outage,    // the server went away or stopped answering: silence, reconnecting
    lost,      // no server for too long: the listener was told
  };

  ~MonitorCapture() override { close(); }
  // Leaves the server: no stream and no client remain. Safe to call twice.
  void close();

  // backends::MonitorSource. open() ends by a deadline from
  // setUpDeadline(), -PA_ERR_TIMEOUT when the server has not answered by
  // then; start() returns once the stream runs, or with a status.
  OSStatus open(const std::string& clientName, const std::string& streamName,
                cycles::Nanoseconds deadline) override;
  Float64 sampleRate() const override { return static_cast<Float64>(rate_); }
  void setClientName(const std::string& name) override;
  OSStatus start(IOBlock block) override;
  void stop() override;
  void addLostListener(DeviceLostListener listener) override;

  // Loop-thread handlers, public only for the C callbacks in the .cpp file.
  void onContextState(pa_context* context);
  void onSubscription(pa_subscription_event_type_t type, std::uint32_t index);
  void onStreamState(pa_stream* stream);
  void onReadable(pa_stream* stream);
  void onMoved(pa_stream* stream);
  void onRetryTimer();
  void onClockTimer();
  void onDefaultSink(pa_context* context, const pa_sink_info* info);
  void onSourceChecked(const pa_source_info* info);
  void onMoveDone(bool success);
  void onStartTimeout();

 private:
  // What the stream's current source is known to be.
  enum class Source : std::uint8_t { unchecked, monitor, notMonitor };

  pa_proplist* clientProperties() const;
  bool createStream(const char* monitorName);
  void checkRoute();
  void checkSource();
  void distrustSource();
  void armClock(cycles::Nanoseconds deadline);
  void probeServer(pa_usec_t now);
  void beginOutage(OSStatus status, bool serverGone);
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

  Phase phase_ = Phase::idle;
  pa_usec_t setUpEnds_ = 0;  // open() and start() end by then, on a server that does not answer
  IOBlock block_ = nullptr;
  bool startTimedOut_ = false;
  // The IO path: cycles and the outage clock, made by the first start().
  std::unique_ptr<cycles::CycleClock> clock_;
  pa_time_event* clockTimer_ = nullptr;
  Source source_ = Source::unchecked;
  // The source our last move request sent the stream to, until the stream is
  // there or the request failed: events that come meanwhile ask no more.
  std::uint32_t movingTo_ = PA_INVALID_INDEX;

  // A stream that delivers nothing: is the server still there?
  Operation probe_;
  pa_usec_t probeSentAt_ = 0;
  pa_usec_t nextProbeAt_ = 0;

  // Outage: since when the server has delivered nothing, the retry timer,
  // the current connection attempt, the status to report.
  pa_usec_t outageSince_ = 0;
  pa_usec_t answeredAt_ = 0;  // the last answer to a look-up of the default output
  pa_usec_t attemptSince_ = 0;
  pa_time_event* retryTimer_ = nullptr;
  OSStatus lastStatus_ = 0;
  DeviceLostListener lostListener_ = nullptr;
};

}  // namespace coreaudio::pulse
