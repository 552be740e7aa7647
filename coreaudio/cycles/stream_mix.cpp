// The mix of record streams on one monotonic timeline (see stream_mix.h).
#include "coreaudio/cycles/stream_mix.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace coreaudio::cycles {

namespace {

// Timestamp flags: sample time, host time and rate scalar are valid.
constexpr UInt32 kTimeStampFlags = 0x1 | 0x2 | 0x4;

// Following a device's clock: the level (see render()) is smoothed over
// about 0.2 s; an error within two cycles of the target leaves the ratio
// alone (the rhythm of fragments, a server that changes its latency when a
// player comes, a loaded machine's jitter: none of them is drift); past that,
// a proportional and an integral term set the adjustment. A device 2% slow
// takes the level some 65 ms below target at most (the target is five
// cycles), and the integral then holds its 2%.
constexpr double kSmoothing = 0.1;  // per cycle
constexpr double kDeadbandCycles = 2.0;
constexpr double kProportional = 1.0;  // adjustment per second of error
constexpr double kIntegral = 0.3;      // adjustment per second of error, per second
// For this long after an input starts playing, data above the target is not
// followed but dropped: what came late, all at once or over a while.
constexpr Nanoseconds kSettleFor = 1 * kNanosecondsPerSecond;
// For this long after it starts playing, an input above target (see render())
// is a server still catching up: short enough that no device's drift takes it
// there.
constexpr Nanoseconds kCatchUpFor = 300 * kNanosecondsPerMillisecond;
// The ratio is num/den with den the mix's rate and num the input's, adjusted:
// steps of 1/rate (about 23 ppm at 44.1 kHz), inaudible. (speexdsp's
// interpolating filter fails on larger denominators.)
// Speech and music to be transcribed and listened to, at low cost.
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_VOIP;

std::uint32_t numeratorFor(std::uint32_t rate, double adjust) {
  return static_cast<std::uint32_t>(std::llround(rate * (1.0 + adjust)));
}

}  // namespace

class StreamMix::Input {
 public:
  std::uint32_t rate = 0;
  std::size_t cycle = 0;   // frames of one cycle's time
  std::size_t target = 0;  // frames: the mix's latency at this input's rate
  std::size_t maxTarget = 0;
  std::size_t excess = 0;    // frames above target that are dropped
  std::size_t capacity = 0;  // frames
  std::vector<float> fifo;
  std::size_t head = 0;  // the oldest frame
  std::size_t level = 0;
  // Silence ahead of the oldest frame, in its place: frames a burst past the
  // room pushed out while the cycles that were to play them were still owed.
  std::size_t silence = 0;
  unsigned char partial[sizeof(float) * 64] = {};  // a frame begun by the last push
  std::size_t partialBytes = 0;
  SpeexResamplerState_* resampler = nullptr;
  bool playing = false;
  bool finished = false;  // no more pushes: it plays out what it holds
  double filtered = 0;    // frames
  double integral = 0;
  std::uint32_t numerator = 0;  // the resampler's ratio is numerator / the mix's rate
  Nanoseconds lastPushAt = 0;
  Nanoseconds settledAt = 0;        // until then it has just (re)started
  Nanoseconds catchingUpUntil = 0;  // until then its server may still be catching up
  bool caughtUp = false;            // and it did: more of that is dropped closer to target
  // It played and ran dry since its last push: when the sample it ran dry
  // at was due (0: it did not), and when the tick that found it so came if
  // that tick found three cycles due (0: it did not).
  Nanoseconds dryAt = 0;
  Nanoseconds dryInHeldUpTickAt = 0;
  // It ran dry waiting from then for `waited` frames: was what its device
  // made meanwhile handed over late (`received` of it so far), or did it
  // pause? 0: no such wait.
  Nanoseconds waitFrom = 0;
  std::uint64_t waited = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t shortCycles = 0;

  ~Input() {
    if (resampler) speex_resampler_destroy(resampler);
  }

  // What it holds, its silence included.
  std::size_t held() const { return silence + level; }

  // The oldest `frames`, its silence first.
  void drop(std::size_t frames) {
    const std::size_t quiet = std::min(frames, silence);
    silence -= quiet;
    dropped += quiet;
    discard(frames - quiet);
  }

