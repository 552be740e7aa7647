// Cycle assembly and the outage clock (see cycle_clock.h).
#include "coreaudio/cycles/cycle_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace coreaudio::cycles {

namespace {

// Timestamp flags: sample time, host time and rate scalar are valid.
constexpr UInt32 kTimeStampFlags = 0x1 | 0x2 | 0x4;

// A push that comes sooner after the last than half the time its data lasts
// (and at least this soon) is part of a burst: a server catching up, or a
// loop that ran late handing over what waited, not data that came back. A
// graph at its smallest quantum (32 frames, under a millisecond) hands over
// its fragments further apart than this.
constexpr Nanoseconds kBurstWithin = 100000;

// A graph that skips a whole cycle and goes on with the same data (all its
// nodes waited: nothing is missing) leaves the stream one cycle behind its
// place for good, and the time stamps' rounding to frames and their jitter
// move it either side of that by a little. Up to this part of a cycle more
// is late data, not a gap: a gap is owed beyond a cycle and this much.
constexpr std::int64_t kLateBeyondACycle = 4;  // a quarter of a cycle

// The reserve plays out in quiet (every sample at most -70 dBFS) down to a
// quarter of a cycle ahead of the place, and only past the first frames of a
// quiet stretch, so that what was heard before it and after it joins on
// silence.
constexpr float kQuietAtMost = 0.00031623F;
constexpr std::uint32_t kQuietFirst = 96;  // 2 ms at 48 kHz
constexpr std::int64_t kPlayOutTo = 4;     // a quarter of a cycle

}  // namespace

Nanoseconds monotonicNow() {
  // steady_clock is CLOCK_MONOTONIC on Linux: read through the vDSO, no wait.
  return static_cast<Nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

std::uint32_t framesPerCycleAt(std::uint32_t rate) {
  if (rate == 0) return 1;
  // ceil(rate * 1024 / 48000), at least one frame.
  std::uint64_t frames = (static_cast<std::uint64_t>(rate) * 1024u + 47999u) / 48000u;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(frames, 1));
}

std::uint64_t framesIn(Nanoseconds duration, std::uint32_t rate) {
  // Split so that the product cannot overflow for any duration.
  return duration / kNanosecondsPerSecond * rate +
         duration % kNanosecondsPerSecond * rate / kNanosecondsPerSecond;
}

Nanoseconds durationOf(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  return frames / rate * kNanosecondsPerSecond +
         (frames % rate * kNanosecondsPerSecond + rate - 1) / rate;
}

CycleClock::CycleClock(const Settings& settings)
    : settings_(settings),
      frameBytes_(std::max<std::uint32_t>(settings.channels, 1) * sizeof(float)),
      cycleBytes_(std::max<std::uint32_t>(settings.framesPerCycle, 1) * frameBytes_),
      slots_(settings.maxHeldCycles + 1),
      buffer_(slots_ * cycleBytes_ / sizeof(float), 0.0F) {}

unsigned char* CycleClock::slot(std::uint32_t index) {
  return reinterpret_cast<unsigned char*>(buffer_.data()) + (index % slots_) * cycleBytes_;
}

void CycleClock::start(IOBlock block, Nanoseconds now) {
  block_ = block;
  current_ = 0;
  gathered_ = 0;
  heldFirst_ = 0;
  heldCount_ = 0;
  heldFrom_ = 0;
  holding_ = false;
  framesDelivered_ = 0;
  framesFilled_ = 0;
  lastDataAt_ = now;
  filledSinceData_ = 0;
  filling_ = false;
  startedAt_ = now;
  framesDropped_ = 0;
  place_ = 0;
  settled_ = false;
  stretchFrom_ = now;
  highest_ = 0;
  lastHighest_ = 0;
  hasHighest_ = false;
  hasLastHighest_ = false;
  hasLaterHighest_ = false;
  skip_ = 0;
  leadAfterPush_ = 0;
  framesPlayedOut_ = 0;
  quietRun_ = 0;
}

void CycleClock::stop() {
  block_ = nullptr;
  gathered_ = 0;
  heldCount_ = 0;
  holding_ = false;
  filling_ = false;
  skip_ = 0;
}

std::int64_t CycleClock::leadAt(Nanoseconds now) const {
  std::uint64_t taken = framesDelivered_ +
                        static_cast<std::uint64_t>(heldCount_) * settings_.framesPerCycle +
                        gathered_ / frameBytes_;
  std::uint64_t due = now > startedAt_ ? framesIn(now - startedAt_, settings_.rate) : 0;
  return static_cast<std::int64_t>(taken) - static_cast<std::int64_t>(due);
}

