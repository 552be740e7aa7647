// Capture of everything the machine plays: a recording stream of every
// output's monitor, mixed, behind the layer's tap and aggregate device.
//
// One object owns one threaded main loop, one context (the client) and one
// recording stream per output (sink) the server has: an output that comes
// gets a stream, one that goes ends its stream, whose input plays out what
// it holds (the last moments of the players the server moves elsewhere).
// Each stream records its output's monitor at that output's own rate, on
// that output's clock, and is
// an input of a StreamMix, whose timeline is the monotonic clock: the mix
// follows each output's clock with a small rate adjustment and calls the IO
// block once per cycle, through outages too. A monitor holds only what is
// played to its output, so no microphone, no recorder and not the tool's own
// stream ever reaches the mix; the streams never move (a stream whose
// monitor goes ends with it), so none can land on an input.
//
// Everything that happens after start() happens on the loop's thread with
// its lock held: fragments go to the mix, outputs come and go, a lost or
// wedged server is reconnected. The main thread only takes the lock to start,
// stop and close, and every wait it makes on the server has a deadline.
// The stream's format (float32 stereo at the rate of the default output
// when open() ran) never changes, whatever the outputs do: the mix converts,
// so the layer's format listener never fires here.
//
// A choice of processes that leaves some out (chooseProcesses) records
// players instead of outputs from then on, also once a later choice leaves
// nothing out: one stream per application playback stream (a
// sink input) the choice takes, on its output's monitor but carrying only
// that sink input (a monitor stream), each an input of the same mix. Sink
// inputs are followed as they come, move to another output (the stream is
// made again on the new monitor) and go; each that comes or goes is
// reported to the watchStreams callback, on the loop's thread. A player's
// stream ends with its sink input; its input stays in the mix until it has
// played out what it holds (the mix's finish()). The playback
// half of a virtual output (a remap or combine sink: a sink input of the
// module that owns an output), and that of a loopback recording an output's
// monitor, are never recorded: their sound is their players', which are
// judged on their own. With no players at all the mix still
// delivers silent cycles on time. The choice is kept on the loop's thread;
// chooseProcesses takes the loop's lock from the main thread or the layer's
// process thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreaudio/backends/monitor_source.h"
#include "coreaudio/coreaudio.h"
#include "coreaudio/cycles/stream_mix.h"
#include "coreaudio/pulse/handles.h"

namespace coreaudio::pulse {

// The deadline of an open() that starts now: connecting and the default
// output's look-up share a few seconds.
cycles::Nanoseconds setUpDeadline();

class MonitorCapture final : public backends::MonitorSource {
 public:
  // Where a capture is. Only the loop's thread changes it after start().
  enum class Phase : std::uint8_t {
    idle,      // opened, or stopped: no streams, no IO
    starting,  // start() waits for the streams
    running,   // connected: the streams deliver (or the server is only being probed)
    outage,    // the server went away or stopped answering: silence, reconnecting
    lost,      // no server for too long: the listener was told
  };

  // One output's monitor, recorded.
  struct Output {
    MonitorCapture* owner;
    std::uint32_t sink;
    std::uint32_t monitor;
    Stream stream;
    cycles::StreamMix::Input* input;
    // The one sink input it carries; PA_INVALID_INDEX for the whole monitor.
    std::uint32_t sinkInput;
  };

  ~MonitorCapture() override { close(); }
  // Leaves the server: no stream and no client remain. Safe to call twice.
  void close();

  // backends::MonitorSource. open() ends by a deadline from
  // setUpDeadline(), -PA_ERR_TIMEOUT when the server has not answered by
  // then; start() returns once the streams run, or with a status.
  OSStatus open(const std::string& clientName, const std::string& streamName,
                cycles::Nanoseconds deadline) override;
  Float64 sampleRate() const override { return static_cast<Float64>(rate_); }
  void setClientName(const std::string& name) override;
  OSStatus start(IOBlock block) override;
  void stop() override;
  void addLostListener(DeviceLostListener listener) override;
  void chooseProcesses(const backends::ProcessChoice& choice) override;
  void watchStreams(void (*changed)()) override;

