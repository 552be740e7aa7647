// The recording stream on the default output's monitor: set-up, the IO
// cycle, following the default output, and riding out server restarts.
#include "coreaudio/pulse/monitor_capture.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

namespace coreaudio::pulse {

namespace {

constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kStartTimeout = 5 * PA_USEC_PER_SEC;
constexpr int kLookupAttempts = 10;
constexpr useconds_t kLookupPause = 100 * 1000;
// A lost server is tried again at this period, each attempt given at most
// kAttemptTimeout; after kGiveUpAfter without a running stream the device is
// lost for good.
constexpr pa_usec_t kRetryPeriod = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kAttemptTimeout = 1500 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kGiveUpAfter = 10 * PA_USEC_PER_SEC;
constexpr std::uint32_t kCyclesPerSecond = 100;  // 10 ms IO cycles
constexpr std::uint8_t kChannels = 2;

MonitorCapture* self(void* userdata) {
  return static_cast<MonitorCapture*>(userdata);
}

// Fire-and-forget: the reply, if any, arrives through the callback given.
void release(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

struct timeval wallClockIn(pa_usec_t usec) {
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, usec);
  return tv;
}

std::uint64_t monotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

OSStatus contextStatus(pa_context* context, int fallback) {
  int error = context ? pa_context_errno(context) : PA_OK;
  return -(error != PA_OK ? error : fallback);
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

OSStatus MonitorCapture::open(const std::string& clientName, const std::string& streamName) {
  close();
  clientName_ = clientName;
  streamName_ = streamName;
  lost_ = false;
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
    context_ = connectContext(*loop_, properties.get(), kConnectTimeout, &error);
    if (!context_) {
      status = -error;
    } else {
      // The monitor is resolved by name through the default output: the
      // server's "default monitor" alias can land on a microphone. Just
      // after outputs come or go the default may name none for a moment.
      DefaultOutput output;
      output.loop = loop_.get();
      for (int attempt = 0; attempt < kLookupAttempts && output.rate == 0; ++attempt) {
        if (attempt > 0) {
          pa_threaded_mainloop_unlock(loop_->get());
          usleep(kLookupPause);
          pa_threaded_mainloop_lock(loop_->get());
        }
        output.sinkName.clear();
        Operation serverInfo(
            pa_context_get_server_info(context_.get(), lookup_server_info_callback, &output));
        await(*loop_, serverInfo.get());
        if (!output.sinkName.empty()) {
          Operation sinkInfo(pa_context_get_sink_info_by_name(
              context_.get(), output.sinkName.c_str(), lookup_sink_info_callback, &output));
          await(*loop_, sinkInfo.get());
        }
      }
      if (output.rate == 0 || output.monitorName.empty()) {
        status = -PA_ERR_NOENTITY;
      } else {
        rate_ = output.rate;
        monitorName_ = output.monitorName;
        pa_context_set_state_callback(context_.get(), context_state_callback, this);
        pa_context_set_subscribe_callback(context_.get(), context_subscribe_callback, this);
        release(pa_context_subscribe(context_.get(),
                                     static_cast<pa_subscription_mask_t>(
                                         PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                         PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                                     nullptr, nullptr));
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
  if (running_) return 0;
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
    return contextStatus(context_.get(), PA_ERR_BADSTATE);
  }
  // The one allocation of the IO path: a cycle of 10 ms of frames.
  std::size_t cycleFrames = rate_ / kCyclesPerSecond;
  if (cycleFrames == 0) cycleFrames = 1;
  cycle_.assign(cycleFrames * kChannels, 0.0f);
  cycleBytes_ = cycleFrames * kChannels * sizeof(float);
  filledBytes_ = 0;
  framesDelivered_ = 0;
  block_ = block;
  starting_ = true;
  startTimedOut_ = false;

  OSStatus status = 0;
  if (!createStream(monitorName_.c_str())) {
    status = contextStatus(context_.get(), PA_ERR_INTERNAL);
  } else {
    pa_time_event* timer = pa_context_rttime_new(context_.get(), pa_rtclock_now() + kStartTimeout,
                                                 start_timeout_callback, this);
    pa_stream_state_t state = pa_stream_get_state(stream_.get());
    while (state != PA_STREAM_READY && PA_STREAM_IS_GOOD(state) && !startTimedOut_) {
      loop_->wait();
      state = pa_stream_get_state(stream_.get());
    }
    loop_->api()->time_free(timer);
    if (state != PA_STREAM_READY) {
      status = startTimedOut_ ? -PA_ERR_TIMEOUT : contextStatus(context_.get(), PA_ERR_INTERNAL);
    }
  }
  starting_ = false;
  if (status != 0) {
    stream_.reset();
    block_ = nullptr;
    return status;
  }
  running_ = true;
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
  pa_stream_set_state_callback(stream_.get(), stream_state_callback, this);
  pa_stream_set_read_callback(stream_.get(), stream_read_callback, this);
  pa_stream_set_moved_callback(stream_.get(), stream_moved_callback, this);
  // Without ADJUST_LATENCY the server picks fragments of up to 2 s; with it,
  // fragsize is the latency asked for: one IO cycle.
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(cycleBytes_);
  onMonitor_ = false;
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
  running_ = false;
  block_ = nullptr;
  if (retryTimer_) {
    loop_->api()->time_free(retryTimer_);
    retryTimer_ = nullptr;
  }
  outageSince_ = 0;
  stream_.reset();
  filledBytes_ = 0;
}

void MonitorCapture::addLostListener(DeviceLostListener listener) {
  if (!loop_) {
    if (lost_ && listener) listener(lastStatus_);
    return;
  }
  LoopLock lock(*loop_);
  lostListener_ = listener;
  // A device already lost reports to a new listener at once.
  if (lost_ && listener) listener(lastStatus_);
}

void MonitorCapture::releaseServerObjects() {
  if (retryTimer_) {
    loop_->api()->time_free(retryTimer_);
    retryTimer_ = nullptr;
  }
  stream_.reset();
  context_.reset();
}

void MonitorCapture::close() {
  if (!loop_) return;
  {
    LoopLock lock(*loop_);
    running_ = false;
    block_ = nullptr;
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
    pa_context_set_subscribe_callback(context, context_subscribe_callback, this);
    release(pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(
                                     PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                     PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                                 nullptr, nullptr));
    checkRoute();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    if (starting_) loop_->signal();
    if (running_) beginOutage(contextStatus(context, PA_ERR_CONNECTIONTERMINATED));
  }
}

void MonitorCapture::onSubscription(pa_subscription_event_type_t type, std::uint32_t index) {
  if (!running_ || !stream_) return;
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
  if (starting_) loop_->signal();
  if (state == PA_STREAM_READY) {
    outageSince_ = 0;
    checkRoute();
  } else if (!PA_STREAM_IS_GOOD(state) && running_) {
    beginOutage(contextStatus(context_.get(), PA_ERR_KILLED));
  }
}

void MonitorCapture::onMoved(pa_stream* stream) {
  if (stream != stream_.get()) return;
  // Until the new source is known to be a monitor its data is not trusted:
  // the server moves monitor streams to the microphone when their output goes.
  onMonitor_ = false;
  // The new source is checked at once (one round trip of silence, not the
  // three of the default output's look-up); the route check may move it on.
  if (context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY) {
    release(pa_context_get_source_info_by_index(context_.get(), pa_stream_get_device_index(stream),
                                                source_checked_callback, this));
  }
  checkRoute();
}

void MonitorCapture::checkRoute() {
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  release(pa_context_get_server_info(context_.get(), route_server_info_callback, this));
}

void MonitorCapture::onDefaultSink(pa_context* context, const pa_sink_info* info) {
  if (context != context_.get()) return;
  if (info && info->monitor_source_name) monitorName_ = info->monitor_source_name;
  if (!running_ && !starting_) return;
  if (!stream_) {
    // Reconnected: the stream is made again, in the same format.
    if (info && !createStream(monitorName_.c_str())) armRetry();
    return;
  }
  if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
  std::uint32_t current = pa_stream_get_device_index(stream_.get());
  // Move only when needed: a session manager may already have moved the
  // stream, and an explicit move is remembered by some servers.
  if (info && current != info->monitor_source) {
    onMonitor_ = false;
    release(pa_context_move_source_output_by_name(context, pa_stream_get_index(stream_.get()),
                                                  info->monitor_source_name, nullptr, nullptr));
  }
  release(pa_context_get_source_info_by_index(context, current, source_checked_callback, this));
}

void MonitorCapture::onSourceChecked(const pa_source_info* info) {
  if (!info || !stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
  if (info->index != pa_stream_get_device_index(stream_.get())) return;  // moved since
  onMonitor_ = info->monitor_of_sink != PA_INVALID_INDEX;
}

void MonitorCapture::onStartTimeout() {
  startTimedOut_ = true;
  loop_->signal();
}

void MonitorCapture::onReadable(pa_stream* stream) {
  if (stream != stream_.get() || !block_) return;
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    // A hole (no data for `bytes`) and data from a source not yet known to be
    // a monitor both become silence of the same length.
    gather(onMonitor_ ? data : nullptr, bytes);
    pa_stream_drop(stream);
  }
}

void MonitorCapture::gather(const void* data, std::size_t bytes) {
  auto* source = static_cast<const unsigned char*>(data);
  auto* cycle = reinterpret_cast<unsigned char*>(cycle_.data());
  while (bytes > 0) {
    std::size_t take = std::min(bytes, cycleBytes_ - filledBytes_);
    if (source) {
      std::memcpy(cycle + filledBytes_, source, take);
      source += take;
    } else {
      std::memset(cycle + filledBytes_, 0, take);
    }
    filledBytes_ += take;
    bytes -= take;
    if (filledBytes_ == cycleBytes_) {
      deliverCycle();
      filledBytes_ = 0;
      if (!block_) return;
    }
  }
}

void MonitorCapture::deliverCycle() {
  AudioBufferList input{1, {{kChannels, static_cast<UInt32>(cycleBytes_), cycle_.data()}}};
  AudioBufferList output{0, {{0, 0, nullptr}}};
  AudioTimeStamp time{};
  time.mSampleTime = static_cast<Float64>(framesDelivered_);
  time.mHostTime = monotonicNanoseconds();
  time.mRateScalar = 1.0;
  time.mFlags = 0x1 | 0x2 | 0x4;  // sample time, host time, rate scalar valid
  block_(&time, &input, &time, &output, &time);
  framesDelivered_ += cycleBytes_ / (kChannels * sizeof(float));
}

void MonitorCapture::beginOutage(OSStatus status) {
  lastStatus_ = status;
  onMonitor_ = false;
  if (outageSince_ == 0) {
    outageSince_ = pa_rtclock_now();
    attemptSince_ = outageSince_;
  }
  armRetry();
}

void MonitorCapture::armRetry() {
  struct timeval when = wallClockIn(kRetryPeriod);
  if (retryTimer_) {
    loop_->api()->time_restart(retryTimer_, &when);
  } else {
    retryTimer_ = loop_->api()->time_new(loop_->api(), &when, retry_timer_callback, this);
  }
}

void MonitorCapture::onRetryTimer() {
  if (!running_ || outageSince_ == 0) return;
  pa_usec_t now = pa_rtclock_now();
  if (now - outageSince_ >= kGiveUpAfter) {
    declareLost();
    return;
  }
  pa_context_state_t state = context_ ? pa_context_get_state(context_.get()) : PA_CONTEXT_FAILED;
  if (state == PA_CONTEXT_READY) {
    // The server is there but the stream is not (it failed or was killed).
    if (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) {
      stream_.reset();
      checkRoute();
    } else if (!stream_) {
      checkRoute();
    }
  } else if (!PA_CONTEXT_IS_GOOD(state) || now - attemptSince_ >= kAttemptTimeout) {
    connectAgain();
  }
  armRetry();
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
  lost_ = true;
  running_ = false;
  block_ = nullptr;
  outageSince_ = 0;
  releaseServerObjects();
  if (lostListener_) lostListener_(lastStatus_);
}

}  // namespace coreaudio::pulse
