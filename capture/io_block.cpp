// ioBlock: each input buffer list becomes bytes of the raw PCM stream.
//
// Runs on the device's IO thread. No allocation in steady state (scratch only
// grows when a call needs more samples than any call before), no lock, and the
// pass-through path writes straight from the device's buffer.
#include <algorithm>
#include <cstring>

#include "capture/capture.h"
#include "capture/stream_writer.h"

namespace capture {
namespace {

void (*readerGoneHandler)() = nullptr;

void writeStream(const void* data, std::size_t size) {
  if (size == 0) return;
  if (writeAll(out, data, size) == WriteResult::readerGone && readerGoneHandler != nullptr) {
    readerGoneHandler();
  }
}

}  // namespace

void setReaderGoneHandler(void (*handler)()) {
  readerGoneHandler = handler;
}

void ioBlock(const AudioTimeStamp* /*inNow*/, const AudioBufferList* inInputData,
             const AudioTimeStamp* /*inInputTime*/, AudioBufferList* /*outOutputData*/,
             const AudioTimeStamp* /*inOutputTime*/) {
  if (inInputData == nullptr || inInputData->mNumberBuffers == 0) return;
  // The capture is ending: nothing more reaches the stream.
  if (writesAbandoned()) return;
  const AudioBuffer* buffers = inInputData->mBuffers;
  const std::size_t bufferCount = inInputData->mNumberBuffers;

  if (interleaved || bufferCount == 1) {
    // Pass-through: whole frames only, so one odd-sized buffer never shifts
    // the samples that follow it.
    const AudioBuffer& buffer = buffers[0];
    if (buffer.mData == nullptr) return;
    const std::size_t frameBytes =
        sizeof(float) * (interleaved ? static_cast<std::size_t>(channels) : 1U);
    writeStream(buffer.mData, buffer.mDataByteSize - buffer.mDataByteSize % frameBytes);
    return;
  }

  // Interleaving: one buffer per channel, frame count from buffer 0.
  const std::size_t frames = buffers[0].mDataByteSize / sizeof(float);
  const std::size_t width = std::min(bufferCount, static_cast<std::size_t>(channels));
  const std::size_t samples = frames * width;
  if (scratch.size() != samples) scratch.assign(samples, 0.0F);  // reuses capacity
  float* const dest = scratch.data();
  for (std::size_t channel = 0; channel < width; ++channel) {
    const AudioBuffer& buffer = buffers[channel];
    // A channel without data, or the part of a short buffer past its end, is
    // silence: never samples an earlier call left behind.
    const std::size_t available =
        buffer.mData == nullptr ? 0 : std::min(frames, buffer.mDataByteSize / sizeof(float));
    const auto* source = static_cast<const unsigned char*>(buffer.mData);
    for (std::size_t j = 0; j < available; ++j) {
      std::memcpy(dest + j * width + channel, source + j * sizeof(float), sizeof(float));
    }
    for (std::size_t j = available; j < frames; ++j) dest[j * width + channel] = 0.0F;
  }
  writeStream(scratch.data(), samples * sizeof(float));
}

}  // namespace capture
