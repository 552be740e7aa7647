// The capture stream of every application's playback: set-up, the links it
// makes, the IO path through the cycle clock, the route check, and riding
// out daemon restarts.
#include "coreaudio/pipewire/monitor_stream.h"

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "coreaudio/pipewire/calls.h"
#include "coreaudio/pipewire/routes.h"

namespace coreaudio::pipewire {

namespace {

constexpr std::int64_t kStartTimeout = 5 * cycles::kNanosecondsPerSecond;
// How long start() gives the session manager to link the stream and the
// first data to come.
constexpr std::int64_t kLinkTimeout = 1 * cycles::kNanosecondsPerSecond;
// A lost daemon is tried again at this period, each attempt given at most
// kAttemptTimeout; after kGiveUpAfter without a stream the device is lost.
constexpr cycles::Nanoseconds kRetryPeriod = 250 * cycles::kNanosecondsPerMillisecond;
constexpr cycles::Nanoseconds kAttemptTimeout = 1500 * cycles::kNanosecondsPerMillisecond;
constexpr cycles::Nanoseconds kGiveUpAfter = 10 * cycles::kNanosecondsPerSecond;
// While no data comes the daemon is asked for a round trip at kRetryPeriod:
// a daemon that neither delivers nor answers for kGiveUpAfter is wedged, and
// the device is lost as if it had gone. (An unlinked stream, with no output
// in the graph, gets no data but its daemon answers: it goes on in silence.)
constexpr std::uint32_t kChannels = 2;
// A link removed by someone is made again this long after: by then a port
// that was going with its node has gone too, and is not linked again.
constexpr cycles::Nanoseconds kRelinkAfter = 100 * cycles::kNanosecondsPerMillisecond;
// How often the loop thread looks whether the data has stalled while it
// comes: a stall is noticed within this, then pinged at kRetryPeriod (the
// kGiveUpAfter it is given counts from the last data).
constexpr cycles::Nanoseconds kQuietLook = 1 * cycles::kNanosecondsPerSecond;
// A capture's timeline begins with the first cycle at the quantum it asks
// (see onProcess()), or this long after its first data, whatever the graph
// runs at (a quantum forced higher).
constexpr cycles::Nanoseconds kQuantumWait = 400 * cycles::kNanosecondsPerMillisecond;
// The capture asks for its latency where that changes no quantum (the graph
// runs at it or a shorter one), or once the graph's quantum has held this
// long: on PipeWire 0.3.65 a quantum that goes up (a capture that asked for
// less than the players leaving) and back down within a cycle or so stops a
// native player (pw-play) for good; 50 ms apart, or more, it plays on.
constexpr cycles::Nanoseconds kQuantumHeldFor = 150 * cycles::kNanosecondsPerMillisecond;
// What the clock keeps of data that comes early: two moves' worth.
constexpr std::uint32_t kReserveCycles = 3;

MonitorStream* self(void* userdata) {
  return static_cast<MonitorStream*>(userdata);
}

void stream_state_callback(void* userdata, pw_stream_state, pw_stream_state state, const char*) {
  self(userdata)->onStreamState(state);
}

void stream_process_callback(void* userdata) {
  self(userdata)->onProcess();
}

void stream_io_changed_callback(void* userdata, std::uint32_t id, void* area, std::uint32_t size) {
  self(userdata)->onIoChanged(id, area, size);
}

// Every member not set here stays null.
const pw_stream_events streamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = stream_state_callback;
  events.process = stream_process_callback;
  events.io_changed = stream_io_changed_callback;
  return events;
}();

void timer_callback(void* userdata, std::uint64_t) {
  self(userdata)->onTimer();
}

// On the loop thread, the lock held: a stream's first data. `data` is the
// capture, which outlives its loop's thread.
int first_data_callback(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
  self(data)->onFirstData();
  return 0;
}

void tick_callback(void* userdata, std::uint64_t) {
  self(userdata)->onTick();
}

// A timer of `loop` set to fire once at `at` (monotonic; 0: disarmed).
void armSource(pw_loop* loop, spa_source* timer, cycles::Nanoseconds at) {
  struct timespec value {};
  struct timespec interval {};
  if (at != 0) {
    value.tv_sec = static_cast<time_t>(at / cycles::kNanosecondsPerSecond);
    value.tv_nsec = static_cast<long>(at % cycles::kNanosecondsPerSecond);
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
  }
  calls::updateTimer(loop, timer, &value, &interval);
}

void link_removed_callback(void* userdata);
void link_error_callback(void* userdata, int, int, const char*);
const pw_proxy_events linkEvents = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.removed = link_removed_callback;
  events.error = link_error_callback;
  return events;
}();

}  // namespace

