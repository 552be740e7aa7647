// The format converter on synthetic cycles, and the lock-free hand-off of
// conversion paths to the IO thread.
#include "capture/format_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "capture/format_change.h"
#include "support/tone.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using capture::FormatConverter;
using coreaudio::AudioBuffer;
using coreaudio::AudioBufferList;
using coreaudio::AudioStreamBasicDescription;
using coreaudio::fourCC;
using coreaudio::OSStatus;

constexpr double kOutRate = 48000.0;
constexpr std::uint32_t kOutChannels = 2;
constexpr double kTone = 440.0;
constexpr double kAmplitude = 0.5;

// Describes 32-bit float PCM; only the 0x20 flag tells planar from interleaved. The
// value-initialised struct leaves each field not set here at zero.
AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels, bool planar = false) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = fourCC("lpcm");
  format.mFormatFlags = 0x9U | (planar ? 0x20U : 0U);
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

// One cycle as the device delivers it: `frames` frames of `samples(frame,
// channel)`, interleaved in one buffer or one buffer per channel.
class Cycle {
 public:
  // Lays the samples out in data_ and points the list's buffers into it, so a Cycle must outlive
  // each use of its list. A copy's list would still point into the original's samples.
  template <class Samples>
  Cycle(std::uint32_t channels, bool planar, std::size_t frames, Samples samples)
      : data_(frames * channels),
        storage_(sizeof(AudioBufferList) + sizeof(AudioBuffer) * channels) {
    const std::uint32_t buffers = planar ? channels : 1;
    list()->mNumberBuffers = buffers;
    for (std::size_t j = 0; j < frames; ++j) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        // Planar keeps each channel's frames together, interleaved keeps each frame's channels
        // together. With 2 channels and 3 frames, channel 1 of frame 0 lands at index 3 when
        // planar and at index 1 when interleaved.
        data_[planar ? c * frames + j : j * channels + c] = samples(j, c);
      }
    }
    for (std::uint32_t b = 0; b < buffers; ++b) {
      // Floats per buffer, which is also the step from one buffer's data to the next. Six
      // interleaved channels of 1500 frames give one buffer of 9000 floats, or 36000 bytes.
      const std::size_t floats = planar ? frames : frames * channels;
      list()->mBuffers[b] =
          AudioBuffer{planar ? 1 : channels, static_cast<std::uint32_t>(floats * sizeof(float)),
                      data_.data() + b * floats};
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }

 private:
  std::vector<float> data_;
  std::vector<unsigned char> storage_;
};

struct Collected {
  std::vector<float> samples;
  std::size_t calls = 0;
};

// Output callback for convert(); context must be a Collected. The count is in frames, so it is
// multiplied by kOutChannels to get floats, and this callback fits only converters made for that
// channel count.
void collect(void* context, const float* samples, std::size_t frames) {
  auto* into = static_cast<Collected*>(context);
  into->samples.insert(into->samples.end(), samples, samples + frames * kOutChannels);
  ++into->calls;
}

// Takes every kOutChannels-th sample from index `which`: L0 R0 L1 R1 with 1 gives R0 R1.
std::vector<float> channel(const std::vector<float>& interleaved, std::size_t which) {
  std::vector<float> out;
  for (std::size_t i = which; i < interleaved.size(); i += kOutChannels)
    out.push_back(interleaved[i]);
  return out;
}

struct ToneCase {
  const char* name;
  double rate;
  std::uint32_t channels;
  bool planar;
  std::size_t cycleFrames;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << c.name;
}

class ConvertsTone : public testing::TestWithParam<ToneCase> {};

