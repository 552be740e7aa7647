// The recording stream on the default output's monitor: bounded set-up,
// following the default output, and riding out server restarts and stalls
// with a whole timeline.
#include "coreaudio/pulse/monitor_capture.h"

#include <unistd.h>

#include <algorithm>

namespace coreaudio::pulse {

namespace {

// Set-up: connecting and the default output's look-up share one budget, and
// the stream's start gets the rest of a slightly larger one (at least a
// second), so the tool reports a server that does not answer within 5 s.
constexpr pa_usec_t kOpenBudget = 3500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kSetUpBudget = 4500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kStartAtLeast = 1 * PA_USEC_PER_SEC;
constexpr useconds_t kLookupPause = 100 * 1000;
// A lost server is tried again at this period, each attempt given at most
// kAttemptTimeout; after kGiveUpAfter without data the device is lost.
constexpr pa_usec_t kRetryPeriod = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kAttemptTimeout = 1500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kGiveUpAfter = 10 * PA_USEC_PER_SEC;
// A stream that delivers nothing for kStallAfter gets silence from the
// clock, and the server is asked whether it is there; one that does not
// answer within kProbeTimeout is treated as gone.
constexpr cycles::Nanoseconds kStallAfter = 500 * cycles::kNanosecondsPerMillisecond;
constexpr pa_usec_t kProbeTimeout = 1500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kProbeEvery = 1 * PA_USEC_PER_SEC;
// Cycles of a source not yet known to be a monitor that wait for the check
// (about 100 ms): one round trip on a loaded machine.
constexpr std::uint32_t kHeldCycles = 5;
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

void stream_state_callback(pa_stream* stream, void* userdata) {
  self(userdata)->onStreamState(stream);
}

void stream_read_callback(pa_stream* stream, std::size_t, void* userdata) {
  self(userdata)->onReadable(stream);
}

void stream_moved_callback(pa_stream* stream, void* userdata) {
  self(userdata)->onMoved(stream);
}

void retry_timer_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  self(userdata)->onRetryTimer();
}

void clock_timer_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  self(userdata)->onClockTimer();
}

void start_timeout_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                            void* userdata) {
  self(userdata)->onStartTimeout();
}

void route_sink_info_callback(pa_context* context, const pa_sink_info* info, int eol,
                              void* userdata) {
  if (eol > 0) return;  // the end marker after the one answer
  self(userdata)->onDefaultSink(context, info);
}

void route_server_info_callback(pa_context* context, const pa_server_info* info, void* userdata) {
  if (!info || !info->default_sink_name) {
    self(userdata)->onDefaultSink(context, nullptr);
    return;
  }
  release(pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                           route_sink_info_callback, userdata));
}

void source_checked_callback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  if (eol > 0) return;
  self(userdata)->onSourceChecked(info);
}

void move_done_callback(pa_context*, int success, void* userdata) {
  self(userdata)->onMoveDone(success != 0);
}

// The probe's answer is its operation's state; nothing to read.
void probe_server_info_callback(pa_context*, const pa_server_info*, void*) {}