MonitorStream::OwnLink::~OwnLink() {
  spa_hook_remove(&listener);
  pw_proxy_destroy(proxy);
}

namespace {

void link_removed_callback(void* userdata) {
  auto* own = static_cast<MonitorStream::OwnLink*>(userdata);
  own->gone = true;
  if (!own->refused) own->owner->onLinkRemoved();
}
// A refused link is made again only at a later change of the graph, so
// a link the daemon keeps refusing is not retried in a loop.
void link_error_callback(void* userdata, int, int, const char*) {
  auto* own = static_cast<MonitorStream::OwnLink*>(userdata);
  own->gone = true;
  own->refused = true;
}

}  // namespace

MonitorStream::~MonitorStream() {
  close();
}

template <typename Work>
void MonitorStream::onDataThread(Work work) {
  auto call = [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) -> int {
    (*static_cast<Work*>(data))();
    return 0;
  };
  calls::invokeAndWait(dataLoop_, call, &work);
}

OSStatus MonitorStream::open(const std::string& clientName, const std::string& streamName,
                             cycles::Nanoseconds deadline) {
  close();
  clientName_ = clientName;
  streamName_ = streamName;
  lost_ = false;
  loop_ = std::make_unique<ThreadLoop>("vesk-pipewire");
  if (!loop_->running()) {
    loop_.reset();
    return statusOf(-EIO);
  }
  OSStatus status = 0;
  {
    LoopLock lock(*loop_);
    session_ = std::make_unique<Session>(*loop_, this);
    const int res = session_->connectAndWait(clientName_, false, deadline);
    if (res != 0) {
      status = statusOf(res);
    } else {
      // The default output's own rate; the graph's clock rate when the
      // graph has no output.
      const GraphNode* sink = session_->nodeNamed(session_->defaultSinkName());
      rate_ = sink && sink->rate != 0 ? sink->rate : session_->clockRate();
      timer_ = calls::addTimer(loop_->loop(), timer_callback, this);
      dataLoop_ = session_->dataLoop();
      if (dataLoop_) {
        onDataThread([this] { tick_ = calls::addTimer(dataLoop_, tick_callback, this); });
      }
      if (!timer_ || !tick_) status = statusOf(-ENOMEM);
    }
  }
  if (status != 0) close();
  return status;
}

void MonitorStream::setClientName(const std::string& name) {
  if (!loop_) return;
  LoopLock lock(*loop_);
  clientName_ = name;
  session_->setAppName(name);
}