// One second of a 440 Hz tone in cycles of the device's length: out comes the
// same tone at 48 kHz stereo, on both channels, at the same level, unbroken
// across cycles, and exactly as long as what went in.
TEST_P(ConvertsTone, KeepsPitchLevelContinuityAndLength) {
  const ToneCase& p = GetParam();
  // Starts at a value other than 0, so the check below shows that make() wrote the success status.
  OSStatus why = -1;
  auto converter = FormatConverter::make(floatFormat(p.rate, p.channels, p.planar), kOutRate,
                                         kOutChannels, &why);
  ASSERT_NE(converter, nullptr);
  EXPECT_EQ(why, 0);
  Collected out;
  const auto total = static_cast<std::size_t>(p.rate);
  for (std::size_t first = 0; first < total; first += p.cycleFrames) {
    // The last cycle is cut to what remains of the second. At 24000 Hz in cycles of 256, 93 full
    // cycles cover 23808 frames and the last one has 192.
    const std::size_t frames = std::min(p.cycleFrames, total - first);
    Cycle cycle(p.channels, p.planar, frames, [&](std::size_t j, std::uint32_t) {
      // The phase comes from the frame's position in the whole second, not in the cycle, so the
      // input has no jump at cycle borders and a break in the output comes from the conversion.
      return static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * kTone *
                                                      static_cast<double>(first + j) / p.rate));
    });
    // One converter takes all cycles in order, which is what puts continuity across their borders
    // to the test.
    converter->convert(*cycle.list(), collect, &out);
  }
  const std::size_t outFrames = out.samples.size() / kOutChannels;
  // One second in must give one second out: 48000 frames, give or take 2, at each input rate.
  EXPECT_NEAR(static_cast<double>(outFrames), kOutRate, 2.0);
  const std::vector<float> left = channel(out.samples, 0);
  EXPECT_EQ(left, channel(out.samples, 1));
  // Past the resampler's start, which fades in from silence.
  const std::vector<float> steady(left.begin() + 480, left.end());
  // Pitch, level and faults are measured on the left channel alone; the equality above lets it
  // stand for the right one. The 480 frames skipped are 10 ms.
  EXPECT_NEAR(support::pitchHz(steady, kOutRate), kTone, 2.0);
  EXPECT_NEAR(support::levelDb(steady, kAmplitude), 0.0, 1.0);
  EXPECT_EQ(support::longestFault(steady, kOutRate, kTone, kAmplitude), 0U);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConvertsTone,
                         testing::Values(ToneCase{"rate24k_stereo", 24000, 2, false, 256},
                                         ToneCase{"rate16k_mono", 16000, 1, false, 160},
                                         ToneCase{"rate44k1_stereo", 44100, 2, false, 441},
                                         ToneCase{"rate96k_stereo_long_cycles", 96000, 2, false,
                                                  4096},
                                         ToneCase{"rate48k_mono_planar", 48000, 1, true, 512},
                                         ToneCase{"rate24k_stereo_planar", 24000, 2, true, 512},
                                         ToneCase{"rate48k_6ch_odd_cycles", 48000, 6, false, 1500}),
                         [](const auto& p) { return std::string(p.param.name); });

// `frame` holds `in` values and `expected` holds `out` values; the test indexes both by channel.
struct MixCase {
  const char* name;
  std::uint32_t in;
  std::uint32_t out;
  std::vector<float> frame;     // one input frame
  std::vector<float> expected;  // the output frame
};
void PrintTo(const MixCase& c, std::ostream* os) {
  *os << c.name;
}

class MixesChannels : public testing::TestWithParam<MixCase> {};

TEST_P(MixesChannels, ToTheAnnouncedCount) {
  const MixCase& p = GetParam();
  // Both layouts of the same frame must mix to the same result.
  for (const bool planar : {false, true}) {
    OSStatus why = -1;
    // Input and output rates are equal, so three frames in must come out as three and the values
    // can be compared directly with the expected mix.
    auto converter = FormatConverter::make(floatFormat(48000, p.in, planar), 48000, p.out, &why);
    ASSERT_NE(converter, nullptr);
    // The frame index is ignored: all three frames are the same.
    Cycle cycle(p.in, planar, 3, [&](std::size_t, std::uint32_t c) { return p.frame[c]; });
    // Carries the channel count along with the samples, because the callback is told only the
    // number of frames and a lambda with a capture could not be passed as a plain function
    // pointer. collect() would not do, as some cases put out one or four channels.
    struct Into {
      std::vector<float> samples;
      std::uint32_t channels;
    } into{{}, p.out};
    converter->convert(
        *cycle.list(),
        [](void* context, const float* samples, std::size_t frames) {
          auto* to = static_cast<Into*>(context);
          to->samples.insert(to->samples.end(), samples, samples + frames * to->channels);
        },
        &into);
    const std::vector<float>& out = into.samples;
    ASSERT_EQ(out.size(), 3U * p.out) << (planar ? "planar" : "interleaved");
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The expected frame repeats, so sample i belongs to output channel i % p.out.
      EXPECT_NEAR(out[i], p.expected[i % p.out], 1e-6) << "sample " << i;
    }
  }
}

// Dividing by this sum, about 2.414, keeps the left output at 1 when all three inputs are at 1. A
// lone left channel therefore comes out at about 0.414 and a lone centre at about 0.293 on each
// side.
constexpr float kSum3dB = 1.0F + 2.0F * 0.70710678F;  // L + C + Ls: the left row's weights

