// Fixed-size IO cycles out of a sound server's fragments, and the clock that
// keeps the timeline whole while the server delivers nothing.
//
// A backend owns one CycleClock and calls it from its own loop thread only
// (or with its loop's lock held): push() with every fragment the server
// hands over, tick() from a timer of its loop at the time the last tick
// returned. The clock calls the layer's IO block once per full cycle, on
// that same thread.
//
// The timeline:
//   - While the server delivers, its data is the clock: every frame pushed is
//     delivered once, in order; late data, jitter and the bursts that make
//     them up are never padded or cut to follow the system clock (only data
//     that runs ahead of the stream's place, below, is dropped). A hole
//     (data == nullptr) is silence of its length, in its place.
//   - When nothing has come for `stallAfter`, the server is taken as gone or
//     wedged: tick() makes up silence from the monotonic clock, at the
//     announced rate, counted from the last data, so the stream's length
//     keeps up with wall time. The first data pushed ends it.
//   - The stream has a place: where it stands against the monotonic clock
//     while the server delivers on time. The first data sets it, however late
//     it came, and for `settleFor` it rises with data that stands higher (the
//     first data was late, what follows is on time); the first silence made
//     up, or the end of that time, settles it: at the end of that time, where
//     the data stood highest in its later half (a graph that skipped a cycle
//     right after the first data leaves it a cycle lower from then on). From
//     then on it follows only the slow drift of the device's clock: it moves
//     by how much the highest lead of the server's own data moved from one
//     `settleFor` to the next, when that is at most `followRate` of the time
//     (a larger move is a step, and is not followed at all). A device clock
//     that runs a little fast or slow is followed, never corrected; a step of
//     the server's timeline (the graph regrouped under another driver, whose
//     cycles run at another phase) is not followed.
//   - Data that would put the stream more than a cycle ahead of its place
//     covers time that was already there: cycles that came early after a
//     regroup, a gap's or an outage's silence that the data covers after
//     all (a server that was only late, or one that catches up the cycles it
//     missed in a burst). Such frames are dropped as they come, whole, so the
//     stream never runs more than a cycle ahead of wall time. Late data and
//     the burst that makes it up never reach that far: they are delivered.
//   - With a reserve (`reserveCycles`), early data is kept up to that many
//     cycles further ahead (a graph that regroups as a stream moves to
//     another output runs the capture's cycle two or three times at once:
//     the application's next sound, which nobody heard twice), and the
//     stream pays it back in the quiet that follows: frames of the server's
//     data whose every sample is at most -70 dBFS, past the first 2 ms of a
//     quiet stretch, are left out until the stream stands within a quarter
//     of a cycle of its place. What is heard on either side of the quiet
//     joins on silence; loud data is never left out, and a frame split
//     across pushes is never looked at.
//   - Data that comes back after a shorter gap it does not cover (the server
//     moved the stream and left it unlinked meanwhile, or skipped it for
//     cycles while regrouping) leaves the stream more than a cycle behind its
//     place: unless a burst at once makes that up (a server or a loop that
//     was only late), the gap becomes silence up to the place at the next
//     push, in line with wall time within a cycle. A graph that skips one
//     whole cycle and goes on with the same data (all of it waited: nothing
//     is missing) leaves the stream a cycle behind, give or take the jitter
//     of the time stamps: up to a quarter of a cycle more than that is late
//     data, delivered as it is, never put behind silence.
//   So the stream keeps within a cycle ahead of its place (and its reserve),
//   and a cycle and a quarter behind it, and its place moves with wall time
//   but for the device's drift.
//
// Held cycles: while hold() is on, full cycles are kept (at most
// `maxHeldCycles`, allocated up front) instead of delivered, for data whose
// source is not yet trusted. releaseHeld() delivers them as they are;
// silenceHeld() delivers them, and the part of a cycle gathered so far, as
// silence of the same length. Past the limit the oldest held cycle is
// delivered as silence: the timeline advances, untrusted data never leaks.
//
// Real-time rules: push() and tick() neither allocate nor lock nor make a
// system call that can wait; the one buffer is allocated by the constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coreaudio/coreaudio.h"