OSStatus MonitorStream::start(IOBlock block) {
  if (!loop_ || !block) return statusOf(-EINVAL);
  LoopLock lock(*loop_);
  if (running_) return 0;
  if (!session_->ready()) return statusOf(session_->error() != 0 ? session_->error() : -ENOTCONN);
  // The one allocation of the IO path: the clock's cycles, for the rate of
  // this session.
  if (!clock_) {
    cycles::CycleClock::Settings settings;
    settings.rate = rate_;
    settings.channels = kChannels;
    settings.framesPerCycle = cycles::framesPerCycleAt(rate_);
    // A stream moved to another output runs a cycle and a half or so early
    // as the graph regroups (the application's next cycles, not time that
    // was there): kept, and played out in the next quiet.
    settings.reserveCycles = kReserveCycles;
    clock_ = std::make_unique<cycles::CycleClock>(settings);
  }
  firstData_.store(false, std::memory_order_relaxed);
  onDataThread([&] {
    clock_->start(block, cycles::monotonicNow());
    publishData();
  });
  running_ = true;

  OSStatus status = 0;
  if (!createStream()) {
    status = statusOf(-errno);
  } else {
    bool started = loop_->waitUntil(
        [&] {
          return streamState_ == PW_STREAM_STATE_PAUSED ||
                 streamState_ == PW_STREAM_STATE_STREAMING ||
                 streamState_ == PW_STREAM_STATE_ERROR || !session_->connected();
        },
        loop_->deadlineIn(kStartTimeout));
    if (!started) {
      status = statusOf(-ETIMEDOUT);
    } else if (streamState_ == PW_STREAM_STATE_ERROR || !session_->connected()) {
      status = statusOf(session_->error() != 0 ? session_->error() : -EIO);
    } else {
      // The node processes from the start, linked or not: its first data
      // comes within a cycle or two of the driver that takes it.
      // One wait, woken by the data thread (onProcess): a close() from
      // another thread meanwhile finds this thread inside the loop's wait,
      // not between two waits.
      loop_->waitUntil([&] { return firstData_.load(std::memory_order_relaxed); },
                       loop_->deadlineIn(kLinkTimeout));
    }
  }
  if (status != 0) {
    running_ = false;
    destroyStream();
    stopClock();
    return status;
  }
  // Stopped meanwhile by another thread (the tool ends while it starts):
  // nothing starts again.
  if (!running_) return statusOf(-ECANCELED);
  onDataThread([&] {
    // Nothing yet: the timeline begins now, so its first cycles are not
    // silence owed for the wait, delivered all at once.
    if (!firstData_.load(std::memory_order_relaxed)) {
      clock_->start(block, cycles::monotonicNow());
      publishData();
    }
    armTick(clock_->tick(cycles::monotonicNow()));
  });
  armTimer(cycles::monotonicNow() + kQuietLook);
  return 0;
}

bool MonitorStream::createStream() {
  // Not autoconnected: no target, and the session manager links it to
  // nothing; the capture makes its links itself. It processes while
  // unlinked, so its timeline comes from the graph even when nothing plays.
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_NAME, streamName_.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true",
                        PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
  stream_ = pw_stream_new(session_->core(), streamName_.c_str(), props);
  if (!stream_) return false;
  streamState_ = PW_STREAM_STATE_UNCONNECTED;
  streamHeard_.store(false, std::memory_order_relaxed);
  askLatency_.store(false, std::memory_order_relaxed);
  latencyAsked_ = false;
  pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

  std::uint8_t buffer[512];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate_;
  info.channels = kChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // Nothing feeds a new stream until the capture links it.
  trusted_.store(true, std::memory_order_relaxed);
  onDataThread([this] {
    position_ = nullptr;
    if (clock_ && clock_->running()) clock_->newStream();
  });
  // Its cycles run on the data thread, straight from the graph's wake-up.
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    destroyStream();
    return false;
  }
  return true;
}

void MonitorStream::destroyStream() {
  // The links' proxies belong to the core: they go before the session
  // leaves the daemon, and with the stream, whose node they end at.
  links_.clear();
  if (!stream_) return;
  spa_hook_remove(&streamListener_);
  pw_stream_destroy(stream_);
  stream_ = nullptr;
  streamState_ = PW_STREAM_STATE_UNCONNECTED;
  trusted_.store(true, std::memory_order_relaxed);
}

void MonitorStream::stopClock() {
  if (!clock_) return;
  onDataThread([this] {
    clock_->stop();
    armTick(0);
  });
}

// With the loop's lock held: no call of the IO block from here on, and the
// stream leaves the server.
void MonitorStream::endCapture() {
  running_ = false;
  stopClock();
  outageSince_ = 0;
  relinkAt_ = 0;
  destroyStream();
}

void MonitorStream::stop() {
  if (!loop_) return;
  LoopLock lock(*loop_);
  endCapture();
  if (timer_) armTimer(0);
}

void MonitorStream::addLostListener(DeviceLostListener listener) {
  if (!loop_) {
    if (lost_ && listener) listener(lastStatus_);
    return;
  }
  LoopLock lock(*loop_);
  lostListener_ = listener;
  // A device already lost reports to a new listener at once.
  if (lost_ && listener) listener(lastStatus_);
}

