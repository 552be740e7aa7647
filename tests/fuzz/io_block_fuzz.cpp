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
  capture::ring.allocate(in.next(1200) * frameBytes, frameBytes);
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
    list->mBuffers[i] = {1, bytes, block};
  }

  std::size_t expected = 0;
  if (count > 0) {
    const auto& first = list->mBuffers[0];
    const auto channels = static_cast<std::size_t>(capture::channels);
    if (capture::interleaved || (count == 1 && channels == 1)) {
      const std::size_t frame = 4 * channels;
      // A buffer without data is silence of its whole frames all the same.
      expected = first.mDataByteSize / frame * frame;
    } else {
      // Planar: frames of the announced width, whatever the buffer count.
      const std::size_t unit = channels * 4;
      expected = unit > capture::ring.capacity() ? 0 : first.mDataByteSize / 4 * unit;
    }
  }
  // Twice, so that the second call starts elsewhere in the ring and wraps.
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t droppedBefore = capture::ring.droppedBytes();
    capture::ioBlock(nullptr, list, nullptr, nullptr, nullptr);
    capture::ring.closeOverflow();
    const std::uint64_t dropped = capture::ring.droppedBytes() - droppedBefore;
    std::size_t handedOn = 0;
    for (;;) {
      const auto chunk = capture::ring.peek(4096, 4096);
      if (chunk.bytes == 0) break;
      handedOn += chunk.bytes;
      capture::ring.release(chunk);
    }
    const std::size_t silence = std::min<std::size_t>(dropped, capture::ring.capacity());
    if (handedOn != expected - dropped + silence) std::abort();
    // Whole frames of the announced width, always.
    if (handedOn % frameBytes != 0) std::abort();
  }
  return 0;
}
