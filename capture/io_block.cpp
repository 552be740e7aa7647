// ioBlock: each input buffer list becomes frames of the raw PCM stream in
// the stream ring.
//
// Runs on the device's IO thread: it copies or interleaves straight into the
// ring, then wakes the writer thread. No allocation, no lock, no system call
// but the wake, which never waits. After a change of the tap's format, the
// path prepared for it (format_change.h) converts each cycle into the
// announced format on its way into the ring.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "capture/capture.h"
#include "capture/format_change.h"
#include "capture/stream_clock.h"
#include "capture/stream_wake.h"

namespace capture {

using namespace coreaudio;
namespace {

// Sample `frame` of a channel's buffer, or silence where the channel has no
// buffer, the buffer no data, or it ends before the frame.
float sampleAt(const AudioBuffer* buffer, std::size_t frame) {
  if (buffer == nullptr || buffer->mData == nullptr ||
      frame >= buffer->mDataByteSize / sizeof(float)) {
    return 0.0F;
  }
  float sample;
  std::memcpy(&sample, static_cast<const unsigned char*>(buffer->mData) + frame * sizeof(float),
              sizeof(float));
  return sample;
}

// Any width, fewer buffers than channels, and buffers that are null or
// shorter than buffer 0: a channel without a buffer or without data, or the
// part of a short buffer past its end, is silence. Frames [from, from +
// frames) go to dest.
void interleaveChannelByChannel(const AudioBuffer* buffers, std::size_t bufferCount,
                                std::size_t width, std::size_t from, std::size_t frames,
                                float* dest) {
  for (std::size_t channel = 0; channel < width; ++channel) {
    const AudioBuffer* buffer = channel < bufferCount ? &buffers[channel] : nullptr;
    const std::size_t held =
        buffer == nullptr || buffer->mData == nullptr ? 0 : buffer->mDataByteSize / sizeof(float);
    const std::size_t available = std::min(frames, held > from ? held - from : 0);
    const auto* source =
        static_cast<const unsigned char*>(buffer == nullptr ? nullptr : buffer->mData);
    for (std::size_t j = 0; j < available; ++j) {
      std::memcpy(dest + j * width + channel, source + (from + j) * sizeof(float), sizeof(float));
    }
    for (std::size_t j = available; j < frames; ++j) dest[j * width + channel] = 0.0F;
  }
}

// Frame by frame: the destination is written in order and each source read
// in order, which the compiler turns into wide loads and shuffles.
constexpr std::size_t kFastWidth = 8;

bool allFull(const AudioBuffer* buffers, std::size_t bufferCount, std::size_t width,
             std::size_t frames) {
  if (bufferCount < width) return false;
  for (std::size_t channel = 0; channel < width; ++channel) {
    if (buffers[channel].mData == nullptr ||
        buffers[channel].mDataByteSize / sizeof(float) < frames) {
      return false;
    }
  }
  return true;
}

template <std::size_t Width>
void interleaveFixed(const AudioBuffer* buffers, std::size_t from, std::size_t frames,
                     float* __restrict dest) {
  const float* __restrict sources[Width];
  for (std::size_t channel = 0; channel < Width; ++channel) {
    sources[channel] = static_cast<const float*>(buffers[channel].mData) + from;
  }
  for (std::size_t j = 0; j < frames; ++j) {
    for (std::size_t channel = 0; channel < Width; ++channel) {
      dest[j * Width + channel] = sources[channel][j];
    }
  }
}

// Four frames at a time (eight for stereo): load four samples of each
// channel, transpose, store whole vectors.
using Vec4 = float __attribute__((vector_size(16)));

inline Vec4 load4(const float* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void store4(float* p, Vec4 v) {
  std::memcpy(p, &v, sizeof(v));
}

// Rows a, b, c, d become columns.
inline void transpose4(Vec4& a, Vec4& b, Vec4& c, Vec4& d) {
  const Vec4 ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const Vec4 ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Vec4 cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const Vec4 cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

template <std::size_t Width>
void interleaveBlocks(const AudioBuffer* buffers, std::size_t from, std::size_t frames,
                      float* __restrict dest) {
  static_assert(Width == 2 || Width == 4 || Width == 6);
  const float* __restrict s[Width];
  for (std::size_t channel = 0; channel < Width; ++channel) {
    s[channel] = static_cast<const float*>(buffers[channel].mData) + from;
  }
  std::size_t j = 0;
  if constexpr (Width == 2) {
    for (; j + 8 <= frames; j += 8, dest += 16) {
      const Vec4 a0 = load4(s[0] + j), a1 = load4(s[0] + j + 4);
      const Vec4 b0 = load4(s[1] + j), b1 = load4(s[1] + j + 4);
      store4(dest, __builtin_shufflevector(a0, b0, 0, 4, 1, 5));
      store4(dest + 4, __builtin_shufflevector(a0, b0, 2, 6, 3, 7));
      store4(dest + 8, __builtin_shufflevector(a1, b1, 0, 4, 1, 5));
      store4(dest + 12, __builtin_shufflevector(a1, b1, 2, 6, 3, 7));
    }
  } else {
    for (; j + 4 <= frames; j += 4, dest += 4 * Width) {
      Vec4 c0 = load4(s[0] + j), c1 = load4(s[1] + j), c2 = load4(s[2] + j), c3 = load4(s[3] + j);
      transpose4(c0, c1, c2, c3);  // c<k> now holds frame j + k, channels 0 to 3
      if constexpr (Width == 4) {
        store4(dest, c0);
        store4(dest + 4, c1);
        store4(dest + 8, c2);
        store4(dest + 12, c3);
      } else {
        const Vec4 c4 = load4(s[4] + j);
        const Vec4 c5 = load4(s[5] + j);
        const Vec4 lo = __builtin_shufflevector(c4, c5, 0, 4, 1, 5);  // frames j, j+1: ch 4, 5
        const Vec4 hi = __builtin_shufflevector(c4, c5, 2, 6, 3, 7);  // frames j+2, j+3
        store4(dest, c0);
        store4(dest + 4, __builtin_shufflevector(lo, c1, 0, 1, 4, 5));
        store4(dest + 8, __builtin_shufflevector(c1, lo, 2, 3, 6, 7));
        store4(dest + 12, c2);
        store4(dest + 16, __builtin_shufflevector(hi, c3, 0, 1, 4, 5));
        store4(dest + 20, __builtin_shufflevector(c3, hi, 2, 3, 6, 7));
      }
    }
  }
  for (; j < frames; ++j, dest += Width) {
    for (std::size_t channel = 0; channel < Width; ++channel) dest[channel] = s[channel][j];
  }
}

void interleaveFull(const AudioBuffer* buffers, std::size_t width, std::size_t from,
                    std::size_t frames, float* dest) {
  switch (width) {
    case 1:
      return interleaveFixed<1>(buffers, from, frames, dest);
    case 2:
      return interleaveBlocks<2>(buffers, from, frames, dest);
    case 3:
      return interleaveFixed<3>(buffers, from, frames, dest);
    case 4:
      return interleaveBlocks<4>(buffers, from, frames, dest);
    case 5:
      return interleaveFixed<5>(buffers, from, frames, dest);
    case 6:
      return interleaveBlocks<6>(buffers, from, frames, dest);
    case 7:
      return interleaveFixed<7>(buffers, from, frames, dest);
    case 8:
      return interleaveFixed<8>(buffers, from, frames, dest);
    default:
      return interleaveChannelByChannel(buffers, width, width, from, frames, dest);
  }
}

// Frames [from, from + frames) of the call into `dest`, which is aligned for
// floats (the ring's pieces start at multiples of 4 bytes).
void interleave(const AudioBuffer* buffers, std::size_t bufferCount, std::size_t width, bool full,
                std::size_t from, std::size_t frames, unsigned char* dest) {
  if (frames == 0) return;
  float* const out = reinterpret_cast<float*>(dest);
  if (full) {
    interleaveFull(buffers, width, from, frames, out);
  } else {
    interleaveChannelByChannel(buffers, bufferCount, width, from, frames, out);
  }
}

// A frame that the ring's end cuts in two: its first `cut` bytes end the
// first piece, the rest begin the second. Frames have the announced width,
// as the ring's size does, so this is only a safeguard.
void interleaveCutFrame(const AudioBuffer* buffers, std::size_t bufferCount, std::size_t width,
                        std::size_t frame, unsigned char* end, std::size_t cut,
                        unsigned char* start) {
  for (std::size_t channel = 0; channel < width; ++channel) {
    const float sample = sampleAt(channel < bufferCount ? &buffers[channel] : nullptr, frame);
    const std::size_t offset = channel * sizeof(float);
    std::memcpy(offset < cut ? end + offset : start + (offset - cut), &sample, sizeof(float));
  }
}

// The shapes of a cycle's buffer list the stream can take as they are.
enum class Layout : std::uint8_t {
  interleaved,  // one buffer of `width` channels
  planar,       // `width` buffers of one channel each
  other,        // anything else
};

Layout layoutOf(const AudioBuffer* buffers, std::size_t bufferCount, std::size_t width) {
  if (bufferCount == 1 && buffers[0].mNumberChannels == width) return Layout::interleaved;
  if (bufferCount != width) return Layout::other;
  for (std::size_t index = 0; index < bufferCount; ++index) {
    if (buffers[index].mNumberChannels != 1) return Layout::other;
  }
  return Layout::planar;
}

// Set by the IO thread when it has asked for the format to be read again,
// cleared by the next cycle it can take as it is.
std::atomic<bool> formatRecheckAsked{false};

// Set before the device starts; an atomic only because the IO thread of
// some backends exists before that.
std::atomic<std::size_t> wakeBatchBytes{0};

void append(const StreamRing::Space& space, std::size_t requested) {
  ring.commit(space, requested);
  if (space.bytes() > 0 && ring.unreadBytes() >= wakeBatchBytes.load(std::memory_order_relaxed)) {
    wakeStreamWriter();
  }
}

// One piece of the ring's space: `bytes` from `source`, or silence where
// there is no source.
void fillPiece(unsigned char* piece, const unsigned char* source, std::size_t bytes) {
  if (bytes == 0) return;
  if (source == nullptr) {
    std::memset(piece, 0, bytes);
  } else {
    std::memcpy(piece, source, bytes);
  }
}

// Converted audio: whole frames of the announced channel count.
void appendFrames(void* /*context*/, const float* samples, std::size_t frames) {
  const std::size_t unit = static_cast<std::size_t>(channels) * sizeof(float);
  const std::size_t bytes = frames * unit;
  if (bytes == 0) return;
  appendBytes(reinterpret_cast<const unsigned char*>(samples), bytes, unit);
}

}  // namespace

void batchWriterWakes(std::size_t bytes) {
  wakeBatchBytes.store(bytes, std::memory_order_relaxed);
}

void appendBytes(const unsigned char* source, std::size_t bytes, std::size_t unit) {
  const StreamRing::Space space = ring.reserve(bytes, unit);
  fillPiece(space.first, source, space.firstBytes);
  fillPiece(space.second, source == nullptr ? nullptr : source + space.firstBytes,
            space.secondBytes);
  append(space, bytes);
}

void appendCycle(const AudioTimeStamp* /*inNow*/, const AudioBufferList* inInputData,
                 const AudioTimeStamp* /*inInputTime*/, AudioBufferList* /*outOutputData*/,
                 const AudioTimeStamp* /*inOutputTime*/) {
  if (inInputData == nullptr || inInputData->mNumberBuffers == 0) return;
  // After a change of the tap's format: converted to the announced one.
  if (const IoPath* path = ioPaths.current();
      path != nullptr && path->kind != IoPath::Kind::plain) {
    if (path->kind == IoPath::Kind::convert) {
      path->converter->convert(*inInputData, appendFrames, nullptr);
    }
    return;
  }
  const AudioBuffer* buffers = inInputData->mBuffers;
  const std::size_t bufferCount = inInputData->mNumberBuffers;
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(channels, 1));

  // The layout is the buffer list's, decided per cycle: each buffer says how
  // many channels are interleaved in it, whatever the format's flags say.
  switch (layoutOf(buffers, bufferCount, width)) {
    case Layout::interleaved: {
      formatRecheckAsked.store(false, std::memory_order_relaxed);
      // Pass-through: whole frames only, so one odd-sized buffer never shifts
      // the samples that follow it.
      const AudioBuffer& buffer = buffers[0];
      const std::size_t frameBytes = sizeof(float) * width;
      // In 32 bits where the frame fits them: the cheaper division.
      const std::size_t bytes =
          frameBytes <= UINT32_MAX
              ? buffer.mDataByteSize - buffer.mDataByteSize % static_cast<UInt32>(frameBytes)
              : 0;
      if (bytes == 0) return;
      // A cycle without data (a disabled stream) still takes its time: silence.
      appendBytes(static_cast<const unsigned char*>(buffer.mData), bytes, frameBytes);
      return;
    }
    case Layout::planar:
      formatRecheckAsked.store(false, std::memory_order_relaxed);
      break;
    case Layout::other: {
      // Buffers the announced format cannot describe: their time as silence,
      // and the format read again, once per run of such cycles.
      const AudioBuffer& buffer = buffers[0];
      const std::size_t frames =
          buffer.mDataByteSize / (sizeof(float) * std::max<std::size_t>(buffer.mNumberChannels, 1));
      const std::size_t unit = sizeof(float) * width;
      if (frames > 0 && unit <= ring.capacity()) appendBytes(nullptr, frames * unit, unit);
      if (!formatRecheckAsked.exchange(true, std::memory_order_relaxed)) {
        requestFormatReport(aggregateID);
      }
      return;
    }
  }

  // Interleaving: one buffer per channel, frame count from buffer 0. A
  // buffer without data, or the part of a short one past its end, is
  // silence.
  const std::size_t frames = buffers[0].mDataByteSize / sizeof(float);
  const std::size_t unit = width * sizeof(float);
  // A frame wider than the whole ring could never be stored.
  if (frames == 0 || unit == 0 || unit > ring.capacity()) return;
  const std::size_t bytes = frames * unit;
  const StreamRing::Space space = ring.reserve(bytes, unit);
  const bool full = width <= kFastWidth && allFull(buffers, bufferCount, width, frames);
  // Divisions only where the ring's end or a full ring cuts the call.
  const std::size_t fitted = space.bytes() == bytes ? frames : space.bytes() / unit;
  const std::size_t firstFrames = space.secondBytes == 0 ? fitted : space.firstBytes / unit;
  const std::size_t cut = space.secondBytes == 0 ? 0 : space.firstBytes % unit;
  interleave(buffers, bufferCount, width, full, 0, firstFrames, space.first);
  std::size_t next = firstFrames;
  unsigned char* rest = space.second;
  if (cut > 0) {
    interleaveCutFrame(buffers, bufferCount, width, next, space.first + firstFrames * unit, cut,
                       space.second);
    ++next;
    rest += unit - cut;
  }
  if (next < fitted) interleave(buffers, bufferCount, width, full, next, fitted - next, rest);
  append(space, bytes);
}

}  // namespace capture
