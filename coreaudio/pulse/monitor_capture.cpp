// The recording streams of every output's monitor, mixed: bounded set-up,
// outputs that come and go, and riding out server restarts and stalls with a
// whole timeline.
#include "coreaudio/pulse/monitor_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace coreaudio::pulse {

namespace {

// Set-up: connecting and the default output's look-up share one budget, and
// the stream's start gets the rest of a slightly larger one (at least a
// second), so the tool reports a server that does not answer within 5 s.
constexpr pa_usec_t kOpenBudget = 3500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kSetUpBudget = 4500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kStartAtLeast = 1 * PA_USEC_PER_SEC;
constexpr useconds_t kLookupPause = 100 * 1000;
// A set-up's thread is waited for this long past its deadline: its own waits
// end by the deadline, so only a library call that blocks takes longer.
constexpr pa_usec_t kWorkerMargin = 200 * PA_USEC_PER_MSEC;
// A lost server is tried again at this period, each attempt given at most
// kAttemptTimeout; after kGiveUpAfter without data the device is lost.
constexpr pa_usec_t kRetryPeriod = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kAttemptTimeout = 1500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kGiveUpAfter = 10 * PA_USEC_PER_SEC;
// No stream delivering for kStallAfter: the server is asked whether it is
// there, every kProbeEvery; one that does not answer within kProbeTimeout is
// treated as gone.
constexpr pa_usec_t kStallAfter = 500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kProbeTimeout = 1500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kProbeEvery = 1 * PA_USEC_PER_SEC;
// A stream that failed while its output may still be there: the outputs are
// listed again after this.
constexpr pa_usec_t kSyncAfter = 250 * PA_USEC_PER_MSEC;
// A player's stream that ended leaves its input this long at most, playing
// out what it holds (up to about ten cycles); it is looked at this often.
constexpr pa_usec_t kDrainAtMost = 1 * PA_USEC_PER_SEC;
constexpr pa_usec_t kDrainLook = 100 * PA_USEC_PER_MSEC;
// A loop that was held up longer than the mix's latency finds its server's
// fragments of that time waiting in the socket, and reads them one at a
// time, after the timers: the mix delivers the cycles it owes once none came
// for kBacklogQuiet, so what the server still holds plays rather than
// silence and is then not dropped as late. The wait ends kBacklogAtMost
// after it began whatever comes, also when the loop was held up again
// meanwhile: what is owed grows with that time, the inputs' room does not.
constexpr cycles::Nanoseconds kBacklogQuiet = 1'000'000;
constexpr cycles::Nanoseconds kBacklogAtMost = 40'000'000;
constexpr std::uint8_t kChannels = 2;

MonitorCapture* self(void* userdata) {
  return static_cast<MonitorCapture*>(userdata);
}

// Fire-and-forget: the reply, if any, arrives through the callback given.
void release(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

OSStatus contextStatus(pa_context* context, int fallback) {
  int error = context ? pa_context_errno(context) : PA_OK;
  return -(error != PA_OK ? error : fallback);
}

pa_usec_t toPulseTime(cycles::Nanoseconds time) {
  return (time + 999) / 1000;  // both count CLOCK_MONOTONIC
}

// ---- libpulse callbacks: each hands over to the owner on the loop thread.

void context_state_callback(pa_context* context, void* userdata) {
  self(userdata)->onContextState(context);
}

void context_subscribe_callback(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                void* userdata) {
  self(userdata)->onSubscription(type, index);
}

MonitorCapture::Output& output(void* userdata) {
  return *static_cast<MonitorCapture::Output*>(userdata);
}

void stream_state_callback(pa_stream*, void* userdata) {
  output(userdata).owner->onStreamState(output(userdata));
}

void stream_read_callback(pa_stream*, std::size_t, void* userdata) {
  output(userdata).owner->onReadable(output(userdata));
}

void stream_moved_callback(pa_stream*, void* userdata) {
  output(userdata).owner->onMoved(output(userdata));
}

void retry_timer_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  self(userdata)->onRetryTimer();
}

void mix_timer_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  self(userdata)->onMixTimer();
}

void sync_timer_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  self(userdata)->onSyncTimer();
}

void drain_timer_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  self(userdata)->onDrainTimer();
}

void start_timeout_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                            void* userdata) {
  self(userdata)->onStartTimeout();
}

