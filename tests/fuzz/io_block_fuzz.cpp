// ioBlock on arbitrary buffer lists: any count, any sizes, null pointers,
// into a ring of any small size. Each channel buffer is a heap block of
// exactly its claimed size, so an over-read is caught; every call must hand
// on exactly the whole frames due, of the announced width, or count what
// found no room as silence.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "capture/capture.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint32_t next(std::uint32_t limit) {
    std::uint32_t value = 0;
    for (int i = 0; i < 2 && size > 0; ++i, ++data, --size) value = value << 8 | *data;
    return limit == 0 ? 0 : value % limit;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  capture::interleaved = in.next(2) == 0;
  capture::channels = 1 + in.next(12);
  const auto frameBytes = 4 * static_cast<std::size_t>(capture::channels);
  // The tool always has room for a frame at least.
  capture::ring.allocate((1 + in.next(1200)) * frameBytes, frameBytes);
  const std::uint32_t count = in.next(10);
  std::vector<unsigned char> storage(sizeof(coreaudio::AudioBufferList) +
                                     sizeof(coreaudio::AudioBuffer) * std::max(count, 1U));
  auto* list = reinterpret_cast<coreaudio::AudioBufferList*>(storage.data());
  list->mNumberBuffers = count;
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool null = in.next(5) == 0;
    const std::uint32_t bytes = in.next(4097);
    void* block = nullptr;
    if (!null) {
      blocks.push_back(std::make_unique<unsigned char[]>(bytes == 0 ? 1 : bytes));
      block = blocks.back().get();
    }
    // Mostly the shapes a device gives (one channel a buffer, or all of
    // them in one), sometimes any count.
    const std::uint32_t shape = in.next(4);
    const std::uint32_t inBuffer = shape == 0   ? in.next(14)
                                   : shape == 1 ? static_cast<std::uint32_t>(capture::channels)
                                                : 1;
    list->mBuffers[i] = {inBuffer, bytes, block};
  }

  // The layout is the buffer list's: one buffer of every channel passes
  // through, one buffer per channel is interleaved, anything else is
  // silence of buffer 0's frames.
  std::size_t expected = 0;
  if (count > 0) {
    const auto& first = list->mBuffers[0];
    const auto channels = static_cast<std::size_t>(capture::channels);
    const std::size_t unit = channels * 4;
    bool planar = count == channels;
    for (std::uint32_t i = 0; i < count; ++i)
      planar = planar && list->mBuffers[i].mNumberChannels == 1;
    if (count == 1 && first.mNumberChannels == channels) {
      // A buffer without data is silence of its whole frames all the same.
      expected = first.mDataByteSize / unit * unit;
    } else if (planar) {
      expected = first.mDataByteSize / 4 * unit;
    } else {
      const std::size_t frames =
          first.mDataByteSize / (4 * std::max<std::size_t>(first.mNumberChannels, 1));
      expected = frames * unit;
    }
  }
  // Twice, so that the second call starts elsewhere in the ring and wraps.
  for (int round = 0; round < 2; ++round) {
    capture::ioBlock(nullptr, list, nullptr, nullptr, nullptr);
    capture::ring.closeOverflow();
    std::size_t handedOn = 0;
    for (;;) {
      const auto chunk = capture::ring.peek(4096, 4096);
      if (chunk.bytes == 0) break;
      handedOn += chunk.bytes;
      capture::ring.release(chunk);
    }
    // What found no room comes as silence of its whole length.
    if (handedOn != expected) std::abort();
    // Whole frames of the announced width, always.
    if (handedOn % frameBytes != 0) std::abort();
  }
  return 0;
}
