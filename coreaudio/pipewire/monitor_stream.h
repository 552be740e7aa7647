// Capture of every application's playback over native PipeWire: the stream
// behind the layer's tap and aggregate device.
//
// One object owns one thread loop, one session with the daemon and at most
// one capture stream. The stream is an input the session manager leaves
// alone (not autoconnected): the capture links it itself, from each output
// port of every node recordsNode() accepts (routes.h) to its own input of
// the same side, whichever output that node plays to. The graph mixes what
// comes into one input port and converts across rates and drivers; a stream
// that moves to another output keeps its links, and one that goes takes
// them along. The node processes while nothing is linked to it (silence at
// the announced rate).
//
// Two threads. The IO path runs on the context's data thread, where the
// graph wakes the stream each cycle: the stream's buffers go through the
// cycle clock to the IO block there, and a timer of that thread's loop
// ticks the clock (silence while the daemon delivers nothing). Everything
// else after start() happens on the loop thread: the links, the route check,
// the choice, and a lost daemon reconnected, the links made again, while
// the clock keeps the timeline on the data thread.
//
// What the two threads share:
//   - The clock and its timer belong to the data thread. The loop thread
//     (or the main thread with the loop's lock) starts, stops and renews the
//     clock only through onDataThread(), a blocking invoke that runs there:
//     whatever it wrote before is seen there, and once it returns the data
//     thread has done with the clock what was asked (after a stop, the IO
//     block is called no more).
//   - The graph's position (its driver's clock, whose time of each cycle
//     stamps that cycle's data): the daemon hands its area over on the
//     loop thread, which passes it on through onDataThread(), so the data
//     thread has done with an old area before it goes.
//   - `trusted_`: stored by the loop thread after each route check, loaded
//     by the data thread once per cycle. A cycle uses the verdict stored
//     before it began; the data of a cycle already underway is the graph's
//     before the change.
//   - `firstData_` and `lastDataAt_`: stored by the data thread after each
//     push (the clock's time of its last data), loaded by the loop thread to
//     tell a stalled daemon and by start() waiting for the first cycle. Each
//     is one value with nothing else to publish: relaxed. The first data
//     the timeline takes also wakes start(): stored first, then a queued
//     call (never waiting) that, on the loop thread with its lock, signals
//     the loop's wait (onFirstData).
//   - `streamHeard_` and `askLatency_`: stored false by the loop thread
//     before a stream connects; true by the data thread at the stream's
//     first data, and once its latency may be asked. The second is stored
//     before a queued call with which the loop thread, reading it, asks.
// Choosing processes: a node is linked only when the current choice takes
// the process it plays for (Session::processOf). Each node is judged when
// it appears and again at each choice (ProcessChoice::judge: a process newer
// than the list by its ancestors; one that ended, or was adopted, since it
// was judged keeps its verdict); a node no longer taken loses
// its links at once, and while a link of it is still on its way out the
// stream's data is silenced like that of any node it does not record. Nodes
// coming and going are reported to the watcher from the loop thread.
//
// The main thread takes the loop's lock to start, stop and close, and it or
// the layer's process thread to choose processes and set the watcher: a
// callback on the loop thread runs with that lock held, so once
// watchStreams(nullptr) has returned the watcher is called no more.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "coreaudio/backends/monitor_source.h"
#include "coreaudio/coreaudio.h"
#include "coreaudio/cycles/cycle_clock.h"
#include "coreaudio/pipewire/session.h"

namespace coreaudio::pipewire {

class MonitorStream final : public backends::MonitorSource, public Session::Observer {
 public:
  ~MonitorStream() override;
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
  void chooseProcesses(const backends::ProcessChoice& choice) override;
  void watchStreams(void (*changed)()) override;

  // Loop-thread handlers, public only for the C callbacks in the .cpp file.
  void onGraphChanged() override;
  void onDisconnected(int res) override;
  void onStreamState(pw_stream_state state);
  void onProcess();  // the data thread
  void onTick();     // the data thread
  void onTimer();
  // The stream's io area `id` is `area` (null: none) from now on.
  void onIoChanged(std::uint32_t id, void* area, std::uint32_t size);
  // One of the capture's links was removed without an error.
  void onLinkRemoved();
  // The stream's first data came (queued by the data thread).
  void onFirstData();