void sink_callback(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  // The end of a list, or of a look-up of one: the server answered.
  if (eol != 0 || !info) {
    self(userdata)->onAnswer(context);
    return;
  }
  self(userdata)->onSink(context, info);
}

void sink_input_callback(pa_context* context, const pa_sink_input_info* info, int eol,
                         void* userdata) {
  if (eol != 0 || !info) {
    self(userdata)->onAnswer(context);
    return;
  }
  self(userdata)->onSinkInput(context, info);
}

void source_output_callback(pa_context* context, const pa_source_output_info* info, int eol,
                            void* userdata) {
  if (eol != 0 || !info) {
    self(userdata)->onAnswer(context);
    return;
  }
  self(userdata)->onSourceOutput(context, info);
}

void probe_server_info_callback(pa_context* context, const pa_server_info*, void* userdata) {
  self(userdata)->onAnswer(context);
}

// Outputs; and sink inputs and source outputs too for a capture of players.
void subscribe(pa_context* context, void* owner, bool players) {
  pa_context_set_subscribe_callback(context, context_subscribe_callback, owner);
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK |
      (players ? PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT : 0));
  release(pa_context_subscribe(context, mask, nullptr, nullptr));
}

// The process of a sink input's client; 0 when not told.
std::int32_t processOf(const pa_proplist* properties) {
  const char* text =
      properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && pid > 0 && pid <= backends::kLargestPID
             ? static_cast<std::int32_t>(pid)
             : 0;
}

// ---- the blocking look-up of open().

struct DefaultOutput {
  const Mainloop* loop = nullptr;
  std::string sinkName;
  std::uint32_t rate = 0;
  std::string monitorName;
};

void lookup_server_info_callback(pa_context*, const pa_server_info* info, void* userdata) {
  auto* output = static_cast<DefaultOutput*>(userdata);
  if (info && info->default_sink_name) output->sinkName = info->default_sink_name;
  output->loop->signal();
}

void lookup_sink_info_callback(pa_context*, const pa_sink_info* info, int, void* userdata) {
  auto* output = static_cast<DefaultOutput*>(userdata);
  if (info) {
    output->rate = info->sample_spec.rate;
    output->monitorName = info->monitor_source_name ? info->monitor_source_name : "";
  }
  output->loop->signal();
}

}  // namespace

pa_proplist* MonitorCapture::clientProperties() const {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, clientName_.c_str());
  return properties;
}

cycles::Nanoseconds setUpDeadline() {
  return cycles::monotonicNow() + kOpenBudget * 1000;
}

OSStatus MonitorCapture::open(const std::string& clientName, const std::string& streamName,
                              cycles::Nanoseconds openBy) {
  close();
  const pa_usec_t deadline = toPulseTime(openBy);
  setUpEnds_ = deadline - kOpenBudget + kSetUpBudget;
  clientName_ = clientName;
  streamName_ = streamName;
  phase_ = Phase::idle;
  auto connection = std::make_shared<Connection>();
  connection->loop = std::make_unique<Mainloop>();
  if (!connection->loop->running()) return -PA_ERR_INTERNAL;
  // Connecting and the look-up run on a thread of their own: a library that
  // blocks in a call still leaves open() its deadline.
  struct Outcome {
    OSStatus status = -PA_ERR_TIMEOUT;
    std::uint32_t rate = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  Connection* c = connection.get();
  Outcome* o = outcome.get();
  const bool finished = runWithin(
      deadline + kWorkerMargin, std::shared_ptr<void>(connection),
      [c, o, deadline, name = clientName_, keepOutcome = outcome] {
        LoopLock lock(*c->loop);
        Proplist properties(pa_proplist_new());
        pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, name.c_str());
        int error = PA_OK;
        c->context = connectContext(*c->loop, properties.get(), deadline, &error);
        if (!c->context) {
          o->status = -error;
          return;
        }
        // The default output's rate is the announced rate. Just after
        // outputs come or go the default may name none for a moment, so the
        // look-up is tried again until the budget is spent.
        DefaultOutput output;
        output.loop = c->loop.get();
        bool answered = true;
        for (bool first = true; output.rate == 0; first = false) {
          if (!first) {
            if (pa_rtclock_now() + kLookupPause >= deadline) break;
            pa_threaded_mainloop_unlock(c->loop->get());
            usleep(kLookupPause);
            pa_threaded_mainloop_lock(c->loop->get());
          }
          output.sinkName.clear();
          Operation serverInfo(
              pa_context_get_server_info(c->context.get(), lookup_server_info_callback, &output));
          answered = await(*c->loop, serverInfo.get(), deadline);
          if (answered && !output.sinkName.empty()) {
            Operation sinkInfo(pa_context_get_sink_info_by_name(
                c->context.get(), output.sinkName.c_str(), lookup_sink_info_callback, &output));
            answered = await(*c->loop, sinkInfo.get(), deadline);
          }
          if (!answered) break;
        }
        if (!answered && pa_rtclock_now() >= deadline) {
          o->status = -PA_ERR_TIMEOUT;
        } else if (output.rate == 0 || output.monitorName.empty()) {
          o->status = -PA_ERR_NOENTITY;
        } else {
          o->status = 0;
          o->rate = output.rate;
        }
      });
  // A set-up that did not finish is left to its thread, loop and all.
  if (!finished) return -PA_ERR_TIMEOUT;
  if (outcome->status != 0) return outcome->status;
  loop_ = std::move(connection->loop);
  context_ = std::move(connection->context);
  rate_ = outcome->rate;
  LoopLock lock(*loop_);
  pa_context_set_state_callback(context_.get(), context_state_callback, this);
  subscribe(context_.get(), this, players_);
  return 0;
}