void MonitorStream::chooseProcesses(const backends::ProcessChoice& choice) {
  if (!loop_) {
    choice_ = choice;
    return;
  }
  LoopLock lock(*loop_);
  choice_ = choice;
  for (auto& [id, client] : heard_) choice_.judge(client);
  if (!session_ || !session_->ready()) return;
  syncLinks();
  judgeRoute();
}

void MonitorStream::watchStreams(void (*changed)()) {
  if (!loop_) {
    streamsChanged_ = changed;
    return;
  }
  LoopLock lock(*loop_);
  streamsChanged_ = changed;
}

void MonitorStream::close() {
  if (!loop_) return;
  {
    LoopLock lock(*loop_);
    endCapture();
    if (timer_) {
      calls::destroySource(loop_->loop(), timer_);
      timer_ = nullptr;
    }
    if (tick_) {
      onDataThread([this] { calls::destroySource(dataLoop_, tick_); });
      tick_ = nullptr;
    }
    clock_.reset();
    dataLoop_ = nullptr;
    session_.reset();
    heard_.clear();
  }
  loop_.reset();
}

// ---- the data thread -------------------------------------------------------

void MonitorStream::onProcess() {
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (!buffer) return;
  const spa_data& data = buffer->buffer->datas[0];
  if (clock_->running() && data.chunk) {
    std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
    const cycles::Nanoseconds woke = cycles::monotonicNow();
    if (size > 0 && !streamHeard_.load(std::memory_order_relaxed)) {
      streamHeard_.store(true, std::memory_order_relaxed);
      heardAt_ = woke;
      graphCycle_ = 0;
    }
    if (streamHeard_.load(std::memory_order_relaxed) &&
        !askLatency_.load(std::memory_order_relaxed) && latencyChangesNothing(woke)) {
      askLatency_.store(true, std::memory_order_relaxed);
      // The loop thread asks the stream's latency now.
      calls::invokeLater(loop_->loop(), first_data_callback, this);
    }
    if (!firstData_.load(std::memory_order_relaxed) && !atAskedQuantum(woke)) {
      // A graph that ran at a longer quantum (a player that asked for more
      // latency) goes to the one asked from a cycle or two after the ask,
      // and may skip a cycle as it does: the timeline begins after that.
      pw_stream_queue_buffer(stream_, buffer);
      return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data.data);
    // While anything the capture does not record feeds the stream (the
    // route says so), its data is silence of the same length.
    bool keep = bytes && trusted_.load(std::memory_order_relaxed);
    clock_->push(keep ? bytes + offset : nullptr, size, cycleTime(woke));
    // A reader that held the IO block (a parent that stopped reading) is no
    // outage: the clock's timer must not take that wait for one.
    const cycles::Nanoseconds now = cycles::monotonicNow();
    clock_->markDataCurrent(now);
    publishData();
    // While data comes the clock's timer is moved on before it fires, once
    // it is within half a stall of firing: one timer update about every
    // tenth of a second instead of a wake-up of this thread every stall's
    // length. It still fires when the stall is due (tick() says when).
    if (tickAt_ != 0 && tickAt_ < now + clock_->settings().stallAfter / 2 && clock_->running()) {
      armTick(clock_->tick(now));
    }
    if (size > 0 && !firstData_.load(std::memory_order_relaxed)) {
      firstData_.store(true, std::memory_order_relaxed);
      // start() waits for it on the loop's lock: the loop thread wakes it.
      calls::invokeLater(loop_->loop(), first_data_callback, this);
    }
  }
  pw_stream_queue_buffer(stream_, buffer);
}

cycles::Nanoseconds MonitorStream::graphCycle() const {
  if (!position_ || position_->clock.rate.denom == 0) return 0;
  const spa_io_clock& clock = position_->clock;
  return static_cast<cycles::Nanoseconds>(std::uint64_t{clock.duration} * clock.rate.num *
                                          cycles::kNanosecondsPerSecond / clock.rate.denom);
}

bool MonitorStream::atAsked(cycles::Nanoseconds cycle) const {
  // With a percent for a graph at another rate that rounds.
  return cycle != 0 &&
         cycle * 100 <= cycles::durationOf(session_->clockQuantum(), session_->clockRate()) * 101;
}

