// ioBlock on crafted buffer lists: what reaches the stream, byte for byte.
// Channel buffers are heap blocks of their exact size, so the sanitizers
// catch any read past a buffer's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "capture/capture.h"

namespace {

using coreaudio::AudioBuffer;
using coreaudio::AudioBufferList;
using Samples = std::vector<float>;

struct Buffer {
  std::optional<Samples> samples;         // nullopt: a null data pointer
  std::optional<std::uint32_t> byteSize;  // defaults to the samples' size
};

Buffer of(Samples s) {
  return {std::move(s), std::nullopt};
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
      list->mBuffers[i] = AudioBuffer{1, bytes, data};
    }
  }
  AudioBufferList* get() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }

 private:
  std::vector<unsigned char> storage_;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

class IoBlockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    ::fcntl(pipe_[0], F_SETPIPE_SZ, 1 << 20);
    capture::out = pipe_[1];
    capture::scratch.clear();
  }
  void TearDown() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  void call(const std::vector<Buffer>& buffers) {
    List list(buffers);
    capture::ioBlock(nullptr, list.get(), nullptr, nullptr, nullptr);
  }
  // Every byte written so far.
  std::string written() {
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], chunk, sizeof(chunk))) > 0)
      bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }
  int pipe_[2] = {-1, -1};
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
  capture::interleaved = GetParam().interleaved;
  capture::channels = GetParam().channels;
  for (const auto& buffers : GetParam().calls) call(buffers);
  EXPECT_EQ(written(), GetParam().expected);
}

const Samples a{1, 2, 3};
const Samples b{-1, -2, -3};
const Samples c{7, 8, 9};

std::string raw(const char* bytes, std::size_t size) {
  return {bytes, size};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoBlockCases,
    testing::Values(
        // Pass-through.
        Case{"no_buffers", true, 2, {{}}, ""},
        Case{"interleaved_16_bytes", true, 2, {{of({1, 2, 3, 4})}}, bytesOf({1, 2, 3, 4})},
        Case{"interleaved_ignores_buffer_1", true, 2, {{of({1, 2}), of({5, 6})}}, bytesOf({1, 2})},
        Case{
            "single_planar_buffer_passes_through", false, 4, {{of({1, 2, 3})}}, bytesOf({1, 2, 3})},
        Case{"pass_through_null_data", true, 2, {{nullData(16)}}, ""},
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
        Case{"more_buffers_than_channels",
             false,
             2,
             {{of(a), of(b), of(c)}},
             bytesOf({1, -1, 2, -2, 3, -3})},
        Case{"more_channels_than_buffers",
             false,
             4,
             {{of(a), of(b)}},
             bytesOf({1, -1, 2, -2, 3, -3})},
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
        // Reusing scratch must not replay the earlier call's samples.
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
  capture::interleaved = false;
  for (const std::int64_t channels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) {
    for (const std::size_t frames : {1U, 3U, 4U, 5U, 8U, 13U, 480U}) {
      capture::channels = channels;
      const auto buffers = static_cast<std::size_t>(std::max<std::int64_t>(channels, 2));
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

TEST_F(IoBlockTest, NoBuffersLeavesScratchAsItWas) {
  capture::interleaved = false;
  capture::channels = 2;
  call({of(a), of(b)});
  const Samples before = capture::scratch;
  call({});
  EXPECT_EQ(capture::scratch, before);
  EXPECT_EQ(written(), bytesOf({1, -1, 2, -2, 3, -3}));
}

TEST_F(IoBlockTest, SteadyInterleavingReusesScratchStorage) {
  capture::interleaved = false;
  capture::channels = 2;
  call({of(a), of(b)});
  const float* storage = capture::scratch.data();
  call({of(c), of(a)});
  call({of({1}), of({2})});  // fewer frames fit in the same storage
  call({of(b), of(c)});
  EXPECT_EQ(capture::scratch.data(), storage);
}

TEST_F(IoBlockTest, PassThroughLeavesScratchUntouched) {
  capture::interleaved = false;
  capture::channels = 2;
  call({of(a), of(b)});
  const Samples before = capture::scratch;
  call({of({9, 9})});
  EXPECT_EQ(capture::scratch, before);
}

}  // namespace
