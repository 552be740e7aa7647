// ioBlock on crafted buffer lists: what reaches the stream ring, byte for
// byte, also where the ring's end cuts a call in two. Channel buffers are
// heap blocks of their exact size, so the sanitizers catch any read past a
// buffer's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "capture/capture.h"
#include "coreaudio/fake/fake.h"

namespace {

using coreaudio::AudioBuffer;
using coreaudio::AudioBufferList;
using Samples = std::vector<float>;

struct Buffer {
  std::optional<Samples> samples;         // nullopt: a null data pointer
  std::optional<std::uint32_t> byteSize;  // defaults to the samples' size
  // The channels interleaved in it; by default the announced channels for a
  // list of one buffer in the interleaved format, else 1, as the HAL hands
  // them for the format.
  std::optional<std::uint32_t> channels = std::nullopt;
};

Buffer of(Samples s) {
  return {std::move(s), std::nullopt};
}
Buffer withChannels(Samples s, std::uint32_t channels) {
  return {std::move(s), std::nullopt, channels};
}
Buffer sized(Samples s, std::uint32_t bytes) {
  return {std::move(s), bytes};
}
Buffer nullData(std::uint32_t bytes) {
  return {std::nullopt, bytes};
}

// A buffer list with its own storage.
class List {
 public:
  explicit List(const std::vector<Buffer>& buffers)
      : storage_(sizeof(AudioBufferList) + sizeof(AudioBuffer) * buffers.size()) {
    auto* list = get();
    list->mNumberBuffers = static_cast<std::uint32_t>(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      const Buffer& b = buffers[i];
      void* data = nullptr;
      std::uint32_t bytes = b.byteSize.value_or(
          b.samples ? static_cast<std::uint32_t>(b.samples->size() * sizeof(float)) : 0);
      if (b.samples) {
        // Exactly the bytes the buffer claims, no slack to hide an over-read.
        blocks_.push_back(std::make_unique<unsigned char[]>(bytes == 0 ? 1 : bytes));
        const std::size_t copied = std::min<std::size_t>(bytes, b.samples->size() * sizeof(float));
        if (copied > 0) std::memcpy(blocks_.back().get(), b.samples->data(), copied);
        data = blocks_.back().get();
      }
      const std::uint32_t fallback = buffers.size() == 1 && capture::interleaved
                                         ? static_cast<std::uint32_t>(capture::channels)
                                         : 1;
      list->mBuffers[i] = AudioBuffer{b.channels.value_or(fallback), bytes, data};
    }
  }
  AudioBufferList* get() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }

 private:
  std::vector<unsigned char> storage_;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

// Sets the format and gives the ring room for `frames` frames of it.
void useFormat(bool interleaved, std::int64_t channels, std::size_t frames = 1 << 16) {
  capture::interleaved = interleaved;
  capture::channels = channels;
  const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels);
  capture::ring.allocate(frames * frameBytes, frameBytes);
}

class IoBlockTest : public testing::Test {
 protected:
  void call(const std::vector<Buffer>& buffers) {
    List list(buffers);
    capture::ioBlock(nullptr, list.get(), nullptr, nullptr, nullptr);
  }
  // Every byte the writer would hand on so far, as it would.
  std::string written() {
    std::string bytes;
    for (;;) {
      const auto chunk = capture::ring.peek(4096, 4096);
      if (chunk.bytes == 0) return bytes;
      if (chunk.data == nullptr) {
        bytes.append(chunk.bytes, '\0');
      } else {
        bytes.append(reinterpret_cast<const char*>(chunk.data), chunk.bytes);
      }
      capture::ring.release(chunk);
    }
  }
};

std::string bytesOf(const Samples& samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)};
}

struct Case {
  const char* name;
  bool interleaved;
  std::int64_t channels;
  std::vector<std::vector<Buffer>> calls;  // one buffer list per call
  std::string expected;
};

class IoBlockCases : public IoBlockTest, public testing::WithParamInterface<Case> {};

TEST_P(IoBlockCases, WritesExactly) {
  useFormat(GetParam().interleaved, GetParam().channels);
  for (const auto& buffers : GetParam().calls) call(buffers);
  EXPECT_EQ(written(), GetParam().expected);
}

const Samples a{1, 2, 3};
const Samples b{-1, -2, -3};
const Samples c{7, 8, 9};