  // The oldest `frames` of the FIFO.
  void discard(std::size_t frames) {
    frames = std::min(frames, level);
    head = (head + frames) % capacity;
    level -= frames;
    dropped += frames;
  }
};

StreamMix::StreamMix(const Settings& settings)
    : settings_(settings),
      frameBytes_(std::max<std::uint32_t>(settings.channels, 1) * sizeof(float)),
      latency_(static_cast<std::uint64_t>(settings.framesPerCycle) * settings.targetCycles),
      cycle_(static_cast<std::size_t>(settings.framesPerCycle) * settings.channels),
      scratch_(cycle_.size()) {}

StreamMix::~StreamMix() = default;

void StreamMix::start(IOBlock block, Nanoseconds now) {
  block_ = block;
  startedAt_ = now;
  framesDelivered_ = 0;
  latency_ = static_cast<std::uint64_t>(settings_.framesPerCycle) * settings_.targetCycles;
  for (auto& input : inputs_) {
    restart(input.get());
    input->target = targetOf(*input);
  }
}

std::size_t StreamMix::targetOf(const Input& input) const {
  const std::uint64_t frames = (latency_ * input.rate + settings_.rate / 2) / settings_.rate;
  return std::min(static_cast<std::size_t>(frames), input.maxTarget);
}

void StreamMix::raiseLatency(const Input& by, std::uint64_t inputFrames) {
  // In the mix's frames, rounded up.
  std::uint64_t frames = (inputFrames * settings_.rate + by.rate - 1) / by.rate;
  const std::uint64_t most =
      static_cast<std::uint64_t>(settings_.framesPerCycle) * (settings_.targetCycles + 3);
  frames = std::min(frames, most);
  if (frames <= latency_) return;
  latency_ = frames;
  // Every input holds its sound back by the new time: one that plays starts
  // over, so it is silent for the difference once and then in step with the
  // others again.
  for (auto& input : inputs_) {
    input->target = targetOf(*input);
    input->playing = false;
  }
}

void StreamMix::stop() {
  block_ = nullptr;
}

StreamMix::Input* StreamMix::addInput(std::uint32_t rate) {
  if (rate == 0 || settings_.channels == 0 || frameBytes_ > sizeof(Input::partial)) return nullptr;
  auto input = std::make_unique<Input>();
  input->rate = rate;
  // One cycle's time in the input's frames, rounded up.
  const std::size_t cycle =
      (static_cast<std::uint64_t>(rate) * settings_.framesPerCycle + settings_.rate - 1) /
      settings_.rate;
  input->cycle = cycle;
  input->maxTarget = cycle * (settings_.targetCycles + 3);
  input->target = targetOf(*input);
  input->excess = cycle * settings_.excessCycles;
  // Room for the largest target, the excess, and a burst of two cycles on top.
  input->capacity = input->maxTarget + input->excess + 2 * cycle;
  input->fifo.assign(input->capacity * settings_.channels, 0.0F);
  if (zeros_.size() < cycle * settings_.channels) zeros_.assign(cycle * settings_.channels, 0.0F);
  int error = 0;
  input->resampler =
      speex_resampler_init(settings_.channels, rate, settings_.rate, kQuality, &error);
  if (!input->resampler || error != RESAMPLER_ERR_SUCCESS) return nullptr;
  // The resampler allocates when a ratio needs a longer filter than any
  // before: the largest one it will be given is set once here, so a later
  // adjustment never allocates.
  // It must have run once before its ratio changes.
  std::vector<float> silence(static_cast<std::size_t>(cycle) * settings_.channels, 0.0F);
  std::vector<float> out(cycle_.size() * 2, 0.0F);
  auto runOnce = [&] {
    auto inLength = static_cast<std::uint32_t>(cycle);
    auto outLength = static_cast<std::uint32_t>(out.size() / settings_.channels);
    speex_resampler_process_interleaved_float(input->resampler, silence.data(), &inLength,
                                              out.data(), &outLength);
  };
  runOnce();
  setRatio(*input, numeratorFor(rate, kMaxAdjust) + 1);
  runOnce();
  setRatio(*input, rate);
  speex_resampler_reset_mem(input->resampler);
  inputs_.push_back(std::move(input));
  return inputs_.back().get();
}