bool MonitorStream::latencyChangesNothing(cycles::Nanoseconds now) {
  const cycles::Nanoseconds cycle = graphCycle();
  // No position to tell: asked at once.
  if (cycle == 0) return true;
  if (cycle != graphCycle_) {
    graphCycle_ = cycle;
    graphCycleSince_ = now;
  }
  return atAsked(cycle) || now >= graphCycleSince_ + kQuantumHeldFor;
}

bool MonitorStream::atAskedQuantum(cycles::Nanoseconds now) const {
  return atAsked(graphCycle()) || now >= heardAt_ + kQuantumWait;
}

cycles::Nanoseconds MonitorStream::cycleTime(cycles::Nanoseconds woke) const {
  if (!position_) return woke;
  // The driver's time of this cycle (CLOCK_MONOTONIC), in the past; one
  // that is not (none yet, or a driver's odd clock) is left for the time
  // this thread woke.
  const std::uint64_t began = position_->clock.nsec;
  if (began == 0 || began > woke || woke - began >= clock_->settings().stallAfter) return woke;
  // A cycle's data runs to its end: timed by that, less the cycle the
  // capture asks for, data stands where it stood whatever the graph's
  // quantum, so one that changes (a player that asks for less latency, a
  // forced quantum) is neither a gap nor data ahead of its time.
  const cycles::Nanoseconds cycle = graphCycle();
  const cycles::Nanoseconds asked =
      cycles::durationOf(session_->clockQuantum(), session_->clockRate());
  if (cycle == 0 || cycle >= clock_->settings().stallAfter) return began;
  return began + cycle - std::min(asked, began + cycle);
}

void MonitorStream::onTick() {
  if (clock_->running()) armTick(clock_->tick(cycles::monotonicNow()));
}

void MonitorStream::armTick(cycles::Nanoseconds at) {
  tickAt_ = at;
  armSource(dataLoop_, tick_, at);
}

void MonitorStream::publishData() {
  lastDataAt_.store(clock_->lastDataAt(), std::memory_order_relaxed);
}

// ---- the loop thread -------------------------------------------------------

void MonitorStream::onIoChanged(std::uint32_t id, void* area, std::uint32_t size) {
  if (id != SPA_IO_Position) return;
  auto* position =
      area && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
  // Before this returns the area it replaces may be unmapped: the data
  // thread has done with it once the blocking call is back.
  if (dataLoop_) onDataThread([&] { position_ = position; });
}

void MonitorStream::onStreamState(pw_stream_state state) {
  streamState_ = state;
  loop_->signal();
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    outageSince_ = 0;
    onGraphChanged();
  } else if (state == PW_STREAM_STATE_ERROR && running_ && session_->connected()) {
    // The daemon took the stream away (its node was destroyed): make it again.
    beginOutage(statusOf(-EIO));
  }
}

void MonitorStream::onFirstData() {
  loop_->signal();
  // A call queued for a stream since destroyed finds the new one unheard.
  if (!stream_ || latencyAsked_ || !askLatency_.load(std::memory_order_relaxed)) return;
  latencyAsked_ = true;
  // Never below the graph's default quantum: the tool must not make the
  // whole desktop's graph run faster than it would without it. Asked only
  // when the data thread found that it changes no quantum, or that the
  // quantum has held a while (latencyChangesNothing): a stream that asks as
  // it joins puts the graph back to 1024 frames right after a capture that
  // had asked the same left it (its quantum going up for the rest), and a
  // quantum that goes up and back down within a cycle or so stops a native
  // player's stream on PipeWire 0.3.65 for good (its adapter finds no data
  // every cycle from then on: no one hears it).
  char latency[48];
  std::snprintf(latency, sizeof latency, "%u/%u", session_->clockQuantum(), session_->clockRate());
  const spa_dict_item item{PW_KEY_NODE_LATENCY, latency};
  const spa_dict dict{0, 1, &item};
  pw_stream_update_properties(stream_, &dict);
}

void MonitorStream::onGraphChanged() {
  followNodes();
  syncLinks();
  judgeRoute();
}