std::string silence(std::size_t samples) {
  return std::string(samples * sizeof(float), '\0');
}

std::string raw(const char* bytes, std::size_t size) {
  return {bytes, size};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoBlockCases,
    testing::Values(
        // Pass-through.
        Case{"no_buffers", true, 2, {{}}, ""},
        Case{"interleaved_16_bytes", true, 2, {{of({1, 2, 3, 4})}}, bytesOf({1, 2, 3, 4})},
        // The layout is the buffer list's: two buffers of one channel are
        // interleaved whatever the flags say.
        Case{"interleaved_flag_with_two_mono_buffers_interleaves",
             true,
             2,
             {{of({1, 2}), of({5, 6})}},
             bytesOf({1, 5, 2, 6})},
        Case{"single_planar_mono_buffer_passes_through",
             false,
             1,
             {{of({1, 2, 3})}},
             bytesOf({1, 2, 3})},
        // A cycle without data keeps its time: silence of its whole frames.
        Case{"pass_through_null_data", true, 2, {{nullData(16)}}, std::string(16, '\0')},
        Case{"pass_through_null_data_partial_frame",
             true,
             2,
             {{nullData(20)}},
             std::string(16, '\0')},
        Case{"pass_through_null_data_no_bytes", true, 2, {{nullData(0)}}, ""},
        Case{"pass_through_empty", true, 2, {{of({})}}, ""},
        // Whole frames only: a trailing partial frame is dropped.
        Case{"pass_through_partial_sample", true, 1, {{sized({1, 2, 3}, 10)}}, bytesOf({1, 2})},
        Case{"pass_through_partial_frame", true, 2, {{of({1, 2, 3})}}, bytesOf({1, 2})},
        Case{"alignment_kept_across_calls",
             true,
             2,
             {{of({1, 2, 3})}, {of({4, 5})}},
             bytesOf({1, 2, 4, 5})},
        // Interleaving.
        Case{"two_channels", false, 2, {{of(a), of(b)}}, bytesOf({1, -1, 2, -2, 3, -3})},
        // A list the announced format does not describe is silence of buffer
        // 0's frames, in frames of the announced width.
        Case{"more_buffers_than_channels", false, 2, {{of(a), of(b), of(c)}}, silence(3 * 2)},
        Case{"more_channels_than_buffers", false, 4, {{of(a), of(b)}}, silence(3 * 4)},
        Case{"one_channel_short_of_the_buffers", false, 3, {{of(a), of(b)}}, silence(3 * 3)},
        Case{"single_mono_buffer_for_four_channels", false, 4, {{of(a)}}, silence(3 * 4)},
        Case{"single_planar_null_buffer_is_silence_of_its_length",
             false,
             2,
             {{nullData(8)}},
             bytesOf({0, 0, 0, 0})},
        Case{"nine_channels_from_two_buffers", false, 9, {{of({1}), of({-1})}}, silence(9)},
        // Narrow calls and full ones, one after the other, stay in step.
        Case{"narrow_then_full_calls_keep_the_frame",
             false,
             3,
             {{of({1}), of({-1})}, {of({2}), of({-2}), of({7})}, {of({3})}},
             bytesOf({0, 0, 0, 2, -2, 7, 0, 0, 0})},
        Case{"three_channels",
             false,
             3,
             {{of(a), of(b), of(c)}},
             bytesOf({1, -1, 7, 2, -2, 8, 3, -3, 9})},
        Case{"frames_from_buffer_0_size",
             false,
             2,
             {{sized({1, 2, 3}, 10), of(b)}},
             bytesOf({1, -1, 2, -2})},
        Case{"buffer_0_under_one_sample", false, 2, {{sized({1}, 3), of(b)}}, ""},
        Case{"null_channel_is_silence",
             false,
             2,
             {{of(a), nullData(12)}},
             bytesOf({1, 0, 2, 0, 3, 0})},
        // A later call must not replay an earlier call's samples.
        Case{"null_channel_is_silence_on_reuse",
             false,
             2,
             {{of(a), of(b)}, {of(c), nullData(12)}},
             bytesOf({1, -1, 2, -2, 3, -3, 7, 0, 8, 0, 9, 0})},
        Case{"null_buffer_0_keeps_frame_count",
             false,
             2,
             {{nullData(12), of(b)}},
             bytesOf({0, -1, 0, -2, 0, -3})},
        // A short channel buffer is read only as far as it goes.
        Case{"short_channel_buffer", false, 2, {{of(a), of({-1})}}, bytesOf({1, -1, 2, 0, 3, 0})},
        Case{"short_channel_odd_bytes",
             false,
             2,
             {{of(a), sized({-1, -2}, 7)}},
             bytesOf({1, -1, 2, 0, 3, 0})},
        Case{"consecutive_calls_concatenate",
             false,
             2,
             {{of(a), of(b)}, {of({4}), of({-4})}},
             bytesOf({1, -1, 2, -2, 3, -3, 4, -4})},
        Case{"samples_move_bit_for_bit",
             true,
             1,
             {{of({-0.0F, 1e-45F})}},
             raw("\x00\x00\x00\x80\x01\x00\x00\x00", 8)}),
    [](const auto& p) { return std::string(p.param.name); });

