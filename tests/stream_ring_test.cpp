// The stream ring on its own: what the consumer is handed after each way the
// producer can outrun it. Frames here are one 4-byte sample, counted 1, 2, 3
// and so on; silence is 0.
#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include "capture/stream_ring.h"

namespace {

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
                    // Silence never outgrows the ring, however long the reader stalled.
                    Case{"silence_bounded_by_the_ring",
                         4,
                         {Push{4}, Push{10}, Push{3}, Pull{9}, Push{1}},
                         {1, 2, 3, 4, 0, 0, 0, 0, 18}},
                    // While the overflow is open, a call that does not fit whole is
                    // dropped whole, so the dropped frames stay one run.
                    Case{"open_overflow_drops_whole_calls",
                         6,
                         {Push{6}, Push{1}, Pull{2}, Push{3}, Pull{9}, Push{1}},
                         {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 11}},
                    Case{"two_overflows_before_the_first_is_reached",
                         4,
                         {Push{4}, Push{1}, Pull{2}, Push{2}, Push{1}, Pull{1}, Push{1}, Pull{9},
                          Push{1}},
                         {1, 2, 3, 4, 0, 6, 7, 0, 9, 10}},
                    Case{"overflow_open_at_the_end_is_closed_as_silence",
                         4,
                         {Push{4}, Push{2}, CloseOverflow{}},
                         {1, 2, 3, 4, 0, 0}},
                    Case{"no_ring_drops_everything", 0, {Push{3}, CloseOverflow{}}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