void StreamMix::removeInput(Input* input) {
  std::erase_if(inputs_, [input](const auto& owned) { return owned.get() == input; });
}

void StreamMix::restart(Input* input) {
  input->head = 0;
  input->level = 0;
  input->silence = 0;
  input->partialBytes = 0;
  input->playing = false;
  input->lastPushAt = 0;
  input->dryAt = 0;
  input->waitFrom = 0;
  input->finished = false;
}

void StreamMix::finish(Input* input) {
  input->finished = true;
}

bool StreamMix::drained(const Input* input) const {
  return input->finished && input->held() == 0;
}

void StreamMix::push(Input* input, const void* data, std::size_t bytes, Nanoseconds now) {
  if (!block_ || !input) return;
  const auto* from = static_cast<const unsigned char*>(data);
  // Its frames came right after a tick that found three cycles due: they
  // waited for the owner's loop, not for their server.
  const bool loopHeldUp =
      input->dryInHeldUpTickAt != 0 &&
      now - input->dryInHeldUpTickAt < durationOf(settings_.framesPerCycle, settings_.rate) / 4;
  if (input->dryAt != 0 && input->lastPushAt != 0 && !loopHeldUp) {
    // It played and ran dry before this push came. A wait longer than the
    // latency can be is a server that stalled: no latency covers that.
    const std::uint64_t waited = framesIn(now - input->lastPushAt, input->rate);
    if (waited <= input->maxTarget) {
      input->waitFrom = input->lastPushAt;
      // What it lacked: from the sample it ran dry at to now, on top of the
      // latency (more than the wait less the latency when its level stood
      // below target, a device that runs slow).
      const std::uint64_t lacked =
          now > input->dryAt ? framesIn(now - input->dryAt, input->rate) : 0;
      input->waited = std::max<std::uint64_t>(waited, targetOf(*input) + lacked);
      input->received = 0;
    }
  }
  input->dryInHeldUpTickAt = 0;
  input->dryAt = 0;
  if (input->waitFrom != 0) {
    // Its server handed over later than this latency allows (a loaded
    // machine, a device that hands over unevenly) if what comes now makes up
    // for the wait, all at once or over a while: what comes late is followed,
    // not cut, the mix's latency rises to cover that wait. A device that
    // paused made nothing meanwhile: no latency is raised, no other input
    // cut, for it.
    input->received += (input->partialBytes + bytes) / frameBytes_;
    const std::uint64_t since = framesIn(now - input->waitFrom, input->rate);
    if (input->received + 2 * input->cycle >= since) {
      input->waitFrom = 0;
      raiseLatency(*input, input->waited + input->cycle * 5 / 2);
    } else if (since > input->waited + input->maxTarget) {
      input->waitFrom = 0;
    }
  }
  input->lastPushAt = now;
  const std::size_t channels = settings_.channels;
  if (input->partialBytes > 0) {
    // The rest of the frame the last push began.
    std::size_t take = std::min(bytes, frameBytes_ - input->partialBytes);
    if (from) {
      std::memcpy(input->partial + input->partialBytes, from, take);
      from += take;
    } else {
      std::memset(input->partial + input->partialBytes, 0, take);
    }
    input->partialBytes += take;
    bytes -= take;
    if (input->partialBytes < frameBytes_) return;
    input->partialBytes = 0;
    if (input->level == input->capacity) input->discard(1);
    const std::size_t at = (input->head + input->level) % input->capacity;
    std::memcpy(&input->fifo[at * channels], input->partial, frameBytes_);
    ++input->level;
  }
  std::size_t frames = bytes / frameBytes_;
  // A device that hands over larger fragments needs a higher level not to
  // run dry between them. Its newest frame comes out the target's time
  // after it came in, so just before the next fragment the level is a
  // fragment less; and while the device drifts it may stand up to the
  // deadband below target. The mix's latency rises for every input.
  const std::size_t wanted = 2 * frames + input->cycle * 5 / 2;
  if (wanted > input->target && input->target < input->maxTarget) {
    raiseLatency(*input, wanted);
  }
  if (input->level + frames > input->capacity) {
    // A burst past all room. The newest target level is kept, and on top of
    // it what the cycles still owed take (a loop that was held up hands over
    // what its server sent meanwhile before it delivers them): after them
    // the input stands at its target, its pitch untouched.
    const std::uint64_t kept = input->target + owedAt(now) * input->rate / settings_.rate;
    const std::uint64_t total = input->held() + frames;
    std::size_t drop = total > kept ? static_cast<std::size_t>(total - kept) : 0;
    const std::size_t held = std::min(drop, input->held());
    input->drop(held);
    drop -= held;
    // What the room still cannot hold of that keeps its time as silence:
    // the oldest, so every frame kept plays when it would have.
    // (An input not playing starts at its target anyway.)
    if (input->level + frames - drop > input->capacity) {
      const std::size_t over = input->level + frames - drop - input->capacity;
      const std::size_t fromHeld = std::min(over, input->level);
      input->discard(fromHeld);
      if (input->playing) input->silence += over;
      drop += over - fromHeld;
    }
    const std::size_t skipped = std::min(drop, frames);
    input->dropped += skipped;
    frames -= skipped;
    if (from) from += skipped * frameBytes_;
    bytes -= skipped * frameBytes_;
  }
  for (std::size_t left = frames; left > 0;) {
    const std::size_t at = (input->head + input->level) % input->capacity;
    const std::size_t piece = std::min(left, input->capacity - at);
    float* into = &input->fifo[at * channels];
    if (from) {
      std::memcpy(into, from, piece * frameBytes_);
      from += piece * frameBytes_;
    } else {
      std::memset(into, 0, piece * frameBytes_);
    }
    input->level += piece;
    left -= piece;
  }
  // Far more than its target (a server that resumed and hands over what it
  // missed, a loop that ran late): that time was already delivered, and
  // following it with the rate would shift the pitch for seconds. The newest
  // target level is kept.
  // Just after it (re)starts, two cycles above target already count as far:
  // a server that catches up what it missed may do so over a while rather
  // than at once, and that is no clock to follow.
  // The level is taken as the next cycle will take it (see estimate()): a
  // loop that ran late has pushed what came meanwhile before it delivers
  // the cycles it owes, and that is not far more.
  const std::size_t far =
      !input->playing || now < input->settledAt ? 2 * input->cycle : input->excess;
  const double above = estimate(*input, now) - static_cast<double>(input->target);
  if (above > static_cast<double>(far)) {
    input->drop(std::min(static_cast<std::size_t>(std::llround(above)), input->held()));
    if (now < input->catchingUpUntil) input->caughtUp = true;
  }
  const std::size_t rest = bytes - frames * frameBytes_;
  if (rest > 0) {
    if (from) {
      std::memcpy(input->partial, from, rest);
    } else {
      std::memset(input->partial, 0, rest);
    }
    input->partialBytes = rest;
  }
}