// Every width and frame count, the vector paths' edges included, against a
// plain frame-by-frame interleave.
TEST_F(IoBlockTest, EveryWidthMatchesPlainInterleaving) {
  for (const std::int64_t channels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) {
    for (const std::size_t frames : {1U, 3U, 4U, 5U, 8U, 13U, 480U}) {
      useFormat(false, channels);
      const auto buffers = static_cast<std::size_t>(channels);
      std::vector<Buffer> list;
      for (std::size_t index = 0; index < buffers; ++index) {
        Samples samples(frames);
        for (std::size_t j = 0; j < frames; ++j) samples[j] = static_cast<float>(index * 1000 + j);
        list.push_back(of(samples));
      }
      const auto width = static_cast<std::size_t>(channels);
      Samples expected;
      for (std::size_t j = 0; j < frames; ++j) {
        for (std::size_t ch = 0; ch < width; ++ch)
          expected.push_back(static_cast<float>(ch * 1000 + j));
      }
      call(list);
      EXPECT_EQ(written(), bytesOf(expected)) << channels << " channels, " << frames << " frames";
    }
  }
}

// A small ring whose end falls at every offset of a call: with fewer buffers
// than channels too, the vector paths and the channel-by-channel path all
// come out whole, in frames of the announced width.
TEST_F(IoBlockTest, CallsCutByTheRingsEndArriveWhole) {
  for (const std::int64_t channels : {1, 2, 3, 4, 6, 7, 9}) {
    for (std::size_t buffers = 1; buffers <= static_cast<std::size_t>(channels) + 1; ++buffers) {
      const auto width = static_cast<std::size_t>(channels);
      useFormat(false, channels, 13);
      Samples expected;
      std::string out;
      std::size_t first = 0;
      for (const std::size_t frames : {5U, 3U, 7U, 1U, 6U, 9U, 2U, 8U, 4U, 11U}) {
        std::vector<Buffer> list;
        for (std::size_t index = 0; index < buffers; ++index) {
          Samples samples(frames);
          for (std::size_t j = 0; j < frames; ++j) {
            samples[j] = static_cast<float>(index * 1000 + first + j);
          }
          // One call with a short buffer: past its end the channel is silence.
          if (index == 1 && frames == 7) samples.resize(frames - 2);
          // One call whose buffer 0 has no data, only its byte size.
          if (index == 0 && frames == 9) {
            list.push_back(nullData(static_cast<std::uint32_t>(frames * sizeof(float))));
            continue;
          }
          list.push_back(of(samples));
        }
        // Only one buffer per channel is interleaved; any other count is
        // silence of the call's frames.
        const bool planar = buffers == width;
        for (std::size_t j = 0; j < frames; ++j) {
          for (std::size_t ch = 0; ch < width; ++ch) {
            const bool cutShort = ch == 1 && frames == 7 && j >= frames - 2;
            const bool none = !planar || (ch == 0 && frames == 9);
            expected.push_back(cutShort || none ? 0.0F : static_cast<float>(ch * 1000 + first + j));
          }
        }
        first += frames;
        call(list);
        out += written();
      }
      EXPECT_EQ(out, bytesOf(expected)) << channels << " channels, " << buffers << " buffers";
      EXPECT_EQ(capture::ring.droppedBytes(), 0U);
    }
  }
}