namespace coreaudio::cycles {

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC on Linux).
using Nanoseconds = std::uint64_t;
Nanoseconds monotonicNow();

inline constexpr Nanoseconds kNanosecondsPerSecond = 1000000000u;
inline constexpr Nanoseconds kNanosecondsPerMillisecond = 1000000u;

// The frames of one IO cycle at `rate`: 1024 frames at 48 kHz, the same
// length of time (about 21.3 ms, rounded up to a whole frame) at any other
// rate. A server that schedules its graph in 1024-frame quanta at 48 kHz is
// never asked for shorter ones.
std::uint32_t framesPerCycleAt(std::uint32_t rate);

// The whole frames `duration` lasts at `rate` (rounded down), and the time
// `frames` last (rounded up).
std::uint64_t framesIn(Nanoseconds duration, std::uint32_t rate);
Nanoseconds durationOf(std::uint64_t frames, std::uint32_t rate);

class CycleClock {
 public:
  struct Settings {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t framesPerCycle = 1024;
    // No data for this long is an outage: silence from the clock begins.
    Nanoseconds stallAfter = 200 * kNanosecondsPerMillisecond;
    std::uint32_t maxHeldCycles = 4;
    // How long the first data has to settle the stream's place, and the
    // stretch of time over which its drift is measured.
    Nanoseconds settleFor = 1 * kNanosecondsPerSecond;
    // The fastest drift of a device's clock the place follows, in parts per
    // million of the time (0.2%: tens of times what a real device drifts).
    std::uint32_t followRate = 2000;
    // Data that comes early (cycles a regrouped graph runs ahead of their
    // time) is kept up to this many cycles beyond the one it may stand ahead
    // of its place, instead of being dropped, and played out in the quiet
    // that follows (see the top). 0: none.
    std::uint32_t reserveCycles = 0;
  };

  explicit CycleClock(const Settings& settings);
  CycleClock(const CycleClock&) = delete;
  CycleClock& operator=(const CycleClock&) = delete;

  // A new timeline begins at `now`: sample time 0, nothing gathered or held.
  void start(IOBlock block, Nanoseconds now);
  // No call of the block after this; what was gathered or held is dropped.
  void stop();
  bool running() const { return block_ != nullptr; }

  // `bytes` of interleaved 32-bit float frames from the server; a null
  // `data` is a hole of that length. Any length: a partial frame or cycle is
  // carried to the next push. `now`: the time of the server's cycle that
  // handed it over where the backend knows it (a loop woken late is not
  // late data), else when it came.
  void push(const void* data, std::size_t bytes, Nanoseconds now);

  // The server's data comes from a new stream from now on (the backend made
  // one after a loss): its first byte starts a frame.
  void newStream();

  // The server's data is current as of `now`: call after pushes whose IO
  // block calls took long (a parent that stopped reading holds the thread).
  // That wait is the reader's, not the server's silence, and the audio that
  // waited meanwhile in the server's buffer is still to come.
  void markDataCurrent(Nanoseconds now);

  // Makes up the silence an outage owes at `now`. Returns when it should run
  // next: the moment an outage would begin, or during one the end of the
  // next silent cycle. 0 when not running.
  Nanoseconds tick(Nanoseconds now);

  // The server is known to be gone (its connection failed): silence from the
  // last data on begins now, without waiting for `stallAfter`. Returns as
  // tick() does.
  Nanoseconds beginOutage(Nanoseconds now);

  // True from the first silent frame an outage makes up until data comes.
  bool filling() const { return filling_; }
  // Time since the server last pushed (or since start, when it never did).
  Nanoseconds starvedFor(Nanoseconds now) const {
    return now > lastDataAt_ ? now - lastDataAt_ : 0;
  }
  // When the server last pushed (or when the timeline began).
  Nanoseconds lastDataAt() const { return lastDataAt_; }

  // Holds what is gathered from now on (what came before is trusted).
  void hold();
  // The verdict: deliver what was held as it is, or as silence.
  void releaseHeld();
  void silenceHeld();
  bool holding() const { return holding_; }
  std::uint32_t heldCycles() const { return heldCount_; }