double StreamMix::estimate(const Input& input, Nanoseconds lastPushAt) const {
  // What the level would be, had the device handed its frames over as it
  // made them rather than a fragment at a time: the time from the last push
  // to when the next cycle is due counts as frames on their way (up to two
  // cycles), so where in the fragment rhythm the cycle falls does not move
  // the estimate. A loop that ran late and delivers cycles it owes has had
  // the frames of that delay pushed meanwhile: they count against it, not
  // yet being that cycle's.
  if (lastPushAt == 0) return static_cast<double>(input.held());
  const Nanoseconds due =
      startedAt_ + durationOf(framesDelivered_ + settings_.framesPerCycle, settings_.rate);
  const double since =
      (static_cast<double>(due) - static_cast<double>(lastPushAt)) / kNanosecondsPerSecond;
  return static_cast<double>(input.held()) +
         std::min(since * input.rate, 2.0 * static_cast<double>(input.cycle));
}

void StreamMix::render(Input& input, float* into, Nanoseconds now, bool loopHeldUp) {
  const std::size_t channels = settings_.channels;
  const std::uint32_t frames = settings_.framesPerCycle;
  const double rate = input.rate;
  double estimate = StreamMix::estimate(input, input.lastPushAt);
  const double onTheWay = estimate - static_cast<double>(input.held());
  // Silence that leads this input's share of the cycle when it starts to
  // play, in the mix's frames, and the same time in the input's.
  std::uint32_t lead = 0;
  double leadFrames = 0;
  if (!input.playing) {
    // Priming: nothing yet, unless nothing more is coming. It starts in the
    // cycle that its frames, with those on their way, bring within a cycle
    // of the target, led by silence for the rest: from then on its newest
    // frame comes out the target's time after it came in, as every other
    // input's does, whatever the phase of its fragments. So a sound the
    // server moves from one output to another leaves no hole and is not
    // heard twice.
    const double target = static_cast<double>(input.target);
    const double missing = target - estimate;
    const bool last = input.finished && input.held() > 0;
    if (!last && missing >= static_cast<double>(input.cycle)) return;
    if (!last && missing > 0) {
      lead = static_cast<std::uint32_t>(std::min(std::llround(missing * settings_.rate / rate),
                                                 static_cast<long long>(frames) - 1));
      leadFrames = static_cast<double>(lead) * rate / settings_.rate;
      // What the rest of the cycle takes (a fragment of more than two
      // cycles may not have come yet: then it waits for it).
      const auto needed = static_cast<std::size_t>(
          static_cast<double>(frames) * rate / settings_.rate - leadFrames + 1.0);
      if (input.held() < needed) return;
    }
    input.playing = true;
    // A fragment that took it past the target (one that came late, a server
    // that caught up what it missed): the oldest of it is dropped, so it
    // starts at the target like every other input. Its time has passed.
    if (!last && missing < 0) {
      input.drop(std::min(static_cast<std::size_t>(std::llround(-missing)), input.held()));
      estimate = static_cast<double>(input.held()) + onTheWay;
    }
    input.filtered = estimate + leadFrames;
    input.integral = 0;
    input.settledAt = now + kSettleFor;
    input.catchingUpUntil = now + kCatchUpFor;
    input.caughtUp = false;
    setRatio(input, input.rate);
    speex_resampler_reset_mem(input.resampler);
  }
  if (!input.finished && now < input.catchingUpUntil) {
    // A server that caught up what it missed may go on doing so after this
    // input (re)started: more than half a cycle above target is that, and
    // its time has passed. The oldest of it is dropped, so the input stays
    // in step with the others.
    const double ahead = estimate - static_cast<double>(input.target);
    // Once it did, what follows of it is dropped from an eighth of a cycle:
    // its last pieces would otherwise leave up to half a cycle too much.
    if (ahead > static_cast<double>(input.cycle) / (input.caughtUp ? 8 : 2)) {
      input.caughtUp = true;
      const std::size_t drop =
          std::min(static_cast<std::size_t>(std::llround(ahead)), input.held());
      input.drop(drop);
      estimate -= static_cast<double>(drop);
      input.filtered = estimate;
    }
  }
  // The cycles a loop that was held up owes say nothing of the device's
  // clock: what its server sent meanwhile may not all be pushed yet (the
  // level looks low), and a ratio learnt from that would stay, its error
  // back inside the deadband once it is. The ratio is left as it was.
  if (!loopHeldUp) follow(input, estimate);

  std::fill_n(scratch_.begin(), static_cast<std::size_t>(lead) * channels, 0.0F);
  std::uint32_t done = lead;
  while (done < frames && input.held() > 0) {
    // Its silence first, through the filter as any frames are.
    const bool quiet = input.silence > 0;
    std::uint32_t inLength =
        static_cast<std::uint32_t>(quiet ? std::min(input.silence, zeros_.size() / channels)
                                         : std::min(input.level, input.capacity - input.head));
    std::uint32_t outLength = frames - done;
    speex_resampler_process_interleaved_float(
        input.resampler, quiet ? zeros_.data() : &input.fifo[input.head * channels], &inLength,
        &scratch_[done * channels], &outLength);
    if (quiet) {
      input.silence -= inLength;
    } else {
      input.head = (input.head + inLength) % input.capacity;
      input.level -= inLength;
    }
    done += outLength;
    if (inLength == 0 && outLength == 0) break;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(done) * channels; ++i)
    into[i] += scratch_[i];
  if (done < frames) {
    // Ran dry: the rest of the cycle has nothing of it; it waits for its
    // level again.
    ++input.shortCycles;
    input.playing = false;
    // Noted for push(), which tells a server that handed over late from the
    // rest. Not in its first second after it (re)started: a server that
    // resumed and hands over what it queued is still settling, no rhythm
    // the latency should follow. In a tick with three cycles due (the
    // owner's loop held up) what it lacks may wait to be read right after.
    const bool noted = !input.finished && now >= input.settledAt;
    input.dryAt = noted ? startedAt_ + durationOf(framesDelivered_ + done, settings_.rate) : 0;
    input.dryInHeldUpTickAt = noted && loopHeldUp ? now : 0;
    return;
  }
}

