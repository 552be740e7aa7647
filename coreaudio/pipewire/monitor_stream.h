// Capture of the default output's monitor over native PipeWire: the stream
// behind the layer's tap and aggregate device.
//
// One object owns one thread loop, one session with the daemon and at most
// one capture stream. The stream asks for the sink's output
// (stream.capture.sink) with no target, so the session manager links it to
// the default output and moves it when the default changes. Everything after
// start() happens on the loop thread: the stream's buffers go through the
// cycle clock to the IO block, data from anything but an output is silenced,
// and a lost daemon is reconnected while the clock keeps the timeline. The
// main thread takes the loop's lock only to start, stop and close.
#pragma once

#include <pipewire/pipewire.h>

#include <memory>
#include <string>

#include "coreaudio/backends/monitor_source.h"
#include "coreaudio/coreaudio.h"
#include "coreaudio/cycles/cycle_clock.h"
#include "coreaudio/pipewire/session.h"

namespace coreaudio::pipewire {

class MonitorStream final : public backends::MonitorSource, public Session::Observer {
 public:
  ~MonitorStream() override { close(); }
  // Leaves the daemon: no stream and no client remain. Safe to call twice.
  void close();

  // backends::MonitorSource; its statuses come from statusOf().
  OSStatus open(const std::string& clientName, const std::string& streamName,
                cycles::Nanoseconds deadline) override;
  Float64 sampleRate() const override { return static_cast<Float64>(rate_); }
  void setClientName(const std::string& name) override;
  OSStatus start(IOBlock block) override;
  void stop() override;
  void addLostListener(DeviceLostListener listener) override;

  // Loop-thread handlers, public only for the C callbacks in the .cpp file.
  void onGraphChanged() override;
  void onDisconnected(int res) override;
  void onStreamState(pw_stream_state state);
  void onProcess();
  void onTimer();

 private:
  bool createStream();
  void destroyStream();
  void endCapture();
  void judgeRoute();
  void beginOutage(OSStatus status);
  void armTimer(cycles::Nanoseconds at);
  void declareLost();

  std::unique_ptr<ThreadLoop> loop_;
  std::unique_ptr<Session> session_;
  std::string clientName_;
  std::string streamName_;
  std::uint32_t rate_ = 0;

  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  pw_stream_state streamState_ = PW_STREAM_STATE_UNCONNECTED;
  spa_source* timer_ = nullptr;

  // The IO path: the cycle clock, made by start().
  std::unique_ptr<cycles::CycleClock> clock_;
  bool running_ = false;
  bool firstData_ = false;
  // Every link into the stream comes from an output: its data is trusted.
  bool trusted_ = false;

  // Daemon outage: when it began (0: none), when the last attempt began.
  cycles::Nanoseconds outageSince_ = 0;
  cycles::Nanoseconds attemptSince_ = 0;
  cycles::Nanoseconds lastPingAt_ = 0;  // while no data comes
  OSStatus lastStatus_ = 0;
  bool lost_ = false;
  DeviceLostListener lostListener_ = nullptr;
};

}  // namespace coreaudio::pipewire