// Judges the application nodes that appeared since the last look and forgets
// those that went; tells the watcher when either happened.
void MonitorStream::followNodes() {
  const std::uint32_t ours = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
  bool changed = false;
  for (auto entry = heard_.begin(); entry != heard_.end();) {
    const bool stays = recordsNode(*session_, entry->first, ours);
    entry = stays ? std::next(entry) : heard_.erase(entry);
    changed = changed || !stays;
  }
  for (const auto& [id, node] : session_->nodes()) {
    if (heard_.count(id) || !recordsNode(*session_, id, ours)) continue;
    backends::StreamClient client;
    client.pid = session_->processOf(node);
    // A child newer than the list is judged by its ancestors (/proc), so it
    // is taken or left out from its first cycle. Without a choice nothing
    // reads the process table.
    choice_.judge(client);
    heard_.emplace(id, client);
    changed = true;
  }
  if (changed && streamsChanged_) streamsChanged_();
}

// The ids of a session that connects again name other nodes.
void MonitorStream::forgetNodes() {
  if (heard_.empty()) return;
  heard_.clear();
  if (streamsChanged_) streamsChanged_();
}

bool MonitorStream::takes(std::uint32_t node) const {
  auto found = heard_.find(node);
  return found == heard_.end() ? !choice_.limits() : found->second.taken;
}

void MonitorStream::judgeRoute() {
  if (!stream_) return;
  std::uint32_t ours = pw_stream_get_node_id(stream_);
  if (ours == SPA_ID_INVALID) return;
  // A link from a node that has already gone is on its way out too.
  bool trusted = true;
  for (const auto& [id, link] : session_->links()) {
    if (link.input == ours && session_->node(link.output) &&
        (!recordsNode(*session_, link.output, ours) || !takes(link.output)))
      trusted = false;
  }
  trusted_.store(trusted, std::memory_order_relaxed);
}

