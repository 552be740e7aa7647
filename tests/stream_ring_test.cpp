// The stream ring on its own: what the consumer is handed after each way the
// producer can outrun it. Frames here are one 4-byte sample, counted 1, 2, 3
// and so on; silence is 0.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include "capture/stream_ring.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Samples = std::vector<float>;

// One step of a script: the producer appends frames (as much as fits), or
// the consumer takes at most `frames` frames.
struct Push {
  std::size_t frames;
};
struct Pull {
  std::size_t frames;
};
struct CloseOverflow {};
using Step = std::variant<Push, Pull, CloseOverflow>;

struct Case {
  const char* name;
  std::size_t capacity;  // in frames
  std::vector<Step> steps;
  Samples handedOn;  // everything the consumer was handed, in order
};

class StreamRingCases : public testing::TestWithParam<Case> {};

TEST_P(StreamRingCases, HandsOnFramesAndSilenceInOrder) {
  capture::StreamRing ring;
  ring.allocate(GetParam().capacity * sizeof(float), sizeof(float));
  float next = 1;
  Samples handedOn;
  const auto take = [&](std::size_t frames) {
    for (std::size_t left = frames * sizeof(float); left > 0;) {
      // Silence comes in smaller pieces than data: both limits are honoured.
      const auto chunk = ring.peek(left, std::min<std::size_t>(left, 2 * sizeof(float)));
      if (chunk.bytes == 0) return;
      Samples piece(chunk.bytes / sizeof(float), 0.0F);
      if (chunk.data != nullptr) std::memcpy(piece.data(), chunk.data, chunk.bytes);
      handedOn.insert(handedOn.end(), piece.begin(), piece.end());
      ring.release(chunk);
      left -= chunk.bytes;
    }
  };
  for (const Step& step : GetParam().steps) {
    if (const auto* push = std::get_if<Push>(&step)) {
      Samples frames(push->frames);
      for (float& frame : frames) frame = next++;
      const std::size_t bytes = frames.size() * sizeof(float);
      const auto space = ring.reserve(bytes, sizeof(float));
      const auto* source = reinterpret_cast<const unsigned char*>(frames.data());
      if (space.firstBytes > 0) std::memcpy(space.first, source, space.firstBytes);
      if (space.secondBytes > 0) {
        std::memcpy(space.second, source + space.firstBytes, space.secondBytes);
      }
      ring.commit(space, bytes);
    } else if (const auto* pull = std::get_if<Pull>(&step)) {
      take(pull->frames);
    } else {
      ring.closeOverflow();
    }
  }
  take(1 << 20);
  EXPECT_EQ(handedOn, GetParam().handedOn);
}