void MonitorCapture::setClientName(const std::string& name) {
  if (!loop_) return;
  LoopLock lock(*loop_);
  clientName_ = name;
  if (context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY) {
    release(pa_context_set_name(context_.get(), name.c_str(), nullptr, nullptr));
  }
}

OSStatus MonitorCapture::start(IOBlock block) {
  if (!loop_ || !block) return -PA_ERR_BADSTATE;
  LoopLock lock(*loop_);
  if (phase_ != Phase::idle) return phase_ == Phase::lost ? -PA_ERR_BADSTATE : 0;
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
    return contextStatus(context_.get(), PA_ERR_BADSTATE);
  }
  if (!mix_) {
    cycles::StreamMix::Settings settings;
    settings.rate = rate_;
    settings.channels = kChannels;
    settings.framesPerCycle = cycles::framesPerCycleAt(rate_);
    mix_ = std::make_unique<cycles::StreamMix>(settings);
  }
  block_ = block;
  phase_ = Phase::starting;
  startTimedOut_ = false;

  // Every output the server has gets its stream; start() waits until each
  // runs or failed, but not past the set-up's end.
  const pa_usec_t until = std::max(setUpEnds_, pa_rtclock_now() + kStartAtLeast);
  Operation listing(pa_context_get_sink_info_list(context_.get(), sink_callback, this));
  Operation recordersListing;
  Operation playersListing;
  if (players_) {
    // The server answers in order: a loopback's capture half is known
    // before its playback half.
    recordersListing.reset(
        pa_context_get_source_output_info_list(context_.get(), source_output_callback, this));
    playersListing.reset(
        pa_context_get_sink_input_info_list(context_.get(), sink_input_callback, this));
  }
  bool answered = await(*loop_, listing.get(), until) &&
                  (!players_ || (await(*loop_, recordersListing.get(), until) &&
                                 await(*loop_, playersListing.get(), until)));
  OSStatus status = 0;
  if (!answered) {
    status = pa_rtclock_now() >= until ? -PA_ERR_TIMEOUT
                                       : contextStatus(context_.get(), PA_ERR_INTERNAL);
  } else {
    pa_time_event* timer = nullptr;
    armTimer(*loop_, timer, until, start_timeout_callback, this);
    const auto pending = [this] {
      return std::any_of(outputs_.begin(), outputs_.end(), [](const auto& output) {
        return pa_stream_get_state(output->stream.get()) == PA_STREAM_CREATING;
      });
    };
    while (pending() && !startTimedOut_ &&
           pa_context_get_state(context_.get()) == PA_CONTEXT_READY) {
      loop_->wait();
    }
    freeTimer(*loop_, timer);
    const bool anyReady = std::any_of(outputs_.begin(), outputs_.end(), [](const auto& output) {
      return pa_stream_get_state(output->stream.get()) == PA_STREAM_READY;
    });
    if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
      status = contextStatus(context_.get(), PA_ERR_CONNECTIONTERMINATED);
    } else if (!players_ && !anyReady && !outputs_.empty()) {
      // (A player's stream that fails takes nothing from the others: the
      // capture of players starts with whatever runs, even none.)
      status = startTimedOut_ ? -PA_ERR_TIMEOUT : contextStatus(context_.get(), PA_ERR_INTERNAL);
    }
  }
  if (status != 0) {
    dropStreams();
    block_ = nullptr;
    phase_ = Phase::idle;
    return status;
  }
  // Streams that failed meanwhile are made again once their outputs are
  // listed again.
  for (std::size_t i = outputs_.size(); i-- > 0;) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(outputs_[i]->stream.get()))) {
      dropOutput(*outputs_[i]);
      syncSoon();
    }
  }
  // Stopped meanwhile by another thread (the tool ends while it starts):
  // nothing starts again.
  if (!block_) return -PA_ERR_BADSTATE;
  phase_ = Phase::running;
  const cycles::Nanoseconds now = cycles::monotonicNow();
  lastDataAt_ = lastHeardAt_ = toPulseTime(now);
  mix_->start(block_, now);
  backlogSince_ = 0;
  armMix(mix_->tick(now));
  return 0;
}