  const Settings& settings() const { return settings_; }
  std::size_t cycleBytes() const { return cycleBytes_; }
  // Frames handed to the block since start, and how many of them the outage
  // clock made up.
  std::uint64_t framesDelivered() const { return framesDelivered_; }
  std::uint64_t framesFilled() const { return framesFilled_; }
  // Frames of the server's data dropped because their time was already
  // there, and where the stream's place stands (whole frames taken since
  // start less the frames due).
  std::uint64_t framesDropped() const { return framesDropped_; }
  std::int64_t place() const { return place_; }
  // Frames of the server's quiet left out to play the reserve out.
  std::uint64_t framesPlayedOut() const { return framesPlayedOut_; }
  // Where the stream stands against wall time: whole frames taken since
  // start (delivered, held or gathered) less the frames due by `now`.
  std::int64_t leadAt(Nanoseconds now) const;

 private:
  unsigned char* slot(std::uint32_t index);
  void gather(const unsigned char* data, std::size_t bytes, Nanoseconds now);
  // Every sample of the frame at `frame` (null: a hole) is quiet.
  bool quiet(const unsigned char* frame) const;
  // The quiet stretch `run` frames long so far, after `frames` more.
  std::uint64_t quietThrough(const unsigned char* data, std::size_t frames,
                             std::uint64_t run) const;
  // Gathers `bytes`, leaving out up to `most` of their quiet frames, and
  // carries the quiet stretch on through them.
  void playOut(const unsigned char* data, std::size_t bytes, std::uint64_t most, Nanoseconds now);
  // After a push: the place settles, or follows the drift of `own`, the lead
  // of the server's data alone (what the clock made up or dropped left out).
  void follow(std::int64_t own, Nanoseconds now);
  void cycleComplete(Nanoseconds now);
  void deliver(std::uint32_t index, Nanoseconds now);

  Settings settings_;
  std::size_t frameBytes_;
  std::size_t cycleBytes_;
  std::uint32_t slots_;
  std::vector<float> buffer_;  // slots_ cycles, allocated once

  IOBlock block_ = nullptr;
  std::uint32_t current_ = 0;    // the slot being gathered
  std::size_t gathered_ = 0;     // bytes of it
  std::uint32_t heldFirst_ = 0;  // the oldest held slot
  std::uint32_t heldCount_ = 0;
  std::size_t heldFrom_ = 0;  // bytes of the oldest held slot gathered before hold()
  bool holding_ = false;

  std::uint64_t framesDelivered_ = 0;
  std::uint64_t framesFilled_ = 0;
  Nanoseconds lastDataAt_ = 0;
  std::uint64_t filledSinceData_ = 0;  // frames made up since lastDataAt_
  bool filling_ = false;

  Nanoseconds startedAt_ = 0;
  std::uint64_t framesDropped_ = 0;
  // The stream's place: leadAt() while the server delivers on time.
  std::int64_t place_ = 0;
  bool settled_ = false;
  // The highest lead of the server's own data in the stretch of `settleFor`
  // begun at stretchFrom_ (none before the first push), and in the last
  // stretch that had data.
  Nanoseconds stretchFrom_ = 0;
  std::int64_t highest_ = 0;
  std::int64_t lastHighest_ = 0;
  bool hasHighest_ = false;
  bool hasLastHighest_ = false;
  // The highest lead after a push in the later half of the first stretch.
  std::int64_t laterHighest_ = 0;
  bool hasLaterHighest_ = false;
  // Bytes still to come of a frame that was dropped, or that an outage or a
  // gap completed with silence: dropped as they come from the same stream.
  std::size_t skip_ = 0;
  // leadAt() when the last push ended.
  std::int64_t leadAfterPush_ = 0;
  // Frames the reserve played out, and how long the server's data has been
  // quiet (frames, up to the last push).
  std::uint64_t framesPlayedOut_ = 0;
  std::uint64_t quietRun_ = 0;
};

}  // namespace coreaudio::cycles
