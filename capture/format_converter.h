// Turns audio in the format the device delivers now into the format the
// stream announced, after the tap's format changed mid-capture: the channels
// mapped (mono to every channel; more channels down-mixed to the announced
// count), then the rate converted with the speexdsp resampler.
//
// Made off the IO thread (make() allocates everything it will need); convert()
// runs on the IO thread and never allocates, locks or calls the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "coreaudio/coreaudio.h"

struct SpeexResamplerState_;

namespace capture {

using coreaudio::AudioBufferList;
using coreaudio::AudioStreamBasicDescription;
using coreaudio::OSStatus;

// Receives converted audio: `frames` whole frames of the announced channel
// count, interleaved. Called on the IO thread.
using FrameSink = void (*)(void* context, const float* samples, std::size_t frames);

class FormatConverter {
 public:
  // More channels than this is a format the tool does not take.
  static constexpr std::uint32_t kMaxChannels = 64;
  // The IO thread works through a cycle in pieces of at most this many frames,
  // so no cycle length needs room of its own.
  static constexpr std::size_t kChunkFrames = 1024;

  // A converter from `from` to `toRate` Hz with `toChannels` channels, or null
  // when `from` is not audio the tool can take (not 32-bit native float, a
  // rate outside 1 kHz to 768 kHz, too many channels); `*why` is then the
  // status to report.
  static std::unique_ptr<FormatConverter> make(const AudioStreamBasicDescription& from,
                                               double toRate, std::uint32_t toChannels,
                                               OSStatus* why);
  ~FormatConverter();
  FormatConverter(const FormatConverter&) = delete;
  FormatConverter& operator=(const FormatConverter&) = delete;

  // IO thread. Converts one cycle and hands the result to `sink`. A cycle
  // whose layout is not the one made for (a cycle of the next format that
  // came before its listener ran) becomes silence of the same length, so the
  // stream keeps time without garbage in it.
  void convert(const AudioBufferList& input, FrameSink sink, void* context);

  // The weight of input channel `input` in output channel `output`.
  float weight(std::uint32_t output, std::uint32_t input) const {
    return matrix_[output * inChannels_ + input];
  }

 private:
  FormatConverter() = default;
  bool layoutMatches(const AudioBufferList& input) const;
  std::size_t framesIn(const AudioBufferList& input) const;
  void mix(const AudioBufferList& input, std::size_t first, std::size_t frames);
  void emit(std::size_t frames, FrameSink sink, void* context);
  void silence(std::size_t frames, FrameSink sink, void* context);

  std::uint32_t inChannels_ = 0;
  std::uint32_t outChannels_ = 0;
  bool inPlanar_ = false;
  std::uint32_t inRate_ = 0;
  std::uint32_t outRate_ = 0;
  enum class Mix : std::uint8_t { copy, spread, matrix } mixKind_ = Mix::copy;
  std::vector<float> matrix_;     // outChannels_ rows of inChannels_ weights
  std::vector<float> mixed_;      // kChunkFrames frames, announced channels
  std::vector<float> resampled_;  // outFrames_ frames, announced channels
  std::size_t outFrames_ = 0;
  double silenceDebt_ = 0.0;  // output frames owed for skipped input, fractional part
  SpeexResamplerState_* resampler_ = nullptr;  // null: same rate
};

}  // namespace capture
