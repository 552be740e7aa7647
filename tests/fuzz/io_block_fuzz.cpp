// ioBlock on arbitrary buffer lists: any count, any sizes, null pointers.
// Each channel buffer is a heap block of exactly its claimed size, so an
// over-read is caught; every call must write exactly the whole frames due.
#include <fcntl.h>
#include <unistd.h>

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
  static const int sink = [] {
    const int fd = ::open("/tmp", O_TMPFILE | O_RDWR, 0600);
    return fd >= 0 ? fd : ::open("/dev/null", O_WRONLY);
  }();
  Reader in{data, size};
  capture::out = sink;
  capture::interleaved = in.next(2) == 0;
  capture::channels = 1 + in.next(12);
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

  const off_t before = ::lseek(sink, 0, SEEK_CUR);
  capture::ioBlock(nullptr, list, nullptr, nullptr, nullptr);
  const off_t after = ::lseek(sink, 0, SEEK_CUR);
  if (before < 0 || after < 0) return 0;  // /dev/null keeps no offset

  std::size_t expected = 0;
  if (count > 0) {
    const auto& first = list->mBuffers[0];
    const auto channels = static_cast<std::size_t>(capture::channels);
    if (capture::interleaved || count == 1) {
      const std::size_t frame = 4 * (capture::interleaved ? channels : 1);
      expected = first.mData == nullptr ? 0 : first.mDataByteSize / frame * frame;
    } else {
      expected = first.mDataByteSize / 4 * std::min<std::size_t>(count, channels) * 4;
    }
  }
  if (static_cast<std::size_t>(after - before) != expected) std::abort();
  if (after > (1 << 24)) ::ftruncate(sink, 0), ::lseek(sink, 0, SEEK_SET);
  return 0;
}