void StreamMix::follow(Input& input, double estimate) {
  input.filtered += kSmoothing * (estimate - input.filtered);
  const double rate = input.rate;
  double error = (input.filtered - static_cast<double>(input.target)) / rate;
  const double cycleSeconds = static_cast<double>(settings_.framesPerCycle) / settings_.rate;
  const double deadband = kDeadbandCycles * cycleSeconds;
  error = error > deadband ? error - deadband : error < -deadband ? error + deadband : 0.0;
  input.integral =
      std::clamp(input.integral + kIntegral * error * cycleSeconds, -kMaxAdjust, kMaxAdjust);
  const double adjust = std::clamp(kProportional * error + input.integral, -kMaxAdjust, kMaxAdjust);
  const std::uint32_t numerator = numeratorFor(input.rate, adjust);
  if (numerator != input.numerator) setRatio(input, numerator);
}

std::uint64_t StreamMix::owedAt(Nanoseconds now) const {
  const std::uint64_t due = now > startedAt_ ? framesIn(now - startedAt_, settings_.rate) : 0;
  return due > framesDelivered_ ? due - framesDelivered_ : 0;
}

bool StreamMix::heldUp(Nanoseconds now) const {
  return block_ != nullptr && owedAt(now) >= 3ULL * settings_.framesPerCycle;
}

