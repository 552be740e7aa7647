// The format converter: channel mapping, then speexdsp's resampler.
//
// speexdsp rather than libsoxr: its resampler allocates only when it is made
// and processes in place in caller-given buffers, with a fixed delay, so the
// IO thread can run it; libsoxr grows internal queues while it processes.
// Both are in Debian and Homebrew with a pkg-config file.
#include "capture/format_converter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace capture {
namespace {

using coreaudio::AudioBuffer;
using coreaudio::fourCC;

constexpr std::uint32_t kFormatFlagIsFloat = 0x1;
constexpr std::uint32_t kFormatFlagIsBigEndian = 0x2;
constexpr std::uint32_t kFormatLinearPCM = fourCC("lpcm");

// Speaker roles of the usual channel orders (WAVE, SMPTE) of 3 to 8 channels.
enum Role : std::uint8_t {
  left,
  right,
  centre,
  lfe,
  backLeft,
  backRight,
  sideLeft,
  sideRight,
  back
};

const std::vector<std::vector<Role>> kLayouts = {
    {left, right, centre},
    {left, right, backLeft, backRight},
    {left, right, centre, backLeft, backRight},
    {left, right, centre, lfe, backLeft, backRight},
    {left, right, centre, lfe, back, sideLeft, sideRight},
    {left, right, centre, lfe, backLeft, backRight, sideLeft, sideRight},
};

// The weight of a role in the left output; the right mirrors it.
float leftWeight(Role role) {
  constexpr float kMinus3dB = 0.70710678F;
  switch (role) {
    case left:
      return 1.0F;
    case centre:
    case backLeft:
    case sideLeft:
      return kMinus3dB;
    case back:
      return 0.5F;
    default:
      return 0.0F;
  }
}

Role mirrored(Role role) {
  switch (role) {
    case right:
      return left;
    case left:
      return right;
    case backRight:
      return backLeft;
    case backLeft:
      return backRight;
    case sideRight:
      return sideLeft;
    case sideLeft:
      return sideRight;
    default:
      return role;
  }
}

// Rows of `in` weights for each of `out` channels. Every row sums to at most
// 1, so a full-scale input never clips.
std::vector<float> mixMatrix(std::uint32_t in, std::uint32_t out) {
  std::vector<float> matrix(static_cast<std::size_t>(in) * out, 0.0F);
  auto at = [&](std::uint32_t o, std::uint32_t i) -> float& {
    return matrix[static_cast<std::size_t>(o) * in + i];
  };
  if (in == 1) {
    for (std::uint32_t o = 0; o < out; ++o) at(o, 0) = 1.0F;  // mono to every channel
  } else if (out == 2 && in >= 3 && in <= 8) {
    const std::vector<Role>& roles = kLayouts[in - 3];
    for (std::uint32_t i = 0; i < in; ++i) {
      at(0, i) = leftWeight(roles[i]);
      at(1, i) = leftWeight(mirrored(roles[i]));
    }
  } else {
    // No known layout: channel i goes to channel i mod out (all to one for
    // mono), and each output averages what reaches it.
    for (std::uint32_t i = 0; i < in; ++i) at(i % out, i) = 1.0F;
  }
  for (std::uint32_t o = 0; o < out; ++o) {
    float sum = 0.0F;
    for (std::uint32_t i = 0; i < in; ++i) sum += at(o, i);
    if (sum > 1.0F) {
      for (std::uint32_t i = 0; i < in; ++i) at(o, i) /= sum;
    }
  }
  return matrix;
}

// A rate of a real device, from telephone audio to the fastest interfaces;
// it also bounds what make() allocates for the rate ratio.
bool usableRate(double rate) {
  return std::isfinite(rate) && rate >= 1000.0 && rate <= 768000.0;
}

}  // namespace

std::unique_ptr<FormatConverter> FormatConverter::make(const AudioStreamBasicDescription& from,
                                                       double toRate, std::uint32_t toChannels,
                                                       OSStatus* why) {
  *why = coreaudio::kUnsupportedFormatStatus;
  const std::uint32_t inChannels = std::max<std::uint32_t>(from.mChannelsPerFrame, 1);
  const bool float32 =
      from.mFormatID == kFormatLinearPCM && (from.mFormatFlags & kFormatFlagIsFloat) != 0 &&
      (from.mFormatFlags & kFormatFlagIsBigEndian) == 0 && from.mBitsPerChannel == 32;
  if (!float32 || !usableRate(from.mSampleRate) || !usableRate(toRate) ||
      inChannels > kMaxChannels || toChannels == 0 || toChannels > kMaxChannels) {
    return nullptr;
  }
  std::unique_ptr<FormatConverter> converter(new FormatConverter());
  FormatConverter& c = *converter;
  c.inChannels_ = inChannels;
  c.outChannels_ = toChannels;
  c.inPlanar_ = (from.mFormatFlags & coreaudio::kFormatFlagIsNonInterleaved) != 0;
  c.inRate_ = static_cast<std::uint32_t>(std::lround(from.mSampleRate));
  c.outRate_ = static_cast<std::uint32_t>(std::lround(toRate));
  c.matrix_ = mixMatrix(inChannels, toChannels);
  c.mixKind_ = inChannels == toChannels && !c.inPlanar_ ? Mix::copy
               : inChannels == 1                        ? Mix::spread
                                                        : Mix::matrix;
  c.mixed_.assign(kChunkFrames * toChannels, 0.0F);
  // Room for one chunk's output, with slack for the resampler's fraction.
  c.outFrames_ = kChunkFrames * c.outRate_ / c.inRate_ + 64;
  c.resampled_.assign(c.outFrames_ * toChannels, 0.0F);
  if (c.inRate_ != c.outRate_) {
    int error = 0;
    c.resampler_ = speex_resampler_init(toChannels, c.inRate_, c.outRate_,
                                        SPEEX_RESAMPLER_QUALITY_DESKTOP, &error);
    if (c.resampler_ == nullptr || error != RESAMPLER_ERR_SUCCESS) return nullptr;
  }
  *why = 0;
  return converter;
}