void subscribe(pa_context* context, void* owner) {
  pa_context_set_subscribe_callback(context, context_subscribe_callback, owner);
  release(pa_context_subscribe(
      context,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
      nullptr, nullptr));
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
  loop_ = std::make_unique<Mainloop>();
  if (!loop_->running()) {
    loop_.reset();
    return -PA_ERR_INTERNAL;
  }
  OSStatus status = 0;
  {
    LoopLock lock(*loop_);
    int error = PA_OK;
    Proplist properties(clientProperties());
    context_ = connectContext(*loop_, properties.get(), deadline, &error);
    if (!context_) {
      status = -error;
    } else {
      // The monitor is resolved by name through the default output: the
      // server's "default monitor" alias can land on a microphone. Just
      // after outputs come or go the default may name none for a moment, so
      // the look-up is tried again until the budget is spent.
      DefaultOutput output;
      output.loop = loop_.get();
      bool answered = true;
      for (bool first = true; output.rate == 0; first = false) {
        if (!first) {
          if (pa_rtclock_now() + kLookupPause >= deadline) break;
          pa_threaded_mainloop_unlock(loop_->get());
          usleep(kLookupPause);
          pa_threaded_mainloop_lock(loop_->get());
        }
        output.sinkName.clear();
        Operation serverInfo(
            pa_context_get_server_info(context_.get(), lookup_server_info_callback, &output));
        answered = await(*loop_, serverInfo.get(), deadline);
        if (answered && !output.sinkName.empty()) {
          Operation sinkInfo(pa_context_get_sink_info_by_name(
              context_.get(), output.sinkName.c_str(), lookup_sink_info_callback, &output));
          answered = await(*loop_, sinkInfo.get(), deadline);
        }
        if (!answered) break;
      }
      if (!answered && pa_rtclock_now() >= deadline) {
        status = -PA_ERR_TIMEOUT;
      } else if (output.rate == 0 || output.monitorName.empty()) {
        status = -PA_ERR_NOENTITY;
      } else {
        rate_ = output.rate;
        monitorName_ = output.monitorName;
        pa_context_set_state_callback(context_.get(), context_state_callback, this);
        subscribe(context_.get(), this);
      }
    }
  }
  if (status != 0) close();
  return status;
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
  if (!clock_) {
    // The one allocation of the IO path: the cycles, made once.
    cycles::CycleClock::Settings settings;
    settings.rate = rate_;
    settings.channels = kChannels;
    settings.framesPerCycle = cycles::framesPerCycleAt(rate_);
    settings.stallAfter = kStallAfter;
    settings.maxHeldCycles = kHeldCycles;
    clock_ = std::make_unique<cycles::CycleClock>(settings);
  }
  block_ = block;
  phase_ = Phase::starting;
  startTimedOut_ = false;

  OSStatus status = 0;
  if (!createStream(monitorName_.c_str())) {
    status = contextStatus(context_.get(), PA_ERR_INTERNAL);
  } else {
    pa_time_event* timer = nullptr;
    armTimer(*loop_, timer, std::max(setUpEnds_, pa_rtclock_now() + kStartAtLeast),
             start_timeout_callback, this);
    pa_stream_state_t state = pa_stream_get_state(stream_.get());
    while (state != PA_STREAM_READY && PA_STREAM_IS_GOOD(state) && !startTimedOut_) {
      loop_->wait();
      state = pa_stream_get_state(stream_.get());
    }
    freeTimer(*loop_, timer);
    if (state != PA_STREAM_READY) {
      status = startTimedOut_ ? -PA_ERR_TIMEOUT : contextStatus(context_.get(), PA_ERR_INTERNAL);
    }
  }
  if (status != 0) {
    clock_->stop();
    stream_.reset();
    block_ = nullptr;
    phase_ = Phase::idle;
    return status;
  }
  phase_ = Phase::running;
  armClock(clock_->tick(cycles::monotonicNow()));
  return 0;
}

bool MonitorCapture::createStream(const char* monitorName) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, kChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  Proplist properties(pa_proplist_new());
  pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, streamName_.c_str());
  stream_.reset(pa_stream_new_with_proplist(context_.get(), streamName_.c_str(), &spec, &map,
                                            properties.get()));
  if (!stream_) return false;
  movingTo_ = PA_INVALID_INDEX;
  pa_stream_set_state_callback(stream_.get(), stream_state_callback, this);
  pa_stream_set_read_callback(stream_.get(), stream_read_callback, this);
  pa_stream_set_moved_callback(stream_.get(), stream_moved_callback, this);
  // With ADJUST_LATENCY, fragsize is the latency asked for: one IO cycle of
  // about 21 ms, the length of PipeWire's default quantum, so the graph
  // keeps its pace. (Without it the server picks fragments of up to 2 s.)
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(clock_->cycleBytes());
  if (clock_->running()) clock_->newStream();
  distrustSource();
  if (pa_stream_connect_record(stream_.get(), monitorName, &attributes, PA_STREAM_ADJUST_LATENCY) <
      0) {
    stream_.reset();
    return false;
  }
  return true;
}

void MonitorCapture::stop() {
  if (!loop_) return;
  LoopLock lock(*loop_);
  if (clock_) clock_->stop();
  block_ = nullptr;
  if (phase_ != Phase::lost) phase_ = Phase::idle;
  freeTimer(*loop_, retryTimer_);
  freeTimer(*loop_, clockTimer_);
  probe_.reset();
  outageSince_ = 0;
  stream_.reset();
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
  freeTimer(*loop_, clockTimer_);
  probe_.reset();
  stream_.reset();
  context_.reset();
}

void MonitorCapture::close() {
  if (!loop_) return;
  {
    LoopLock lock(*loop_);
    if (clock_) clock_->stop();
    block_ = nullptr;
    if (phase_ != Phase::lost) phase_ = Phase::idle;
    outageSince_ = 0;
    releaseServerObjects();
  }
  loop_.reset();
}

// ---- the loop thread -------------------------------------------------------

void MonitorCapture::onContextState(pa_context* context) {
  if (context != context_.get()) return;
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    // A reconnect went through: listen again, then find the default output's
    // monitor and open the stream there (onDefaultSink).
    subscribe(context, this);
    checkRoute();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    if (phase_ == Phase::starting) loop_->signal();
    if (phase_ == Phase::running || phase_ == Phase::outage) {
      beginOutage(contextStatus(context, PA_ERR_CONNECTIONTERMINATED), true);
    }
  }
}