// The surround cases set one input channel to 1 at a time, so each reads off one column of the
// mixing matrix. Stereo to mono is the average, (0.2 + 0.4) / 2 = 0.3, and output channels without
// a source stay silent.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MixesChannels,
    testing::Values(
        MixCase{"mono_to_both", 1, 2, {0.5F}, {0.5F, 0.5F}},
        MixCase{"stereo_to_mono", 2, 1, {0.2F, 0.4F}, {0.3F}},
        MixCase{"surround_left", 6, 2, {1, 0, 0, 0, 0, 0}, {1.0F / kSum3dB, 0}},
        MixCase{"surround_centre",
                6,
                2,
                {0, 0, 1, 0, 0, 0},
                {0.70710678F / kSum3dB, 0.70710678F / kSum3dB}},
        MixCase{"surround_lfe_dropped", 6, 2, {0, 0, 0, 1, 0, 0}, {0, 0}},
        MixCase{"surround_right_back", 6, 2, {0, 0, 0, 0, 0, 1}, {0, 0.70710678F / kSum3dB}},
        MixCase{"stereo_to_four", 2, 4, {0.25F, -0.25F}, {0.25F, -0.25F, 0, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusedCase {
  const char* name;
  AudioStreamBasicDescription format;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the format by value, so the change applies to a copy and kGood stays as it is for the
// other cases.
AudioStreamBasicDescription with(AudioStreamBasicDescription format,
                                 void (*change)(AudioStreamBasicDescription&)) {
  change(format);
  return format;
}

class RefusesFormat : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusesFormat, WithTheUnsupportedFormatStatus) {
  // Starts at 0, the success status, so the check below fails unless make() reports the refusal.
  OSStatus why = 0;
  EXPECT_EQ(FormatConverter::make(GetParam().format, kOutRate, kOutChannels, &why), nullptr);
  EXPECT_EQ(why, coreaudio::kUnsupportedFormatStatus);
}

// The same format as the rate24k_stereo case above, which is accepted; a refusal below is
// therefore due to the case's own change.
const AudioStreamBasicDescription kGood = floatFormat(24000, 2);

// The numeric limits are probed just outside: 999 and 768001 Hz, and 65 channels. NaN has a case
// of its own because it compares false with every bound, so a plain range check can let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Formats, RefusesFormat,
    testing::Values(
        RefusedCase{"int16",
                    with(kGood, [](auto& f) { f.mFormatFlags = 0xC, f.mBitsPerChannel = 16; })},
        RefusedCase{"float64", with(kGood, [](auto& f) { f.mBitsPerChannel = 64; })},
        RefusedCase{"big_endian", with(kGood, [](auto& f) { f.mFormatFlags |= 0x2; })},
        RefusedCase{"not_pcm", with(kGood, [](auto& f) { f.mFormatID = fourCC("aac "); })},
        RefusedCase{"rate_zero", with(kGood, [](auto& f) { f.mSampleRate = 0; })},
        RefusedCase{"rate_nan", with(kGood, [](auto& f) { f.mSampleRate = std::nan(""); })},
        RefusedCase{"rate_below_1k", with(kGood, [](auto& f) { f.mSampleRate = 999; })},
        RefusedCase{"rate_above_768k", with(kGood, [](auto& f) { f.mSampleRate = 768001; })},
        RefusedCase{"too_many_channels", with(kGood, [](auto& f) { f.mChannelsPerFrame = 65; })}),
    [](const auto& p) { return std::string(p.param.name); });

// A cycle of another layout than the converter was made for (the next
// format's audio, before its listener ran) becomes silence of its length.
TEST(ConvertMismatch, ForeignCycleBecomesSilenceOfItsLength) {
  OSStatus why = -1;
  auto converter = FormatConverter::make(floatFormat(24000, 2), kOutRate, kOutChannels, &why);
  ASSERT_NE(converter, nullptr);
  // The input is a constant 0.5, not silence, so any sample that got through would show up in the
  // check for zeros.
  Cycle mono(1, false, 240, [](std::size_t, std::uint32_t) { return 0.5F; });
  Collected out;
  converter->convert(*mono.list(), collect, &out);
  // 240 mono frames read as 24 kHz stereo: 120 frames, 5 ms, 240 at 48 kHz.
  EXPECT_EQ(out.samples.size(), 240U * kOutChannels);
  // all_of also holds for an empty vector, so this check means something only together with the
  // size check above.
  EXPECT_TRUE(std::all_of(out.samples.begin(), out.samples.end(), [](float v) { return v == 0; }));
}

// The preparing thread offers path after path while the IO thread takes
// them: the IO thread ends on the last one, and every path is freed once
// (the sanitizers see a double free, a use after free or a leak).
TEST(PathHandOff, LastOfferWinsAndEveryPathIsFreedOnce) {
  constexpr int kOffers = 5000;
  // Held by pointer so that the test can destroy it at a chosen moment, once the IO thread has
  // ended.
  auto handOff = std::make_unique<capture::PathHandOff>();
  std::atomic<bool> done{false};
  std::atomic<capture::IoPath*> last{nullptr};
  std::atomic<capture::IoPath*> seen{nullptr};
  std::thread io([&] {
    while (!done.load()) {
      // Only the IO thread calls current(), and only the test's thread calls offer().
      capture::IoPath* path = handOff->current();
      // Reads the path, so a freed one shows under the sanitizers.
      if (path != nullptr && path->kind != capture::IoPath::Kind::convert) seen = path;
    }
  });
  for (int i = 0; i < kOffers; ++i) {
    auto path = std::make_unique<capture::IoPath>();
    // Just these two kinds are offered, so the reader's test against `convert` passes for every
    // path and serves to touch its memory.
    path->kind = i % 2 == 0 ? capture::IoPath::Kind::plain : capture::IoPath::Kind::drop;
    // Must come before the offer: the move leaves `path` empty.
    last = path.get();
    handOff->offer(std::move(path));
  }
  // Waits before `done` is set, since otherwise the IO thread could leave its loop without having
  // taken the last path.
  EXPECT_TRUE(support::waitUntil([&] { return seen.load() == last.load(); }, 5s));
  done = true;
  // The IO thread must have ended before the reset below, as it still calls into the hand-off
  // until then.
  io.join();
  handOff.reset();
}

}  // namespace