FormatConverter::~FormatConverter() {
  if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
}

bool FormatConverter::layoutMatches(const AudioBufferList& input) const {
  if (inPlanar_) return input.mNumberBuffers == inChannels_;
  const std::uint32_t carried = input.mBuffers[0].mNumberChannels;
  return carried == 0 || carried == inChannels_;
}

std::size_t FormatConverter::framesIn(const AudioBufferList& input) const {
  const std::size_t bytes = input.mBuffers[0].mDataByteSize;
  return bytes / (sizeof(float) * (inPlanar_ ? 1U : inChannels_));
}

// Frames [first, first + frames) of the input, mapped to the announced
// channels, into mixed_. A null buffer, or the part of a short one past its
// end, reads as silence.
void FormatConverter::mix(const AudioBufferList& input, std::size_t first, std::size_t frames) {
  float* const dest = mixed_.data();
  const std::size_t out = outChannels_;
  if (!inPlanar_) {
    const AudioBuffer& buffer = input.mBuffers[0];
    const auto* source = static_cast<const float*>(buffer.mData);
    if (source == nullptr) {
      std::fill_n(dest, frames * out, 0.0F);
      return;
    }
    source += first * inChannels_;
    switch (mixKind_) {
      case Mix::copy:
        std::memcpy(dest, source, frames * out * sizeof(float));
        return;
      case Mix::spread:
        for (std::size_t j = 0; j < frames; ++j) {
          for (std::size_t o = 0; o < out; ++o) dest[j * out + o] = source[j];
        }
        return;
      case Mix::matrix:
        for (std::size_t j = 0; j < frames; ++j) {
          const float* frame = source + j * inChannels_;
          for (std::size_t o = 0; o < out; ++o) {
            const float* row = matrix_.data() + o * inChannels_;
            float sum = 0.0F;
            for (std::size_t i = 0; i < inChannels_; ++i) sum += row[i] * frame[i];
            dest[j * out + o] = sum;
          }
        }
        return;
    }
  }
  // One buffer per channel.
  std::fill_n(dest, frames * out, 0.0F);
  for (std::size_t i = 0; i < inChannels_; ++i) {
    const AudioBuffer& buffer = input.mBuffers[i];
    const auto* source = static_cast<const float*>(buffer.mData);
    const std::size_t held = source == nullptr ? 0 : buffer.mDataByteSize / sizeof(float);
    const std::size_t available = held > first ? std::min(frames, held - first) : 0;
    for (std::size_t o = 0; o < out; ++o) {
      const float w = matrix_[o * inChannels_ + i];
      if (w == 0.0F) continue;
      for (std::size_t j = 0; j < available; ++j) dest[j * out + o] += w * source[first + j];
    }
  }
}

// Hands `frames` frames of mixed_ on, through the resampler when the rates
// differ.
void FormatConverter::emit(std::size_t frames, FrameSink sink, void* context) {
  if (resampler_ == nullptr) {
    sink(context, mixed_.data(), frames);
    return;
  }
  const float* source = mixed_.data();
  std::size_t left = frames;
  while (left > 0) {
    auto inLength = static_cast<spx_uint32_t>(left);
    auto outLength = static_cast<spx_uint32_t>(outFrames_);
    speex_resampler_process_interleaved_float(resampler_, source, &inLength, resampled_.data(),
                                              &outLength);
    if (outLength > 0) sink(context, resampled_.data(), outLength);
    if (inLength == 0 && outLength == 0) return;  // cannot happen with room for output
    source += static_cast<std::size_t>(inLength) * outChannels_;
    left -= inLength;
  }
}

// Silence for `frames` input frames, at the announced rate.
void FormatConverter::silence(std::size_t frames, FrameSink sink, void* context) {
  silenceDebt_ += static_cast<double>(frames) * outRate_ / inRate_;
  auto owed = static_cast<std::size_t>(silenceDebt_);
  silenceDebt_ -= static_cast<double>(owed);
  std::fill(resampled_.begin(), resampled_.end(), 0.0F);
  while (owed > 0) {
    const std::size_t piece = std::min(owed, outFrames_);
    sink(context, resampled_.data(), piece);
    owed -= piece;
  }
}

void FormatConverter::convert(const AudioBufferList& input, FrameSink sink, void* context) {
  if (input.mNumberBuffers == 0) return;
  if (!layoutMatches(input)) {
    // Its length in the format made for is a guess, but the best one there is.
    const std::size_t bytes = input.mBuffers[0].mDataByteSize;
    silence(bytes / (sizeof(float) * (inPlanar_ ? 1U : inChannels_)), sink, context);
    return;
  }
  const std::size_t total = framesIn(input);
  for (std::size_t first = 0; first < total; first += kChunkFrames) {
    const std::size_t frames = std::min(kChunkFrames, total - first);
    mix(input, first, frames);
    emit(frames, sink, context);
  }
}

}  // namespace capture