void MonitorCapture::listOutputs() {
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  release(pa_context_get_sink_info_list(context_.get(), sink_callback, this));
  // The server answers in order: the outputs are known before their players.
  if (players_) {
    release(pa_context_get_source_output_info_list(context_.get(), source_output_callback, this));
    release(pa_context_get_sink_input_info_list(context_.get(), sink_input_callback, this));
  }
}

void MonitorCapture::onSink(pa_context* context, const pa_sink_info* info) {
  if (context != context_.get()) return;
  lastHeardAt_ = pa_rtclock_now();
  if (phase_ != Phase::starting && phase_ != Phase::running) return;
  if (players_) {
    addSink(*info);
  } else {
    addOutput(*info);
  }
}

void MonitorCapture::addOutput(const pa_sink_info& info) {
  if (info.monitor_source == PA_INVALID_INDEX || !info.monitor_source_name) return;
  for (const auto& output : outputs_) {
    if (output->sink == info.index) return;
  }
  record(info.index, info.monitor_source, info.monitor_source_name, info.sample_spec.rate,
         PA_INVALID_INDEX);
}

// A stream of output `sink`'s monitor: all of it, or only `sinkInput`.
MonitorCapture::Output* MonitorCapture::record(std::uint32_t sink, std::uint32_t monitor,
                                               const char* monitorName, std::uint32_t rate,
                                               std::uint32_t sinkInput) {
  // Recorded at the output's own rate: the mix converts, once, following the
  // output's clock.
  cycles::StreamMix::Input* input = mix_->addInput(rate);
  if (!input) return nullptr;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, kChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  Proplist properties(pa_proplist_new());
  pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, streamName_.c_str());
  Stream stream(pa_stream_new_with_proplist(context_.get(), streamName_.c_str(), &spec, &map,
                                            properties.get()));
  if (!stream) {
    mix_->removeInput(input);
    return nullptr;
  }
  if (sinkInput != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream.get(), sinkInput) < 0) {
    mix_->removeInput(input);
    return nullptr;
  }
  auto owned =
      std::make_unique<Output>(Output{this, sink, monitor, std::move(stream), input, sinkInput});
  Output& output = *owned;
  pa_stream_set_state_callback(output.stream.get(), stream_state_callback, &output);
  pa_stream_set_read_callback(output.stream.get(), stream_read_callback, &output);
  pa_stream_set_moved_callback(output.stream.get(), stream_moved_callback, &output);
  // With ADJUST_LATENCY, fragsize is the latency asked for: one IO cycle of
  // about 21 ms, the length of PipeWire's default quantum, so the graph
  // keeps its pace. (Without it the server picks fragments of up to 2 s.)
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = cycles::framesPerCycleAt(rate) * kChannels * sizeof(float);
  // The stream never moves: when its monitor goes, it ends (a server would
  // otherwise move it to another source, a microphone among them). It does
  // not keep an idle output awake: a suspended output plays nothing.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (pa_stream_connect_record(output.stream.get(), monitorName, &attributes, flags) < 0) {
    mix_->removeInput(input);
    return nullptr;
  }
  outputs_.push_back(std::move(owned));
  return &output;
}

// An output that went: its players are on another output now (the server
// moved them there), and what its stream holds of their last moments on
// this one still plays out, so the move costs no more than the server's own
// gap.
void MonitorCapture::removeOutput(std::uint32_t sink) {
  for (std::size_t i = outputs_.size(); i-- > 0;) {
    if (outputs_[i]->sink == sink) retireOutput(*outputs_[i]);
  }
}