// Makes the links the output ports of every recorded node the choice takes
// want into our input ports, and drops those no longer wanted. Runs on every
// change the registry reports, at each choice, and once after a link of ours
// was removed, never per cycle.
void MonitorStream::syncLinks(bool relinking) {
  if (!stream_ || !session_->connected()) return;
  const std::uint32_t ours = pw_stream_get_node_id(stream_);
  if (ours == SPA_ID_INVALID) return;
  std::uint32_t inputs[2] = {0, 0};  // our FL and FR ports
  for (const auto& [id, port] : session_->ports()) {
    if (port.node != ours || port.output) continue;
    if (port.channel == "FL") inputs[0] = id;
    if (port.channel == "FR") inputs[1] = id;
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
  if (inputs[0] != 0 && inputs[1] != 0) {
    for (const auto& [id, port] : session_->ports()) {
      if (!port.output || !recordsNode(*session_, port.node, ours) || !takes(port.node)) continue;
      const unsigned sides = inputsForChannel(port.channel);
      for (unsigned side = 0; side < 2; ++side) {
        if (sides & (1u << side)) wanted.insert({id, inputs[side]});
      }
    }
  }
  // A link the daemon removed goes with what it linked, or was undone by
  // someone: it is made again at a later change if its ports are still
  // there, or when relinking (kRelinkAfter after it went) unless refused.
  for (auto own = links_.begin(); own != links_.end();) {
    if (own->second->gone && (own->second->refused || !relinking)) wanted.erase(own->first);
    own = own->second->gone || !wanted.count(own->first) ? links_.erase(own) : std::next(own);
  }
  // Whatever links the pair already (ours, or one someone else made) stays
  // the only one: a port is never heard twice.
  for (const auto& [id, link] : session_->links()) {
    if (link.input == ours) wanted.erase({link.outputPort, link.inputPort});
  }
  for (const auto& pair : wanted) {
    if (links_.count(pair)) continue;
    const auto& [from, to] = pair;
    char outputNode[16], outputPort[16], inputNode[16], inputPort[16];
    std::snprintf(outputNode, sizeof outputNode, "%u", session_->ports().at(from).node);
    std::snprintf(outputPort, sizeof outputPort, "%u", from);
    std::snprintf(inputNode, sizeof inputNode, "%u", ours);
    std::snprintf(inputPort, sizeof inputPort, "%u", to);
    // Not lingering: the daemon removes the links with our client.
    const spa_dict_item items[] = {{PW_KEY_LINK_OUTPUT_NODE, outputNode},
                                   {PW_KEY_LINK_OUTPUT_PORT, outputPort},
                                   {PW_KEY_LINK_INPUT_NODE, inputNode},
                                   {PW_KEY_LINK_INPUT_PORT, inputPort},
                                   {PW_KEY_OBJECT_LINGER, "false"}};
    const spa_dict props{0, SPA_N_ELEMENTS(items), items};
    pw_proxy* proxy = calls::createLink(session_->core(), &props);
    if (!proxy) continue;
    auto own = std::make_unique<OwnLink>();
    own->owner = this;
    own->proxy = proxy;
    pw_proxy_add_listener(proxy, &own->listener, &linkEvents, own.get());
    links_[pair] = std::move(own);
  }
}

void MonitorStream::onLinkRemoved() {
  if (!running_) return;
  const cycles::Nanoseconds now = cycles::monotonicNow();
  if (relinkAt_ == 0) relinkAt_ = now + kRelinkAfter;
  // onTimer() arms the timer for whichever comes first.
  armTimer(now);
}

void MonitorStream::beginOutage(OSStatus status) {
  lastStatus_ = status;
  if (outageSince_ == 0) {
    outageSince_ = cycles::monotonicNow();
    attemptSince_ = 0;  // the first attempt at once
  }
  armTimer(cycles::monotonicNow());
}

void MonitorStream::onDisconnected(int res) {
  forgetNodes();
  lastStatus_ = statusOf(res);
  if (running_) beginOutage(lastStatus_);
}

void MonitorStream::armTimer(cycles::Nanoseconds at) {
  armSource(loop_->loop(), timer_, at);
}

void MonitorStream::onTimer() {
  if (!running_) return;
  const cycles::Nanoseconds now = cycles::monotonicNow();
  // The data thread's last data: while it comes, the daemon is looked at
  // once every kQuietLook; once it stalls, at kRetryPeriod.
  const cycles::Nanoseconds lastData = lastDataAt_.load(std::memory_order_relaxed);
  const cycles::Nanoseconds starved = now > lastData ? now - lastData : 0;
  cycles::Nanoseconds next = now + (starved < kRetryPeriod ? kQuietLook : kRetryPeriod);
  if (relinkAt_ != 0 && now >= relinkAt_) {
    relinkAt_ = 0;
    syncLinks(true);
    judgeRoute();
  }
  if (relinkAt_ != 0) next = std::min(next, relinkAt_);
  if (outageSince_ == 0 && starved >= kRetryPeriod) {
    cycles::Nanoseconds answered = std::max(session_->lastAnswerAt(), now - starved);
    if (now - answered >= kGiveUpAfter) {
      lastStatus_ = statusOf(-ETIMEDOUT);
      declareLost();
      return;
    }
    if (now - lastPingAt_ >= kRetryPeriod) {
      session_->ping();
      lastPingAt_ = now;
    }
    next = std::min(next, lastPingAt_ + kRetryPeriod);
  }
  if (outageSince_ != 0) {
    if (now - outageSince_ >= kGiveUpAfter) {
      declareLost();
      return;
    }
    if (session_->ready() && session_->connected()) {
      // The daemon is there but the stream is not: make it again.
      if (!stream_ || streamState_ == PW_STREAM_STATE_ERROR) {
        destroyStream();
        if (!createStream()) lastStatus_ = statusOf(-errno);
      }
    } else if (!session_->connected() || now - attemptSince_ >= kAttemptTimeout) {
      destroyStream();
      forgetNodes();
      attemptSince_ = now;
      int res = session_->connect(clientName_, false);
      if (res != 0) {
        lastStatus_ = statusOf(res);
        session_->disconnect();
      }
    }
    next = std::min(next, now + kRetryPeriod);
  }
  armTimer(next);
}

void MonitorStream::declareLost() {
  lost_ = true;
  running_ = false;
  stopClock();
  outageSince_ = 0;
  destroyStream();
  session_->disconnect();
  forgetNodes();
  armTimer(0);
  if (lostListener_) lostListener_(lastStatus_);
}

}  // namespace coreaudio::pipewire