void MonitorCapture::onSubscription(pa_subscription_event_type_t type, std::uint32_t index) {
  if (phase_ != Phase::running || !stream_) return;
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:  // the default output may have changed
      checkRoute();
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:  // an output came or went
      if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) checkRoute();
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:  // our stream may have been moved
      if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && index == pa_stream_get_index(stream_.get())) {
        checkRoute();
      }
      break;
    default:
      break;
  }
}

void MonitorCapture::onStreamState(pa_stream* stream) {
  if (stream != stream_.get()) return;
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (phase_ == Phase::starting) {
    if (state == PA_STREAM_READY) {
      // The timeline begins with the stream; its first data is held until
      // the source is known to be a monitor.
      clock_->start(block_, cycles::monotonicNow());
      clock_->hold();
    }
    loop_->signal();
  }
  if (state == PA_STREAM_READY) {
    if (phase_ == Phase::outage) {
      phase_ = Phase::running;
      outageSince_ = 0;
      freeTimer(*loop_, retryTimer_);
    }
    checkSource();
    checkRoute();
  } else if (!PA_STREAM_IS_GOOD(state) && (phase_ == Phase::running || phase_ == Phase::outage)) {
    // The stream failed or was killed; the server may still be there.
    beginOutage(contextStatus(context_.get(), PA_ERR_KILLED), false);
  }
}

void MonitorCapture::onMoved(pa_stream* stream) {
  if (stream != stream_.get()) return;
  // The move asked for is done once the stream is there.
  if (pa_stream_get_device_index(stream) == movingTo_) movingTo_ = PA_INVALID_INDEX;
  // Until the new source is known to be a monitor its data is held: the
  // server moves monitor streams to the microphone when their output goes.
  distrustSource();
  checkSource();
  checkRoute();  // which may move it on
}

void MonitorCapture::distrustSource() {
  source_ = Source::unchecked;
  if (!clock_ || !clock_->running()) return;
  // Held data of an earlier source that was never confirmed is not sent.
  if (clock_->holding()) clock_->silenceHeld();
  clock_->hold();
}

void MonitorCapture::checkSource() {
  if (!stream_ || !context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
  release(pa_context_get_source_info_by_index(
      context_.get(), pa_stream_get_device_index(stream_.get()), source_checked_callback, this));
}

void MonitorCapture::checkRoute() {
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  release(pa_context_get_server_info(context_.get(), route_server_info_callback, this));
}

void MonitorCapture::onDefaultSink(pa_context* context, const pa_sink_info* info) {
  if (context != context_.get()) return;
  // The server answered, with an output or without: it is there.
  answeredAt_ = pa_rtclock_now();
  if (info && info->monitor_source_name) monitorName_ = info->monitor_source_name;
  if (phase_ != Phase::running && phase_ != Phase::outage) return;
  if (!stream_) {
    // Reconnected: the stream is made again, in the same format.
    if (info) createStream(monitorName_.c_str());
    return;
  }
  if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
  // A check whose answer was lost is asked again, or held data would wait
  // for nothing.
  if (source_ == Source::unchecked) checkSource();
  // Move only when needed: a session manager may already have moved the
  // stream, and an explicit move is remembered by some servers. A move on its
  // way to the same output is not asked for again (pipewire-pulse answers
  // late, and every event until then leads here).
  std::uint32_t device = pa_stream_get_device_index(stream_.get());
  if (device == movingTo_) movingTo_ = PA_INVALID_INDEX;
  if (info && device != info->monitor_source && movingTo_ != info->monitor_source) {
    movingTo_ = info->monitor_source;
    release(pa_context_move_source_output_by_name(context, pa_stream_get_index(stream_.get()),
                                                  info->monitor_source_name, move_done_callback,
                                                  this));
  }
}

void MonitorCapture::onMoveDone(bool success) {
  // A failed move is asked for again at the next look at the route.
  if (!success) movingTo_ = PA_INVALID_INDEX;
}

void MonitorCapture::onSourceChecked(const pa_source_info* info) {
  if (!info || !stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
  if (info->index != pa_stream_get_device_index(stream_.get())) return;  // moved since
  if (source_ != Source::unchecked) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) {
    source_ = Source::monitor;
    clock_->releaseHeld();
  } else {
    source_ = Source::notMonitor;
    clock_->silenceHeld();
  }
}

void MonitorCapture::onStartTimeout() {
  startTimedOut_ = true;
  loop_->signal();
}

void MonitorCapture::onReadable(pa_stream* stream) {
  if (stream != stream_.get() || !clock_->running()) return;
  const void* data = nullptr;
  std::size_t bytes = 0;
  bool pushed = false;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    // A hole (no data for `bytes`) and data from a source that is not a
    // monitor both become silence of the same length. Data of a source not
    // yet checked goes in as it is: the clock holds it until the verdict.
    clock_->push(source_ == Source::notMonitor ? nullptr : data, bytes, cycles::monotonicNow());
    pa_stream_drop(stream);
    pushed = true;
  }
  // A reader that held the IO block is no outage: the clock timer, which
  // runs before the next read, must not take it for one.
  if (pushed) clock_->markDataCurrent(cycles::monotonicNow());
}