// ---- a capture of players ----------------------------------------------------

void MonitorCapture::chooseProcesses(const backends::ProcessChoice& choice) {
  // A capture of players stays one when its choice comes to leave nothing
  // out (an excluded tree that has ended): its outputs' monitors would carry
  // what a loopback or a virtual output still holds of that tree's sound,
  // and every stream made again would leave a gap.
  const bool players = players_ || choice.limits();
  if (!loop_) {
    choice_ = choice;
    players_ = players;
    return;
  }
  LoopLock lock(*loop_);
  choice_ = choice;
  if (players_ != players) {
    // The other way of recording: every stream is made again.
    players_ = players;
    dropStreams();
    subscribeAgain();
    if (phase_ == Phase::running) listOutputs();
    return;
  }
  if (!players_) return;
  for (auto& [index, player] : sinkInputs_) choice_.judge(player.client);
  followPlayers();
}

void MonitorCapture::watchStreams(void (*changed)()) {
  if (!loop_) {
    streamsChanged_ = changed;
    return;
  }
  // The reports are made on the loop's thread with the lock held: none
  // comes after this.
  LoopLock lock(*loop_);
  streamsChanged_ = changed;
}

void MonitorCapture::subscribeAgain() {
  if (context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY) {
    subscribe(context_.get(), this, players_);
  }
}

void MonitorCapture::addSink(const pa_sink_info& info) {
  if (info.monitor_source == PA_INVALID_INDEX || !info.monitor_source_name) return;
  sinks_[info.index] =
      Sink{info.monitor_source, info.monitor_source_name, info.sample_spec.rate, info.owner_module};
  followPlayers();
}

void MonitorCapture::onSinkInput(pa_context* context, const pa_sink_input_info* info) {
  if (context != context_.get()) return;
  lastHeardAt_ = pa_rtclock_now();
  if (!players_ || (phase_ != Phase::starting && phase_ != Phase::running)) return;
  const auto [at, added] = sinkInputs_.try_emplace(info->index);
  Player& player = at->second;
  player.sink = info->sink;
  player.module = info->owner_module;
  if (added) {
    // A child newer than the list is judged by its ancestors (/proc), so it
    // is taken or left out from its first cycle.
    player.client.pid = processOf(info->proplist);
    choice_.judge(player.client);
  }
  followPlayers();
  if (added && streamsChanged_) streamsChanged_();
}

void MonitorCapture::onSourceOutput(pa_context* context, const pa_source_output_info* info) {
  if (context != context_.get()) return;
  lastHeardAt_ = pa_rtclock_now();
  if (!players_ || (phase_ != Phase::starting && phase_ != Phase::running)) return;
  // A client's recorder (the tool's own streams among them) belongs to the
  // module of its protocol; only a module's own streams have no client.
  if (info->owner_module == PA_INVALID_INDEX || info->client != PA_INVALID_INDEX) return;
  moduleRecorders_[info->index] = ModuleRecorder{info->owner_module, info->source};
  followPlayers();
}

void MonitorCapture::removePlayer(std::uint32_t sinkInput) {
  if (sinkInputs_.erase(sinkInput) == 0) return;
  followPlayers();
  if (streamsChanged_) streamsChanged_();
}

// The playback half of a virtual output, or of a loopback that records an
// output's monitor, carries what its own players play.
bool MonitorCapture::recordsPlayer(const Player& player) const {
  if (!player.client.taken) return false;
  if (player.module == PA_INVALID_INDEX) return true;
  const auto ofModule = [&player](const auto& sink) { return sink.second.module == player.module; };
  if (std::any_of(sinks_.begin(), sinks_.end(), ofModule)) return false;
  return std::none_of(moduleRecorders_.begin(), moduleRecorders_.end(), [&](const auto& recorder) {
    return recorder.second.module == player.module &&
           std::any_of(sinks_.begin(), sinks_.end(), [&recorder](const auto& sink) {
             return sink.second.monitor == recorder.second.source;
           });
  });
}