// The ring full, then overflow after overflow still ahead of the reader (a
// frame dropped, one read, the next one stored behind its silence), more than
// the ring keeps slots for; and one more overflow open when the producer stops.
Case overflowClosedBehindManyGaps() {
  constexpr std::size_t kCapacity = 24;
  constexpr std::size_t kOverflows = 20;
  Case c{"overflow_closed_behind_many_gaps", kCapacity, {Push{kCapacity}}, {}};
  for (std::size_t frame = 1; frame <= kCapacity; ++frame) c.handedOn.push_back(float(frame));
  for (std::size_t i = 0; i < kOverflows; ++i) {
    c.steps.insert(c.steps.end(), {Push{1}, Pull{1}, Push{1}});
  }
  c.steps.insert(c.steps.end(), {Push{1}, CloseOverflow{}});
  // The ring notes 16 overflows at a time: those are one silent frame each,
  // before the frame stored after it.
  constexpr std::size_t kNoted = 16;
  for (std::size_t i = 0; i < kNoted; ++i)
    c.handedOn.insert(c.handedOn.end(), {0, float(26 + 2 * i)});
  // The later ones, with the frames that could not be stored behind them and
  // the one open at the end, are a single stretch of silence.
  c.handedOn.insert(c.handedOn.end(), 2 * (kOverflows - kNoted) + 1, 0.0F);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRingCases,
    testing::Values(Case{"wraps_around",
                         4,
                         {Push{3}, Pull{2}, Push{3}, Pull{9}, Push{4}},
                         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                    Case{"part_fits_rest_is_silence_once_room_returns",
                         4,
                         {Push{3}, Push{3}, Pull{9}, Push{2}},
                         {1, 2, 3, 4, 0, 0, 7, 8}},
                    // Silence is as long as what was dropped, however much longer
                    // than the ring the reader stalled.
                    Case{"silence_as_long_as_the_drop_beyond_the_ring",
                         4,
                         {Push{4}, Push{10}, Push{3}, Pull{30}, Push{1}},
                         {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18}},
                    // While the overflow is open, a call that does not fit whole is
                    // dropped whole, so the dropped frames stay one run.
                    Case{"open_overflow_drops_whole_calls",
                         6,
                         {Push{6}, Push{1}, Pull{2}, Push{3}, Pull{9}, Push{1}},
                         {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 11}},
                    // A call bigger than the whole ring never fits whole: once the reader has
                    // emptied the ring, it fills the ring and the rest is the next overflow.
                    Case{"calls_bigger_than_the_ring_keep_the_stream_going",
                         4,
                         {Push{6}, Pull{9}, Push{6}, Pull{9}, Push{6}, Pull{9}, CloseOverflow{}},
                         {1, 2, 3, 4, 0, 0, 7, 8, 9, 10, 0, 0, 13, 14, 15, 16, 0, 0}},
                    Case{"two_overflows_before_the_first_is_reached",
                         4,
                         {Push{4}, Push{1}, Pull{2}, Push{2}, Push{1}, Pull{1}, Push{1}, Pull{9},
                          Push{1}},
                         {1, 2, 3, 4, 0, 6, 7, 0, 9, 10}},
                    Case{"overflow_open_at_the_end_is_closed_as_silence",
                         4,
                         {Push{4}, Push{2}, CloseOverflow{}},
                         {1, 2, 3, 4, 0, 0}},
                    overflowClosedBehindManyGaps(),
                    Case{"no_ring_drops_everything", 0, {Push{3}, CloseOverflow{}}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// The producer and the consumer on their own threads, as ioBlock and the
// writer run them: frames are 64-bit counters, and the consumer stops now and
// then until the producer has had to drop frames. Every overflow must come
// out as exactly its silence (all of it, also beyond the ring's size) in its
// place, and the ring must take frames again once it is empty, however many
// overflows there were.
using Frame = std::uint64_t;

TEST(StreamRingThreads, EveryOverflowIsItsSilenceInPlaceAndTheRingKeepsTakingFrames) {
  constexpr std::size_t kCapacityFrames = 64;
  constexpr std::size_t kCallFrames = 3;
  constexpr int kPauses = 20000;
  constexpr auto kPausesFor = 30s;
  capture::StreamRing ring;
  ring.allocate(kCapacityFrames * sizeof(Frame), sizeof(Frame));

  std::atomic<bool> stop{false};
  // The producer drops frames only while the consumer waits for it to: a
  // silence is as long as all that was dropped, so a producer that dropped
  // at full speed while the consumer hands on the last silence would make
  // every silence longer than the one before.
  std::atomic<bool> dropping{false};
  std::thread producer([&] {
    Frame next = 1;
    while (!stop.load(std::memory_order_relaxed)) {
      Frame frames[kCallFrames];
      for (std::size_t i = 0; i < kCallFrames; ++i) frames[i] = next + i;
      const auto space = ring.reserve(sizeof frames, sizeof(Frame));
      if (space.bytes() < sizeof frames && !dropping.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
        continue;
      }
      next += kCallFrames;
      const auto* source = reinterpret_cast<const unsigned char*>(frames);
      if (space.firstBytes > 0) std::memcpy(space.first, source, space.firstBytes);
      if (space.secondBytes > 0) {
        std::memcpy(space.second, source + space.firstBytes, space.secondBytes);
      }
      ring.commit(space, sizeof frames);
    }
    ring.closeOverflow();
  });

  // The consumer checks each frame against the one it expects.
  std::uint64_t expected = 1;
  std::uint64_t silentRun = 0;
  std::uint64_t position = 0;
  std::string fault;
  const auto check = [&](Frame frame) {
    if (frame == 0) {
      ++silentRun;
      return;
    }
    const std::uint64_t skipped = frame >= expected ? frame - expected : UINT64_MAX;
    if (skipped == UINT64_MAX || silentRun != skipped) {
      fault = "stream frame " + std::to_string(position) + " holds frame " + std::to_string(frame) +
              " after " + std::to_string(silentRun) + " silent frames; expected frame " +
              std::to_string(expected);
    }
    expected = frame + 1;
    silentRun = 0;
  };
  // Takes what the ring holds now; false once a fault was seen.
  const auto takeAll = [&] {
    for (;;) {
      const auto chunk = ring.peek(16 * sizeof(Frame), 5 * sizeof(Frame));
      if (chunk.bytes == 0) break;
      for (std::size_t at = 0; at < chunk.bytes; at += sizeof(Frame), ++position) {
        Frame frame = 0;
        if (chunk.data != nullptr) std::memcpy(&frame, chunk.data + at, sizeof frame);
        check(frame);
      }
      ring.release(chunk);
      if (!fault.empty()) return false;
    }
    return true;
  };

  // Both sides spin, so that the producer's publications and the consumer's
  // reads meet as often as they can; each wait is bounded all the same.
  const auto spinUntil = [](const auto& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // On a loaded machine the two spinning threads meet seldom: the pauses stop
  // at kPauses or after kPausesFor, whichever comes first.
  const auto pausesEnd = std::chrono::steady_clock::now() + kPausesFor;
  for (int pause = 0;
       pause < kPauses && fault.empty() && std::chrono::steady_clock::now() < pausesEnd; ++pause) {
    // Reads for a while, then stops until the producer drops frames.
    const std::uint64_t until = position + 4 * kCapacityFrames;
    ASSERT_TRUE(spinUntil([&] { return !takeAll() || position >= until; }))
        << "the ring hands on nothing more after " << pause << " pauses, at stream frame "
        << position << " (" << ring.droppedBytes() << " bytes dropped)";
    const std::uint64_t dropped = ring.droppedBytes();
    dropping = true;
    ASSERT_TRUE(spinUntil([&] { return ring.droppedBytes() > dropped; }));
    dropping = false;
  }
  stop = true;
  producer.join();
  ASSERT_EQ(fault, "");
  takeAll();
  ASSERT_EQ(fault, "");
  // Empty: the next call fits whole.
  const auto space = ring.reserve(sizeof(Frame), sizeof(Frame));
  EXPECT_EQ(space.bytes(), sizeof(Frame)) << "the empty ring refuses every frame";
}

}  // namespace
