// The raw PCM stream between ioBlock and the writer thread: a preallocated
// single-producer, single-consumer ring of bytes.
//
// The producer is ioBlock on the device's IO thread; it copies or interleaves
// straight into the ring (reserve, fill, commit) and never waits: no lock, no
// allocation, no system call. The consumer is the writer thread, the only
// code that touches standard output (peek, write, release).
//
// The stream is a clock: when the reader falls so far behind that a call's
// frames do not fit, those frames are dropped and counted, and once room
// returns the ring hands the consumer the same number of silent bytes, at the
// place where the dropped frames belonged. A gap is a count, not bytes held:
// however long the reader stayed away, its silence is the whole length of
// what was dropped, handed on as fast as the consumer takes it (the frames
// that arrive meanwhile wait behind it in the ring, and overflow in turn if
// it does not take them in time). Everything is in whole frames of the call
// that produced them.
//
// Publication order. The producer publishes a gap (its slot, then `gapTail_`
// with release) before it commits the bytes that follow the gap (`write_`
// with release); the consumer loads `write_` (acquire) first and the gap
// list's tail second. So whatever bytes the consumer sees, it also sees every
// gap placed before them, and never hands on bytes past a gap it has not
// consumed: read the other way round, a gap and the bytes after it published
// between the two loads would leave that gap behind the read position for
// good. The consumer frees a gap's slot (`gapHead_`, release) only after it
// has read the slot; the producer loads `gapHead_` (acquire) before it
// reuses one. Bytes are freed the same way: the consumer stores `read_`
// (release) after it has handed them on, the producer loads it (acquire)
// before it writes over them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace capture {

class StreamRing {
 public:
  StreamRing() = default;
  ~StreamRing() { delete[] storage_; }
  StreamRing(const StreamRing&) = delete;
  StreamRing& operator=(const StreamRing&) = delete;

  // Makes room for `capacityBytes`, rounded down to whole frames of
  // `frameBytes`, with every page touched so that the IO thread takes no page
  // fault. Forgets everything. Call only while no producer or consumer runs.
  void allocate(std::size_t capacityBytes, std::size_t frameBytes);
  std::size_t capacity() const { return capacity_; }
  std::size_t frameBytes() const { return frameBytes_; }

  // ---- producer (the IO thread) ----------------------------------------------

  // Where the next bytes go: up to two pieces, the second one from the
  // ring's start once the first reaches its end.
  struct Space {
    unsigned char* first = nullptr;
    std::size_t firstBytes = 0;
    unsigned char* second = nullptr;
    std::size_t secondBytes = 0;
    std::size_t bytes() const { return firstBytes + secondBytes; }
  };

  // Room for `bytes` (whole units of `unit` bytes), or for as many whole
  // units as fit; none while an overflow is still open and the whole call
  // does not fit yet (a call bigger than the ring: until the ring is empty).
  // Fill the space, then commit.
  Space reserve(std::size_t bytes, std::size_t unit);
  // Publishes the filled space; the `requested - space.bytes()` bytes that
  // found no room are dropped and counted as silence to come.
  void commit(const Space& space, std::size_t requested);
  // Bytes committed that the consumer has not handed on yet (what it is
  // handing on now included).
  std::size_t unreadBytes() const {
    return static_cast<std::size_t>(write_.load(std::memory_order_relaxed) -
                                    read_.load(std::memory_order_acquire));
  }
  // Publishes an overflow that is still open as silence at the stream's end.
  // Call once the producer has stopped for good (after the device stopped).
  void closeOverflow();

  // ---- consumer (the writer thread) ------------------------------------------

  // The next stretch of the stream: bytes of the ring, or `data` null for
  // that many silent bytes. `bytes` is 0 when there is nothing to hand on.
  struct Chunk {
    const unsigned char* data = nullptr;
    std::size_t bytes = 0;
  };
  Chunk peek(std::size_t maxBytes, std::size_t maxSilentBytes);
  // The chunk has been handed on (all of it, or its first `bytes` bytes).
  void release(const Chunk& chunk);

  // Bytes dropped since allocate (any thread; for tests and benchmarks).
  std::uint64_t droppedBytes() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Where silence goes: at stream position `position`, `bytes` of it (all
  // that the overflow dropped, whatever the ring's size).
  struct Gap {
    std::uint64_t position;
    std::uint64_t bytes;
  };
  // Overflows noted at a time while the producer runs; one slot more is kept
  // for the overflow closed at the end, so that its silence always has one.
  static constexpr std::size_t kGapSlots = 16;
  static constexpr std::size_t kGapSlotsHeld = kGapSlots + 1;

  bool publishGap(std::uint64_t position, std::size_t slots);

  unsigned char* storage_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t frameBytes_ = 4;
  Gap gaps_[kGapSlotsHeld] = {};

  // Positions count bytes of the stream since allocate; each side writes its
  // own and reads the other's. Kept on separate cache lines.
  alignas(64) std::atomic<std::uint64_t> write_{0};
  std::atomic<std::uint64_t> gapTail_{0};
  std::size_t writeOffset_ = 0;  // producer only: write_ within the storage
  std::uint64_t openDrop_ = 0;   // producer only: dropped, no gap published yet
  alignas(64) std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> gapHead_{0};
  std::size_t readOffset_ = 0;     // consumer only: read_ within the storage
  std::uint64_t silenceLeft_ = 0;  // consumer only: of the gap being handed on
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace capture