bool StreamMix::wouldRunDry(Nanoseconds now) const {
  if (!heldUp(now)) return false;
  const std::uint64_t needed = owedAt(now) + settings_.framesPerCycle;
  return std::any_of(inputs_.begin(), inputs_.end(), [&](const auto& input) {
    return input->playing && !input->finished &&
           static_cast<std::uint64_t>(input->held()) * settings_.rate < needed * input->rate;
  });
}

Nanoseconds StreamMix::tick(Nanoseconds now) {
  if (!block_) return 0;
  const std::uint32_t frames = settings_.framesPerCycle;
  const std::uint64_t due = now > startedAt_ ? framesIn(now - startedAt_, settings_.rate) : 0;
  // Three cycles due at once: the owner's loop was held up (its timer alone
  // ticks with two and a little due).
  const bool loopHeldUp = heldUp(now);
  while (block_ && framesDelivered_ + frames <= due) {
    std::fill(cycle_.begin(), cycle_.end(), 0.0F);
    for (auto& input : inputs_) render(*input, cycle_.data(), now, loopHeldUp);
    AudioBufferList in{
        1,
        {{settings_.channels, static_cast<UInt32>(cycle_.size() * sizeof(float)), cycle_.data()}}};
    AudioBufferList out{0, {{0, 0, nullptr}}};
    AudioTimeStamp time{};
    time.mSampleTime = static_cast<Float64>(framesDelivered_);
    time.mHostTime = now;
    time.mRateScalar = 1.0;
    time.mFlags = kTimeStampFlags;
    framesDelivered_ += frames;
    block_(&time, &in, &time, &out, &time);
  }
  if (!block_) return 0;
  return startedAt_ + durationOf(framesDelivered_ + frames, settings_.rate);
}

Nanoseconds StreamMix::lastPushAt(const Input* input) const {
  return input->lastPushAt;
}

double StreamMix::adjustment(const Input* input) const {
  return static_cast<double>(input->numerator) / input->rate - 1.0;
}

void StreamMix::setRatio(Input& input, std::uint32_t numerator) {
  input.numerator = numerator;
  speex_resampler_set_rate_frac(input.resampler, numerator, settings_.rate, input.rate,
                                settings_.rate);
}

std::uint64_t StreamMix::framesDropped(const Input* input) const {
  return input->dropped;
}

std::uint64_t StreamMix::shortCycles(const Input* input) const {
  return input->shortCycles;
}

}  // namespace coreaudio::cycles