  // Loop-thread handlers, public only for the C callbacks in the .cpp file.
  void onContextState(pa_context* context);
  void onSubscription(pa_subscription_event_type_t type, std::uint32_t index);
  void onSink(pa_context* context, const pa_sink_info* info);
  void onSinkInput(pa_context* context, const pa_sink_input_info* info);
  void onSourceOutput(pa_context* context, const pa_source_output_info* info);
  void onStreamState(Output& output);
  void onReadable(Output& output);
  void onMoved(Output& output);
  void onRetryTimer();
  void onMixTimer();
  void onSyncTimer();
  void onDrainTimer();
  void onAnswer(pa_context* context);
  void onStartTimeout();

 private:
  pa_proplist* clientProperties() const;
  // An output as a capture of players needs it to record its sink inputs.
  struct Sink {
    std::uint32_t monitor;
    std::string monitorName;
    std::uint32_t rate;
    std::uint32_t module;  // the module that owns it, if one does
  };
  // A sink input, as a capture of players follows it.
  struct Player {
    std::uint32_t sink;
    std::uint32_t module;           // the module that owns it, if one does
    backends::StreamClient client;  // its process, and the choice's verdict
  };

  void listOutputs();
  void addOutput(const pa_sink_info& info);
  Output* record(std::uint32_t sink, std::uint32_t monitor, const char* monitorName,
                 std::uint32_t rate, std::uint32_t sinkInput);
  void removeOutput(std::uint32_t sink);
  void addSink(const pa_sink_info& info);
  void removePlayer(std::uint32_t sinkInput);
  bool recordsPlayer(const Player& player) const;
  void followPlayers();
  void subscribeAgain();
  void dropOutput(Output& output);
  void retireOutput(Output& output);
  void dropStreams();
  void syncSoon();
  void armMix(cycles::Nanoseconds next);
  // Delivers the cycles due, after a push or on the mix timer; while the
  // loop catches up after it was held up, once what waited for it is read.
  void tickMix(cycles::Nanoseconds now, bool onTimer);
  void probeServer(pa_usec_t now);
  void beginOutage(OSStatus status);
  void connectAgain();
  void declareLost();
  void releaseServerObjects();

  std::unique_ptr<Mainloop> loop_;
  Context context_;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::string clientName_;
  std::string streamName_;
  std::uint32_t rate_ = 0;

  Phase phase_ = Phase::idle;
  pa_usec_t setUpEnds_ = 0;  // open() and start() end by then, on a server that does not answer
  IOBlock block_ = nullptr;
  bool startTimedOut_ = false;
  // The IO path: the mix of the outputs' streams, made by the first start().
  std::unique_ptr<cycles::StreamMix> mix_;
  pa_time_event* mixTimer_ = nullptr;
  // The wait for what waited for a loop that was held up: when it began (0:
  // no wait), and when its quiet ends.
  cycles::Nanoseconds backlogSince_ = 0;
  cycles::Nanoseconds backlogQuietAt_ = 0;
  // Outputs are listed again after a stream failed, once.
  pa_time_event* syncTimer_ = nullptr;

  // No stream delivers: is the server still there?
  Operation probe_;
  pa_usec_t probeSentAt_ = 0;
  pa_usec_t nextProbeAt_ = 0;
  pa_usec_t lastDataAt_ = 0;   // the last fragment of any stream
  pa_usec_t lastHeardAt_ = 0;  // the last fragment or answer of the server

  // Outage: the retry timer, the current connection attempt, the status to
  // report.
  pa_usec_t attemptSince_ = 0;
  pa_time_event* retryTimer_ = nullptr;
  OSStatus lastStatus_ = 0;
  DeviceLostListener lostListener_ = nullptr;

  // The choice of processes; `players_` true while it leaves some out (then
  // the streams record sink inputs, not whole monitors).
  backends::ProcessChoice choice_;
  bool players_ = false;
  std::map<std::uint32_t, Sink> sinks_;
  std::map<std::uint32_t, Player> sinkInputs_;
  // The source each recording stream of a module records (a loopback's
  // capture half), by source output.
  struct ModuleRecorder {
    std::uint32_t module;
    std::uint32_t source;
  };
  std::map<std::uint32_t, ModuleRecorder> moduleRecorders_;
  void (*streamsChanged_)() = nullptr;
  // Inputs of players' streams that ended, playing out what they hold (the
  // last moment of a sound); removed once drained, or a second on at most.
  struct Draining {
    cycles::StreamMix::Input* input;
    pa_usec_t until;
  };
  std::vector<Draining> draining_;
  pa_time_event* drainTimer_ = nullptr;
};

}  // namespace coreaudio::pulse
