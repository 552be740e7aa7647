// The stream ring: see stream_ring.h.
#include "capture/stream_ring.h"

#include <algorithm>
#include <new>

namespace capture {

void StreamRing::allocate(std::size_t capacityBytes, std::size_t frameBytes) {
  frameBytes_ = frameBytes == 0 ? 4 : frameBytes;
  capacity_ = capacityBytes / frameBytes_ * frameBytes_;
  delete[] storage_;
  // Zero-filled: every page is touched here, not on the IO thread.
  storage_ = capacity_ == 0 ? nullptr : new (std::nothrow) unsigned char[capacity_]();
  if (storage_ == nullptr) capacity_ = 0;
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  gapTail_.store(0, std::memory_order_relaxed);
  gapHead_.store(0, std::memory_order_relaxed);
  dropped_.store(0, std::memory_order_relaxed);
  writeOffset_ = 0;
  readOffset_ = 0;
  openDrop_ = 0;
  silenceLeft_ = 0;
}

namespace {

// Offsets advance without a division: a step never exceeds the capacity.
std::size_t advance(std::size_t offset, std::size_t bytes, std::size_t capacity) {
  offset += bytes;
  return offset >= capacity ? offset - capacity : offset;
}

}  // namespace

bool StreamRing::publishGap(std::uint64_t position, std::size_t slots) {
  const std::uint64_t tail = gapTail_.load(std::memory_order_relaxed);
  if (tail - gapHead_.load(std::memory_order_acquire) >= slots) return false;
  gaps_[tail % kGapSlotsHeld] = {position, openDrop_};
  gapTail_.store(tail + 1, std::memory_order_release);
  openDrop_ = 0;
  return true;
}

StreamRing::Space StreamRing::reserve(std::size_t bytes, std::size_t unit) {
  if (capacity_ == 0 || unit == 0) return {};
  const std::uint64_t write = write_.load(std::memory_order_relaxed);
  const auto free =
      static_cast<std::size_t>(capacity_ - (write - read_.load(std::memory_order_acquire)));
  if (openDrop_ > 0) {
    // The dropped frames end where this call begins: their silence goes here,
    // but only once the whole call fits, so that the overflow ends for good;
    // a call bigger than the ring once the ring is empty, or it never would.
    if (free < std::min(bytes, capacity_) || !publishGap(write, kGapSlots)) return {};
  }
  // Whole units; `bytes` is one already.
  const std::size_t fit = bytes <= free ? bytes : free / unit * unit;
  const std::size_t first = std::min(fit, capacity_ - writeOffset_);
  return {storage_ + writeOffset_, first, storage_, fit - first};
}

void StreamRing::commit(const Space& space, std::size_t requested) {
  if (space.bytes() > 0) {
    writeOffset_ = advance(writeOffset_, space.bytes(), capacity_);
    write_.store(write_.load(std::memory_order_relaxed) + space.bytes(), std::memory_order_release);
  }
  if (requested > space.bytes()) {
    openDrop_ += requested - space.bytes();
    dropped_.fetch_add(requested - space.bytes(), std::memory_order_relaxed);
  }
}

void StreamRing::closeOverflow() {
  // Without a ring there is no stream whose time the silence would keep.
  if (openDrop_ > 0 && capacity_ > 0)
    publishGap(write_.load(std::memory_order_relaxed), kGapSlotsHeld);
}

StreamRing::Chunk StreamRing::peek(std::size_t maxBytes, std::size_t maxSilentBytes) {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  // `write_` first: every gap published before the bytes it shows is then
  // seen in the gap list (see the order in stream_ring.h).
  const std::uint64_t write = write_.load(std::memory_order_acquire);
  std::uint64_t head = gapHead_.load(std::memory_order_relaxed);
  const std::uint64_t tail = gapTail_.load(std::memory_order_acquire);
  if (silenceLeft_ == 0 && head != tail && gaps_[head % kGapSlotsHeld].position == read) {
    silenceLeft_ = gaps_[head % kGapSlotsHeld].bytes;
    gapHead_.store(++head, std::memory_order_release);
  }
  if (silenceLeft_ > 0) {
    return {nullptr,
            static_cast<std::size_t>(std::min<std::uint64_t>(silenceLeft_, maxSilentBytes))};
  }
  std::uint64_t available = write - read;
  // Bytes after the next gap wait until its silence has been handed on.
  if (head != tail) available = std::min(available, gaps_[head % kGapSlotsHeld].position - read);
  if (available == 0) return {};
  const std::size_t bytes = std::min<std::uint64_t>({available, capacity_ - readOffset_, maxBytes});
  return {storage_ + readOffset_, bytes};
}

void StreamRing::release(const Chunk& chunk) {
  if (chunk.data == nullptr) {
    silenceLeft_ -= std::min<std::uint64_t>(chunk.bytes, silenceLeft_);
    return;
  }
  readOffset_ = advance(readOffset_, chunk.bytes, capacity_);
  read_.store(read_.load(std::memory_order_relaxed) + chunk.bytes, std::memory_order_release);
}

}  // namespace capture