 private:
  bool createStream();
  void destroyStream();
  void endCapture();
  void judgeRoute();
  void followNodes();
  bool takes(std::uint32_t node) const;
  void syncLinks(bool relinking = false);
  void beginOutage(OSStatus status);
  void armTimer(cycles::Nanoseconds at);
  void declareLost();
  // Runs `work` on the data thread and returns when it has (see above).
  template <typename Work>
  void onDataThread(Work work);
  // On the data thread: the clock's timer set to `at` (0: disarmed), and the
  // clock's time of its last data published.
  void armTick(cycles::Nanoseconds at);
  void publishData();
  // The time of the data of the cycle being processed, whenever this thread
  // woke (`woke`) to take it: when the graph's driver began the cycle, moved
  // by as much as the cycle is longer than the one the capture asks for.
  cycles::Nanoseconds cycleTime(cycles::Nanoseconds woke) const;
  // The graph runs at the quantum the capture asks, or a shorter one (or it
  // has had long enough since the stream's first data to get there).
  bool atAskedQuantum(cycles::Nanoseconds now) const;
  // The length of the graph's cycle now (0: not known), whether it is at
  // most the latency asked, and whether asking for that latency now would
  // change the graph's quantum, if at all, only after it held a while.
  cycles::Nanoseconds graphCycle() const;
  bool atAsked(cycles::Nanoseconds cycle) const;
  bool latencyChangesNothing(cycles::Nanoseconds now);
  void stopClock();

  std::unique_ptr<ThreadLoop> loop_;
  std::unique_ptr<Session> session_;
  std::string clientName_;
  std::string streamName_;
  std::uint32_t rate_ = 0;

  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  pw_stream_state streamState_ = PW_STREAM_STATE_UNCONNECTED;
  spa_source* timer_ = nullptr;

  // The IO path, on the data thread: the cycle clock, made by the first
  // start(), and its timer on the data thread's loop.
  pw_loop* dataLoop_ = nullptr;
  std::unique_ptr<cycles::CycleClock> clock_;
  spa_source* tick_ = nullptr;
  cycles::Nanoseconds tickAt_ = 0;  // when the timer fires (0: disarmed)
  // The graph's position the daemon shares with the stream (its driver's
  // clock), set through onDataThread when the stream's io changes.
  const spa_io_position* position_ = nullptr;
  bool running_ = false;  // the loop thread's
  std::atomic<bool> firstData_{false};
  // The current stream has had data (see the top). Once the data thread
  // says so, the loop thread asks the stream's latency (`latencyAsked_`).
  std::atomic<bool> streamHeard_{false};
  bool latencyAsked_ = false;
  // Stored false with it, true by the data thread once the latency may be
  // asked without stopping a player (latencyChangesNothing).
  std::atomic<bool> askLatency_{false};
  // The data thread's: the stream's first data, and the graph's cycle
  // length and since when it has held.
  cycles::Nanoseconds heardAt_ = 0;
  cycles::Nanoseconds graphCycle_ = 0;
  cycles::Nanoseconds graphCycleSince_ = 0;
  std::atomic<cycles::Nanoseconds> lastDataAt_{0};
  // Every link into the stream comes from a node it records: its data is
  // delivered, else it is silence of the same length.
  std::atomic<bool> trusted_{true};

  // The links the capture made: (the playing node's port, our input port).
  // Each owns a proxy of the core; a link the daemon removed or refused is
  // marked gone, dropped at the next look and made again if still wanted.
  // One removed without an error (undone by hand) is looked at again
  // kRelinkAfter later, as nothing else in the graph may change meanwhile.
 public:
  struct OwnLink {
    MonitorStream* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool gone = false;
    bool refused = false;
    OwnLink() = default;
    ~OwnLink();
    OwnLink(const OwnLink&) = delete;
    OwnLink& operator=(const OwnLink&) = delete;
  };

 private:
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<OwnLink>> links_;
  // When the links are looked at again after one was removed (0: not due).
  cycles::Nanoseconds relinkAt_ = 0;

  // The application nodes in the graph (those recordsNode accepts), each
  // with its process and the verdict on it: made when the node appears, and
  // again at each choice. Loop thread, or under its lock.
  std::map<std::uint32_t, backends::StreamClient> heard_;
  backends::ProcessChoice choice_;
  void (*streamsChanged_)() = nullptr;
  void forgetNodes();

  // Daemon outage: when it began (0: none), when the last attempt began.
  cycles::Nanoseconds outageSince_ = 0;
  cycles::Nanoseconds attemptSince_ = 0;
  cycles::Nanoseconds lastPingAt_ = 0;  // while no data comes
  OSStatus lastStatus_ = 0;
  bool lost_ = false;
  DeviceLostListener lostListener_ = nullptr;
};

}  // namespace coreaudio::pipewire