// The same for the pass-through path, in whole frames of the format.
TEST_F(IoBlockTest, PassThroughCutByTheRingsEndArrivesWhole) {
  useFormat(true, 3, 5);
  Samples expected;
  std::string out;
  float next = 0;
  for (const std::size_t frames : {2U, 4U, 1U, 3U, 5U, 2U, 4U}) {
    Samples samples(frames * 3);
    for (float& sample : samples) sample = next++;
    // One call without data, only its byte size: silence of its frames.
    if (frames == 4 && next > 30) {
      expected.insert(expected.end(), samples.size(), 0.0F);
      call({nullData(static_cast<std::uint32_t>(samples.size() * sizeof(float)))});
      out += written();
      continue;
    }
    expected.insert(expected.end(), samples.begin(), samples.end());
    call({of(samples)});
    out += written();
  }
  EXPECT_EQ(out, bytesOf(expected));
}

// Each shape of buffer list against each layout flag: the list decides, per
// call. One buffer of the announced channels is taken as interleaved, one
// buffer per channel is interleaved here, and anything else is silence of its
// length and one request to read the format again per run of such calls.
TEST_F(IoBlockTest, LayoutComesFromEachBufferListNotTheFlags) {
  struct Shape {
    const char* name;
    std::vector<Buffer> buffers;
    std::string expected;
    bool recheck;
  };
  const std::vector<Shape> shapes = {
      {"one buffer of two channels",
       {withChannels({1, -1, 2, -2}, 2)},
       bytesOf({1, -1, 2, -2}),
       false},
      {"two buffers of one",
       {withChannels({1, 2}, 1), withChannels({-1, -2}, 1)},
       bytesOf({1, -1, 2, -2}),
       false},
      {"one buffer of one", {withChannels({1, 2}, 1)}, silence(2 * 2), true},
      {"one buffer of four", {withChannels({1, 2, 3, 4, 5, 6, 7, 8}, 4)}, silence(2 * 2), true},
      {"two buffers of two",
       {withChannels({1, 2, 3, 4}, 2), withChannels({5, 6, 7, 8}, 2)},
       silence(2 * 2),
       true},
      {"three buffers of one",
       {withChannels({1, 2}, 1), withChannels({3, 4}, 1), withChannels({5, 6}, 1)},
       silence(2 * 2),
       true},
  };
  for (const bool flagInterleaved : {true, false}) {
    for (const Shape& shape : shapes) {
      coreaudio::fake::reset(nlohmann::json::object());
      useFormat(flagInterleaved, 2);
      call(shape.buffers);
      call(shape.buffers);
      EXPECT_EQ(written(), shape.expected + shape.expected)
          << shape.name << (flagInterleaved ? ", interleaved flag" : ", non-interleaved flag");
      const auto log = coreaudio::fake::calls();
      EXPECT_EQ(
          std::count_if(log.begin(), log.end(),
                        [](const auto& entry) { return entry["op"] == "requestFormatReport"; }),
          shape.recheck ? 1 : 0)
          << shape.name;
      // A list it can take ends the run: the next odd one asks again.
      call({withChannels({9, -9}, 2)});
    }
  }
  coreaudio::fake::reset(nlohmann::json::object());
  useFormat(false, 2);
  const std::vector<Buffer> odd = {withChannels({1}, 1)};
  for (const auto& buffers : {odd, {withChannels({1, -1}, 2)}, odd, odd}) call(buffers);
  const auto log = coreaudio::fake::calls();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const auto& entry) { return entry["op"] == "requestFormatReport"; }),
            2);
}

// A reader that falls behind: the frames that do not fit are dropped and come
// back as silence of the same length, where they belonged.
TEST_F(IoBlockTest, FramesWithoutRoomBecomeSilenceInTheirPlace) {
  useFormat(false, 2, 4);
  call({of({1, 2, 3}), of({-1, -2, -3})});
  call({of({4, 5, 6}), of({-4, -5, -6})});  // one frame fits
  EXPECT_EQ(capture::ring.droppedBytes(), 2 * 8U);
  const std::string before = written();
  call({of({7}), of({-7})});
  EXPECT_EQ(before + written(), bytesOf({1, -1, 2, -2, 3, -3, 4, -4, 0, 0, 0, 0, 7, -7}));
}

}  // namespace