// Each player taken has one stream, on its output's monitor; no other stream
// remains.
void MonitorCapture::followPlayers() {
  if (!players_ || !mix_ || (phase_ != Phase::starting && phase_ != Phase::running)) return;
  for (std::size_t i = outputs_.size(); i-- > 0;) {
    const Output& output = *outputs_[i];
    const auto player = sinkInputs_.find(output.sinkInput);
    if (player != sinkInputs_.end() && !recordsPlayer(player->second)) {
      dropOutput(*outputs_[i]);  // left out from now on
    } else if (player == sinkInputs_.end() || player->second.sink != output.sink ||
               !sinks_.contains(output.sink)) {
      retireOutput(*outputs_[i]);
    }
  }
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  for (const auto& [sinkInput, player] : sinkInputs_) {
    if (!recordsPlayer(player)) continue;
    const auto sink = sinks_.find(player.sink);
    if (sink == sinks_.end()) continue;  // listed soon
    const auto index = sinkInput;        // clang before 16 cannot capture a structured binding
    const bool recorded = std::any_of(outputs_.begin(), outputs_.end(),
                                      [index](const auto& o) { return o->sinkInput == index; });
    if (!recorded) {
      record(sink->first, sink->second.monitor, sink->second.monitorName.c_str(), sink->second.rate,
             index);
    }
  }
}

// Every stream, and what a capture of players knew of the server.
void MonitorCapture::dropStreams() {
  while (!outputs_.empty()) dropOutput(*outputs_.back());
  sinks_.clear();
  sinkInputs_.clear();
  moduleRecorders_.clear();
  freeTimer(*loop_, drainTimer_);
  for (const Draining& ended : draining_) mix_->removeInput(ended.input);
  draining_.clear();
}

// A stream that ended (its output or its sink input went, or it moved
// away): the stream goes, its input stays until it has played out what it
// holds.
void MonitorCapture::retireOutput(Output& output) {
  mix_->finish(output.input);
  draining_.push_back({output.input, pa_rtclock_now() + kDrainAtMost});
  std::erase_if(outputs_, [&output](const auto& owned) { return owned.get() == &output; });
  if (!drainTimer_) {
    armTimer(*loop_, drainTimer_, pa_rtclock_now() + kDrainLook, drain_timer_callback, this);
  }
}

void MonitorCapture::onDrainTimer() {
  freeTimer(*loop_, drainTimer_);
  const pa_usec_t now = pa_rtclock_now();
  std::erase_if(draining_, [this, now](const Draining& ended) {
    const bool done = now >= ended.until || mix_->drained(ended.input);
    if (done) mix_->removeInput(ended.input);
    return done;
  });
  if (!draining_.empty()) {
    armTimer(*loop_, drainTimer_, now + kDrainLook, drain_timer_callback, this);
  }
}

void MonitorCapture::dropOutput(Output& output) {
  mix_->removeInput(output.input);
  std::erase_if(outputs_, [&output](const auto& owned) { return owned.get() == &output; });
}

void MonitorCapture::syncSoon() {
  if (!syncTimer_) {
    armTimer(*loop_, syncTimer_, pa_rtclock_now() + kSyncAfter, sync_timer_callback, this);
  }
}

void MonitorCapture::onSyncTimer() {
  freeTimer(*loop_, syncTimer_);
  if (phase_ == Phase::running) listOutputs();
}

void MonitorCapture::stop() {
  if (!loop_) return;
  LoopLock lock(*loop_);
  if (mix_) mix_->stop();
  block_ = nullptr;
  if (phase_ != Phase::lost) phase_ = Phase::idle;
  freeTimer(*loop_, retryTimer_);
  freeTimer(*loop_, mixTimer_);
  freeTimer(*loop_, syncTimer_);
  probe_.reset();
  dropStreams();
}

void MonitorCapture::addLostListener(DeviceLostListener listener) {
  if (!loop_) {
    if (phase_ == Phase::lost && listener) listener(lastStatus_);
    return;
  }
  LoopLock lock(*loop_);
  lostListener_ = listener;
  // A device already lost reports to a new listener at once.
  if (phase_ == Phase::lost && listener) listener(lastStatus_);
}

void MonitorCapture::releaseServerObjects() {
  freeTimer(*loop_, retryTimer_);
  freeTimer(*loop_, mixTimer_);
  freeTimer(*loop_, syncTimer_);
  probe_.reset();
  dropStreams();
  context_.reset();
}

void MonitorCapture::close() {
  if (!loop_) return;
  {
    LoopLock lock(*loop_);
    if (mix_) mix_->stop();
    block_ = nullptr;
    if (phase_ != Phase::lost) phase_ = Phase::idle;
    releaseServerObjects();
  }
  loop_.reset();
}

// ---- the loop thread -------------------------------------------------------

