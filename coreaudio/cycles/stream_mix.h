// One timeline out of several record streams, each on its own clock.
//
// The timeline is the monotonic clock: tick() delivers, at the announced
// rate, every whole cycle that is due since start(), whatever the inputs do,
// so the stream's length is capture time by construction. Each input (a
// record stream of the server, on its own device clock and at its own rate)
// keeps a small FIFO; a speexdsp resampler turns it into the announced rate,
// and its ratio is nudged from the FIFO's level, so a device that runs a
// little fast or slow is followed by a small rate adjustment (at most
// kMaxAdjust), never by silence put in or frames dropped. The cycle is the sum
// of the inputs, never clipped (float carries it).
//
// An input:
//   - waits (priming) until it holds its target level, then plays: its audio
//     comes out that much later than it came in. That time is the mix's
//     latency, the same for every input (so a sound the server moves from
//     one output to another is neither cut nor heard twice); it rises for
//     all when one device hands over larger fragments, or when one ran dry
//     waiting for what its server then handed over late (a loaded machine),
//     and an input that played then starts over, silent once for the
//     difference;
//   - that has nothing when its turn comes contributes nothing for what it
//     lacks (no silence is counted against it) and primes again, so a stream
//     whose device paused picks up where it left off;
//   - whose stream ended (finish()) plays out what it holds, however
//     little, and is then drained: its owner removes it;
//   - that holds far more than its target (a server that resumed and handed
//     over what it missed) keeps its newest target level and drops the rest:
//     that time was already delivered. So does one that starts above its
//     target, or goes above it in its first moments: a server that catches
//     up over a while. A loop that was held up, and hands over what its
//     server sent meanwhile before it delivers the cycles it owes, keeps
//     what those cycles take as well; what the room cannot hold of it plays
//     as silence in its place, so the rest plays when it would have and the
//     level is back at its target after them.
//
// Threads: one owner thread (a backend's loop thread, or its loop's lock)
// calls everything. addInput() and removeInput() allocate and free: call them
// when a stream comes or goes, never per chunk. push() and tick() neither
// allocate nor lock nor make a system call that can wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "coreaudio/coreaudio.h"
#include "coreaudio/cycles/cycle_clock.h"

struct SpeexResamplerState_;

namespace coreaudio::cycles {

class StreamMix {
 public:
  // The largest rate adjustment, either way: a device 4% off is followed.
  static constexpr double kMaxAdjust = 0.04;

  struct Settings {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t framesPerCycle = 1024;
    // The mix's latency, in cycles: at least this, and up to three cycles
    // more once a device hands over larger fragments.
    std::uint32_t targetCycles = 5;
    // Above target by this many cycles after a push, the excess is dropped.
    std::uint32_t excessCycles = 3;
  };

  // A record stream on its own clock, interleaved float frames of the mix's
  // channel count at `rate`.
  class Input;

  explicit StreamMix(const Settings& settings);
  ~StreamMix();
  StreamMix(const StreamMix&) = delete;
  StreamMix& operator=(const StreamMix&) = delete;

  // A new timeline begins at `now`: sample time 0. Inputs are kept, emptied.
  void start(IOBlock block, Nanoseconds now);
  // No call of the block after this.
  void stop();
  bool running() const { return block_ != nullptr; }

  // A new input at `rate` (null if speexdsp cannot make its resampler). The
  // mix owns it until removeInput().
  Input* addInput(std::uint32_t rate);
  void removeInput(Input* input);
  std::size_t inputCount() const { return inputs_.size(); }

  // `bytes` of the input's frames, received at `now`. A partial frame is
  // carried to the next push; a null `data` is a hole of that length
  // (silence in its place).
  void push(Input* input, const void* data, std::size_t bytes, Nanoseconds now);
  // The input's stream begins again (a new stream of the same source): what
  // it held is dropped, it primes again.
  void restart(Input* input);
  // Its stream has ended for good (an application's stream that ends with
  // it): what it holds still plays out, also less than its target level (a
  // sound shorter than that), and then it is drained().
  void finish(Input* input);
  bool drained(const Input* input) const;

  // Delivers every cycle due by `now`. Returns when the next one is due, 0
  // when not running.
  Nanoseconds tick(Nanoseconds now);
  // Three cycles or more are due at `now`: the owner's loop was held up (its
  // timer alone ticks with two and a little due).
  bool heldUp(Nanoseconds now) const;
  // Held up, and an input that plays holds less than the cycles due (and
  // one more) take: its server's frames of that time may still wait to be
  // pushed.
  bool wouldRunDry(Nanoseconds now) const;

  const Settings& settings() const { return settings_; }
  std::uint64_t framesDelivered() const { return framesDelivered_; }
  // When `input` last pushed data (0: never since start).
  Nanoseconds lastPushAt(const Input* input) const;
  // Its rate adjustment now (+0.01: it consumes 1% faster than nominal), and
  // frames it dropped since start (excess after a burst).
  double adjustment(const Input* input) const;
  std::uint64_t framesDropped(const Input* input) const;
  // Cycles in which it played and ran short (a hole in its audio).
  std::uint64_t shortCycles(const Input* input) const;

 private:
  // `loopHeldUp`: this tick found three cycles due.
  void render(Input& input, float* into, Nanoseconds now, bool loopHeldUp);
  std::size_t targetOf(const Input& input) const;
  // The frames `input` holds for the next cycle, its last push at
  // `lastPushAt`.
  double estimate(const Input& input, Nanoseconds lastPushAt) const;
  // To `inputFrames` at `by`'s rate, for every input.
  void raiseLatency(const Input& by, std::uint64_t inputFrames);
  void setRatio(Input& input, std::uint32_t numerator);
  // Frames due by `now` and not yet delivered, at the mix's rate.
  std::uint64_t owedAt(Nanoseconds now) const;
  // The ratio that follows the device's clock, from the level `estimate`.
  void follow(Input& input, double estimate);

  Settings settings_;
  std::size_t frameBytes_;
  IOBlock block_ = nullptr;
  Nanoseconds startedAt_ = 0;
  std::uint64_t framesDelivered_ = 0;
  // How long every input holds its sound back, in the mix's frames: the
  // target level at its own rate.
  std::uint64_t latency_ = 0;
  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<float> cycle_;    // the mix of one cycle
  std::vector<float> scratch_;  // one input's share of it
  std::vector<float> zeros_;    // an input's silence, a cycle at its rate
};

}  // namespace coreaudio::cycles