// ---- the timeline through stalls and outages --------------------------------

void MonitorCapture::armClock(cycles::Nanoseconds deadline) {
  if (deadline == 0) {
    freeTimer(*loop_, clockTimer_);
    return;
  }
  pa_usec_t when = toPulseTime(deadline);
  // While a probe is out, its deadline wakes the loop too.
  if (probe_) when = std::min(when, probeSentAt_ + kProbeTimeout);
  armTimer(*loop_, clockTimer_, when, clock_timer_callback, this);
}

void MonitorCapture::onClockTimer() {
  if (!clock_->running()) return;
  const cycles::Nanoseconds now = cycles::monotonicNow();
  clock_->tick(now);  // first: the probe asks whether the clock is filling
  if (phase_ == Phase::running) probeServer(toPulseTime(now));
  // A second tick at the same time makes up nothing more; it only tells when
  // to come back, in whatever phase the probe left.
  if (phase_ == Phase::running || phase_ == Phase::outage) armClock(clock_->tick(now));
}

// A stream that delivers nothing on a server that still answers is left as it
// is (silence keeps the timeline); a server that does not answer is gone.
void MonitorCapture::probeServer(pa_usec_t now) {
  if (probe_) {
    if (pa_operation_get_state(probe_.get()) != PA_OPERATION_RUNNING) {
      probe_.reset();
      nextProbeAt_ = now + kProbeEvery;
    } else if (now >= probeSentAt_ + kProbeTimeout) {
      probe_.reset();
      beginOutage(-PA_ERR_TIMEOUT, true);
    }
    return;
  }
  if (!clock_->filling() || now < nextProbeAt_) return;
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  probe_.reset(pa_context_get_server_info(context_.get(), probe_server_info_callback, nullptr));
  probeSentAt_ = now;
}

void MonitorCapture::beginOutage(OSStatus status, bool serverGone) {
  lastStatus_ = status;
  const cycles::Nanoseconds now = cycles::monotonicNow();
  if (phase_ != Phase::outage) {
    phase_ = Phase::outage;
    // The outage began with the last data the server delivered.
    outageSince_ = toPulseTime(now - clock_->starvedFor(now));
    attemptSince_ = pa_rtclock_now();
  }
  probe_.reset();
  // Whatever the lost stream held for its check is never confirmed now;
  // the silence of the outage is not held.
  source_ = Source::unchecked;
  if (clock_->holding()) clock_->silenceHeld();
  stream_.reset();
  if (serverGone) context_.reset();
  armClock(clock_->beginOutage(now));
  pa_usec_t next = pa_rtclock_now() + kRetryPeriod;
  armTimer(*loop_, retryTimer_, next, retry_timer_callback, this);
}

void MonitorCapture::onRetryTimer() {
  if (phase_ != Phase::outage) return;
  pa_usec_t now = pa_rtclock_now();
  // A server that answers is there, with outputs or without (one found late:
  // USB, Bluetooth): the outage goes on in silence. Only a server that has
  // not answered for kGiveUpAfter is gone.
  if (now - std::max(outageSince_, answeredAt_) >= kGiveUpAfter) {
    declareLost();
    return;
  }
  pa_context_state_t state = context_ ? pa_context_get_state(context_.get()) : PA_CONTEXT_FAILED;
  if (state == PA_CONTEXT_READY) {
    // The server is there but the stream is not (it failed or was killed,
    // or the default output is not back yet).
    if (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) stream_.reset();
    if (!stream_) checkRoute();
  } else if (!PA_CONTEXT_IS_GOOD(state) || now - attemptSince_ >= kAttemptTimeout) {
    // A server that takes longer than an attempt to answer counts as gone.
    if (state != PA_CONTEXT_UNCONNECTED && PA_CONTEXT_IS_GOOD(state)) lastStatus_ = -PA_ERR_TIMEOUT;
    connectAgain();
  }
  armTimer(*loop_, retryTimer_, now + kRetryPeriod, retry_timer_callback, this);
}

void MonitorCapture::connectAgain() {
  stream_.reset();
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
  clock_->stop();
  block_ = nullptr;
  outageSince_ = 0;
  releaseServerObjects();
  if (lostListener_) lostListener_(lastStatus_);
}

}  // namespace coreaudio::pulse