void MonitorCapture::onContextState(pa_context* context) {
  if (context != context_.get()) return;
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    if (phase_ != Phase::outage) return;
    // A reconnect went through: listen again, and record every output.
    phase_ = Phase::running;
    lastHeardAt_ = pa_rtclock_now();
    nextProbeAt_ = lastHeardAt_ + kProbeEvery;
    freeTimer(*loop_, retryTimer_);
    subscribe(context, this, players_);
    listOutputs();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    if (phase_ == Phase::starting) loop_->signal();
    if (phase_ == Phase::running) {
      beginOutage(contextStatus(context, PA_ERR_CONNECTIONTERMINATED));
    }
  }
}

void MonitorCapture::onSubscription(pa_subscription_event_type_t type, std::uint32_t index) {
  if (!context_) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto event = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (players_ && facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    // From the start on: a player that comes while start() waits for the
    // first streams is not missed. A change may be a move to another output.
    if (phase_ != Phase::running && phase_ != Phase::starting) return;
    if (event == PA_SUBSCRIPTION_EVENT_REMOVE) {
      removePlayer(index);
    } else {
      release(pa_context_get_sink_input_info(context_.get(), index, sink_input_callback, this));
    }
    return;
  }
  if (players_ && facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
    if (phase_ != Phase::running && phase_ != Phase::starting) return;
    if (event == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (moduleRecorders_.erase(index) != 0) followPlayers();
    } else {
      release(
          pa_context_get_source_output_info(context_.get(), index, source_output_callback, this));
    }
    return;
  }
  if (phase_ != Phase::running) return;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  switch (event) {
    case PA_SUBSCRIPTION_EVENT_NEW:
      release(pa_context_get_sink_info_by_index(context_.get(), index, sink_callback, this));
      break;
    case PA_SUBSCRIPTION_EVENT_REMOVE:
      if (players_) sinks_.erase(index);
      removeOutput(index);
      break;
    default:
      break;
  }
}

void MonitorCapture::onStreamState(Output& output) {
  pa_stream_state_t state = pa_stream_get_state(output.stream.get());
  if (phase_ == Phase::starting) {
    loop_->signal();
    return;
  }
  if (phase_ != Phase::running) return;
  if (state == PA_STREAM_READY) {
    // Only the monitor it was made for: a server that moved it anyway is not
    // followed.
    if (pa_stream_get_device_index(output.stream.get()) != output.monitor) onMoved(output);
  } else if (!PA_STREAM_IS_GOOD(state)) {
    // Its output went (the server ended it with its monitor), or it failed:
    // an output still there gets a new stream when the outputs are listed.
    // Either way what it holds plays out (the last moments of the players
    // the server moved away from a removed output, or of a player whose sink
    // input ended); a new stream of the same output primes before it plays,
    // so the two never sound at once.
    retireOutput(output);
    syncSoon();
  }
}

void MonitorCapture::onMoved(Output& output) {
  // Streams are made not to move; one that did records another source.
  dropOutput(output);
  syncSoon();
}

void MonitorCapture::onAnswer(pa_context* context) {
  if (context == context_.get()) lastHeardAt_ = pa_rtclock_now();
}

void MonitorCapture::onStartTimeout() {
  startTimedOut_ = true;
  loop_->signal();
}

void MonitorCapture::onReadable(Output& output) {
  if (!mix_->running()) return;
  pa_stream* stream = output.stream.get();
  const void* data = nullptr;
  std::size_t bytes = 0;
  const cycles::Nanoseconds now = cycles::monotonicNow();
  bool pushed = false;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    // A hole (no data for `bytes`) is silence of that length.
    mix_->push(output.input, data, bytes, now);
    pa_stream_drop(stream);
    pushed = true;
  }
  if (!pushed) return;
  lastDataAt_ = lastHeardAt_ = toPulseTime(now);
  tickMix(now, false);
}

void MonitorCapture::tickMix(cycles::Nanoseconds now, bool onTimer) {
  const bool waiting = backlogSince_ != 0;
  if (phase_ == Phase::running && (waiting ? mix_->heldUp(now) : mix_->wouldRunDry(now))) {
    // The loop was held up: what its server sent meanwhile is read before
    // the cycles owed are delivered.
    if (!waiting) backlogSince_ = now;
    // The timer wakes the wait kBacklogQuiet after the last fragment: on
    // time, none came for that long; late, the loop was held up again.
    const bool quiet = onTimer && waiting && now <= backlogQuietAt_ + kBacklogQuiet;
    if (!quiet && now < backlogSince_ + kBacklogAtMost) {
      backlogQuietAt_ = now + kBacklogQuiet;
      armTimer(*loop_, mixTimer_, toPulseTime(backlogQuietAt_), mix_timer_callback, this);
      return;
    }
  }
  backlogSince_ = 0;
  armMix(mix_->tick(now));
}