void CycleClock::push(const void* data, std::size_t bytes, Nanoseconds now) {
  if (!block_) return;
  // The last push left the stream more than a cycle (and a little, for a
  // graph that only skipped a cycle) behind its place, and no burst followed
  // it to cover the gap: the data came back after a gap of its own (a stream
  // the server moved, unlinked for a while, or left out of cycles), not
  // late. An outage's silence is the timer's.
  const Nanoseconds burstWithin =
      std::max(kBurstWithin, durationOf(bytes / frameBytes_, settings_.rate) / 2);
  const auto cycle = static_cast<std::int64_t>(settings_.framesPerCycle);
  const bool gapOwed = !filling_ && now >= lastDataAt_ + burstWithin &&
                       leadAfterPush_ + cycle + cycle / kLateBeyondACycle < place_;
  // The first data sets the place, however late it came.
  const bool first = framesDelivered_ == 0 && heldCount_ == 0 && gathered_ == 0;
  lastDataAt_ = now;
  filledSinceData_ = 0;
  filling_ = false;
  const auto* from = static_cast<const unsigned char*>(data);
  // The rest of a frame dropped, or completed with silence by an outage.
  std::size_t skip = std::min(bytes, skip_);
  skip_ -= skip;
  if (from) from += skip;
  bytes -= skip;
  if (gapOwed) {
    // The gap becomes silence up to the place, before this push's data
    // (after the rest of a frame begun before).
    std::size_t partial = gathered_ % frameBytes_;
    if (partial != 0) {
      std::size_t take = std::min(bytes, frameBytes_ - partial);
      gather(from, take, now);
      if (from) from += take;
      bytes -= take;
      // A push too short to finish it: silence completes the frame, as an
      // outage's does, and the rest of it is dropped as it comes.
      partial = gathered_ % frameBytes_;
      if (partial != 0) {
        skip_ = frameBytes_ - partial;
        gather(nullptr, skip_, now);
      }
    }
    const auto owed = static_cast<std::uint64_t>(place_ - leadAfterPush_);
    framesFilled_ += owed;
    settled_ = true;
    gather(nullptr, owed * frameBytes_, now);
  }
  // Quiet frames this push may leave out to pay the reserve back.
  std::uint64_t playOutMost = 0;
  if (settled_) {
    // Only whole frames are dropped: one gathered in part is kept.
    std::size_t partial = gathered_ % frameBytes_;
    if (partial != 0) {
      std::size_t take = std::min(bytes, frameBytes_ - partial);
      gather(from, take, now);
      if (from) from += take;
      bytes -= take;
    }
    // Data that would put the stream more than a cycle ahead of its place
    // covers time that was already there. A frame this push only begins
    // counts: its rest is skipped next push.
    const auto frames = static_cast<std::uint64_t>((bytes + frameBytes_ - 1) / frameBytes_);
    const auto reserve = static_cast<std::int64_t>(settings_.reserveCycles);
    std::int64_t ahead =
        leadAt(now) + static_cast<std::int64_t>(frames) - place_ - cycle - reserve * cycle;
    if (ahead > 0) {
      std::uint64_t drop = std::min(static_cast<std::uint64_t>(ahead), frames);
      framesDropped_ += drop;
      std::size_t dropBytes = std::min(bytes, static_cast<std::size_t>(drop) * frameBytes_);
      skip_ += static_cast<std::size_t>(drop) * frameBytes_ - dropBytes;
      if (from) from += dropBytes;
      bytes -= dropBytes;
    }
    // What this push would leave of the reserve plays out in its quiet.
    const std::int64_t over =
        leadAt(now) + static_cast<std::int64_t>(bytes / frameBytes_) - place_ - cycle / kPlayOutTo;
    if (over > 0) playOutMost = static_cast<std::uint64_t>(over);
  }
  if (settings_.reserveCycles > 0) {
    playOut(from, bytes, playOutMost, now);
  } else {
    gather(from, bytes, now);
  }
  if (!block_) return;
  leadAfterPush_ = leadAt(now);
  if (first) place_ = leadAfterPush_;
  follow(leadAfterPush_ - static_cast<std::int64_t>(framesFilled_) +
             static_cast<std::int64_t>(framesDropped_) +
             static_cast<std::int64_t>(framesPlayedOut_),
         now);
}