// ---- the timeline and the server's presence ---------------------------------

void MonitorCapture::armMix(cycles::Nanoseconds next) {
  if (next == 0) {
    freeTimer(*loop_, mixTimer_);
    return;
  }
  // While streams deliver, their fragments drive the mix; the timer is for
  // when none does: it comes a cycle after the next one is due.
  pa_usec_t when = toPulseTime(next + cycles::durationOf(mix_->settings().framesPerCycle, rate_));
  // While a probe is out, its deadline wakes the loop too.
  if (probe_) when = std::min(when, probeSentAt_ + kProbeTimeout);
  armTimer(*loop_, mixTimer_, when, mix_timer_callback, this);
}

void MonitorCapture::onMixTimer() {
  if (!mix_->running()) return;
  const cycles::Nanoseconds now = cycles::monotonicNow();
  if (phase_ != Phase::running && phase_ != Phase::outage) {
    mix_->tick(now);
    return;
  }
  if (phase_ == Phase::running) probeServer(toPulseTime(now));
  tickMix(now, true);
}

// No stream delivering on a server that still answers is left as it is
// (silence keeps the timeline: the outputs may be idle or gone); a server
// that does not answer is gone.
void MonitorCapture::probeServer(pa_usec_t now) {
  if (probe_) {
    if (pa_operation_get_state(probe_.get()) != PA_OPERATION_RUNNING) {
      probe_.reset();
      nextProbeAt_ = now + kProbeEvery;
    } else if (now >= probeSentAt_ + kProbeTimeout) {
      probe_.reset();
      beginOutage(-PA_ERR_TIMEOUT);
    }
    return;
  }
  if (now < lastDataAt_ + kStallAfter || now < nextProbeAt_) return;
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  probe_.reset(pa_context_get_server_info(context_.get(), probe_server_info_callback, this));
  probeSentAt_ = now;
}

void MonitorCapture::beginOutage(OSStatus status) {
  lastStatus_ = status;
  phase_ = Phase::outage;
  attemptSince_ = pa_rtclock_now();
  probe_.reset();
  freeTimer(*loop_, syncTimer_);
  dropStreams();
  context_.reset();
  backlogSince_ = 0;
  armMix(mix_->tick(cycles::monotonicNow()));
  armTimer(*loop_, retryTimer_, pa_rtclock_now() + kRetryPeriod, retry_timer_callback, this);
}

void MonitorCapture::onRetryTimer() {
  if (phase_ != Phase::outage) return;
  pa_usec_t now = pa_rtclock_now();
  // Only a server that has not delivered nor answered for kGiveUpAfter is
  // gone.
  if (now - lastHeardAt_ >= kGiveUpAfter) {
    declareLost();
    return;
  }
  pa_context_state_t state = context_ ? pa_context_get_state(context_.get()) : PA_CONTEXT_FAILED;
  if (!PA_CONTEXT_IS_GOOD(state) || now - attemptSince_ >= kAttemptTimeout) {
    // A server that takes longer than an attempt to answer counts as gone.
    if (state != PA_CONTEXT_UNCONNECTED && PA_CONTEXT_IS_GOOD(state)) lastStatus_ = -PA_ERR_TIMEOUT;
    connectAgain();
  }
  armTimer(*loop_, retryTimer_, now + kRetryPeriod, retry_timer_callback, this);
}

void MonitorCapture::connectAgain() {
  context_.reset();
  attemptSince_ = pa_rtclock_now();
  Proplist properties(clientProperties());
  context_.reset(pa_context_new_with_proplist(loop_->api(), nullptr, properties.get()));
  if (!context_) return;
  pa_context_set_state_callback(context_.get(), context_state_callback, this);
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    lastStatus_ = contextStatus(context_.get(), PA_ERR_CONNECTIONREFUSED);
    context_.reset();
  }
}

void MonitorCapture::declareLost() {
  phase_ = Phase::lost;
  mix_->stop();
  block_ = nullptr;
  releaseServerObjects();
  if (lostListener_) lostListener_(lastStatus_);
}

}  // namespace coreaudio::pulse