bool CycleClock::quiet(const unsigned char* frame) const {
  if (!frame) return true;
  for (std::size_t at = 0; at < frameBytes_; at += sizeof(float)) {
    // The server's buffer, at any byte after a partial frame: read unaligned.
    float sample = 0.0F;
    std::memcpy(&sample, frame + at, sizeof(float));
    if (!(std::fabs(sample) <= kQuietAtMost)) return false;
  }
  return true;
}

std::uint64_t CycleClock::quietThrough(const unsigned char* data, std::size_t frames,
                                       std::uint64_t run) const {
  if (!data) return run + frames;
  // From the last frame back to the first loud one.
  std::size_t quietAtEnd = 0;
  while (quietAtEnd < frames && quiet(data + (frames - 1 - quietAtEnd) * frameBytes_)) ++quietAtEnd;
  return quietAtEnd == frames ? run + frames : quietAtEnd;
}

void CycleClock::playOut(const unsigned char* data, std::size_t bytes, std::uint64_t most,
                         Nanoseconds now) {
  // Frames past the first of each quiet stretch are left out, up to `most`;
  // the rest is gathered as it came, in runs.
  const std::size_t frames = bytes / frameBytes_;
  std::size_t runFrom = 0;
  std::size_t frame = 0;
  for (; frame < frames && most > 0; ++frame) {
    if (!quiet(data ? data + frame * frameBytes_ : nullptr)) {
      quietRun_ = 0;
      continue;
    }
    if (++quietRun_ <= kQuietFirst) continue;
    gather(data ? data + runFrom * frameBytes_ : nullptr, (frame - runFrom) * frameBytes_, now);
    runFrom = frame + 1;
    ++framesPlayedOut_;
    --most;
  }
  // The frames not looked at, and a partial frame at the end.
  quietRun_ = quietThrough(data ? data + frame * frameBytes_ : nullptr, frames - frame, quietRun_);
  const std::size_t restFrom = runFrom * frameBytes_;
  gather(data ? data + restFrom : nullptr, bytes - restFrom, now);
}

void CycleClock::follow(std::int64_t own, Nanoseconds now) {
  // Still settling: data that stands higher than the first is on time.
  if (!settled_) {
    place_ = std::max(place_, leadAfterPush_);
    if (hasHighest_ && now >= stretchFrom_ + settings_.settleFor / 2) {
      laterHighest_ = hasLaterHighest_ ? std::max(laterHighest_, leadAfterPush_) : leadAfterPush_;
      hasLaterHighest_ = true;
    }
  }
  if (!hasHighest_) {
    // The first stretch begins with the first data.
    stretchFrom_ = now;
    highest_ = own;
    hasHighest_ = true;
    return;
  }
  if (now < stretchFrom_ + settings_.settleFor) {
    highest_ = std::max(highest_, own);
    return;
  }
  // The first stretch ended unsettled: the place is where the data stood in
  // its later half. A graph that skipped a cycle right after the first data
  // (as one may as the capture joins it) leaves the data a cycle lower from
  // then on, and the place with it.
  if (!settled_ && hasLaterHighest_) place_ = std::min(place_, laterHighest_);
  // A stretch ended: the place moves as far as the highest lead of the
  // server's own data moved since the last one, when that is drift. A move
  // beyond the drift followed is a step of the server's timeline (a regroup
  // came within the stretch): not followed at all, or regroups that keep
  // coming would each move the place by as much as drift may.
  if (settled_ && hasLastHighest_) {
    const auto most = static_cast<std::int64_t>(framesIn(settings_.settleFor, settings_.rate) *
                                                settings_.followRate / 1000000u);
    const std::int64_t moved = highest_ - lastHighest_;
    if (moved >= -most && moved <= most) place_ += moved;
  }
  settled_ = true;
  lastHighest_ = highest_;
  hasLastHighest_ = true;
  stretchFrom_ = now;
  highest_ = own;
}

void CycleClock::newStream() {
  // Its data starts on a frame: a frame the old one left unfinished is
  // completed with silence, and nothing of the old one is left to drop.
  std::size_t partial = gathered_ % frameBytes_;
  if (partial != 0 && block_) gather(nullptr, frameBytes_ - partial, monotonicNow());
  skip_ = 0;
  quietRun_ = 0;
}

void CycleClock::markDataCurrent(Nanoseconds now) {
  if (!block_ || filling_ || now <= lastDataAt_) return;
  lastDataAt_ = now;
  filledSinceData_ = 0;
}

void CycleClock::gather(const unsigned char* data, std::size_t bytes, Nanoseconds now) {
  while (bytes > 0 && block_) {
    std::size_t take = std::min(bytes, cycleBytes_ - gathered_);
    unsigned char* at = slot(current_) + gathered_;
    if (data) {
      std::memcpy(at, data, take);
      data += take;
    } else {
      std::memset(at, 0, take);
    }
    gathered_ += take;
    bytes -= take;
    if (gathered_ == cycleBytes_) cycleComplete(now);
  }
}

void CycleClock::cycleComplete(Nanoseconds now) {
  gathered_ = 0;
  if (!holding_) {
    deliver(current_, now);
    return;
  }
  if (heldCount_ == settings_.maxHeldCycles) {
    // No room to wait longer for the verdict: the oldest goes out silent.
    std::memset(slot(heldFirst_) + heldFrom_, 0, cycleBytes_ - heldFrom_);
    heldFrom_ = 0;
    deliver(heldFirst_, now);
    heldFirst_ = (heldFirst_ + 1) % slots_;
    --heldCount_;
    if (!block_) return;
  }
  ++heldCount_;
  current_ = (heldFirst_ + heldCount_) % slots_;
}

void CycleClock::deliver(std::uint32_t index, Nanoseconds now) {
  if (!block_) return;
  AudioBufferList input{1, {{settings_.channels, static_cast<UInt32>(cycleBytes_), slot(index)}}};
  AudioBufferList output{0, {{0, 0, nullptr}}};
  AudioTimeStamp time{};
  time.mSampleTime = static_cast<Float64>(framesDelivered_);
  time.mHostTime = now;
  time.mRateScalar = 1.0;
  time.mFlags = kTimeStampFlags;
  framesDelivered_ += settings_.framesPerCycle;
  block_(&time, &input, &time, &output, &time);
}

Nanoseconds CycleClock::tick(Nanoseconds now) {
  if (!block_) return 0;
  const std::uint32_t rate = settings_.rate;
  if (!filling_) {
    if (now < lastDataAt_ || now - lastDataAt_ < settings_.stallAfter) {
      return lastDataAt_ + settings_.stallAfter;
    }
    filling_ = true;
  }
  // Counted from the last data, so ticks that run late lose nothing.
  std::uint64_t due = framesIn(now - lastDataAt_, rate);
  if (due > filledSinceData_) {
    // A partial frame the server left is completed first (not a frame of
    // its own in the count); should the same stream resume, the rest of
    // that frame is dropped, so that its next frame starts a frame here.
    std::size_t partial = gathered_ % frameBytes_;
    if (partial != 0) {
      gather(nullptr, frameBytes_ - partial, now);
      skip_ = frameBytes_ - partial;
    }
    std::uint64_t owed = due - filledSinceData_;
    filledSinceData_ = due;
    framesFilled_ += owed;
    settled_ = true;
    gather(nullptr, owed * frameBytes_, now);
  }
  if (!block_) return 0;
  std::uint64_t toCycleEnd = (cycleBytes_ - gathered_) / frameBytes_;
  return lastDataAt_ + durationOf(filledSinceData_ + toCycleEnd, rate);
}

Nanoseconds CycleClock::beginOutage(Nanoseconds now) {
  if (!block_) return 0;
  filling_ = true;
  return tick(now);
}

void CycleClock::hold() {
  if (holding_) return;
  // What was gathered before is trusted: only what follows is held.
  heldFirst_ = current_;
  heldFrom_ = gathered_;
  holding_ = true;
}

void CycleClock::releaseHeld() {
  holding_ = false;
  heldFrom_ = 0;
  Nanoseconds now = monotonicNow();
  while (heldCount_ > 0 && block_) {
    deliver(heldFirst_, now);
    heldFirst_ = (heldFirst_ + 1) % slots_;
    --heldCount_;
  }
  heldCount_ = 0;
}

void CycleClock::silenceHeld() {
  if (!holding_) return;
  std::size_t from = heldFrom_;
  for (std::uint32_t i = 0; i < heldCount_; ++i) {
    std::memset(slot(heldFirst_ + i) + from, 0, cycleBytes_ - from);
    from = 0;
  }
  if (gathered_ > from) std::memset(slot(current_) + from, 0, gathered_ - from);
  releaseHeld();
}

}  // namespace coreaudio::cycles
