// Following the delivered format. The stream announces the tap's format, but
// the IO block gets what the aggregate device delivers: its input stream's
// virtual format at its nominal rate, which can differ from the start (an
// interface at another rate) and change mid-capture (a headset's call
// profile). Where it differs from the announced format, a converter is
// prepared (at set-up on the main thread, later on the layer's listener
// thread) and handed to ioBlock without a lock; a change back to the
// announced format returns ioBlock to its plain path; a format that cannot be
// converted ends the capture.
#pragma once

#include <atomic>
#include <memory>

#include "capture/format_converter.h"
#include "coreaudio/coreaudio.h"

namespace capture {

// How ioBlock turns one cycle into stream bytes.
struct IoPath {
  enum class Kind : std::uint8_t {
    plain,    // as delivered: the announced format
    convert,  // through `converter`
    drop,     // nothing: the format cannot be used and the capture is ending
  };
  Kind kind = Kind::plain;
  std::unique_ptr<FormatConverter> converter;
  IoPath* nextRetired = nullptr;  // link in the list of paths to free
};

// Hands paths from one preparing thread to the IO thread. Neither side
// waits: the IO thread takes an offer with one exchange and puts the path it
// replaced on a lock-free list, which the preparing thread frees later.
class PathHandOff {
 public:
  PathHandOff() = default;
  ~PathHandOff();
  PathHandOff(const PathHandOff&) = delete;
  PathHandOff& operator=(const PathHandOff&) = delete;

  // Preparing thread (one at a time). Frees what the IO thread has retired,
  // and an earlier offer the IO thread never took.
  void offer(std::unique_ptr<IoPath> path);

  // IO thread: the path to use for this cycle; null until the first offer.
  // Never allocates, frees or waits.
  IoPath* current();

 private:
  void reclaim();

  std::atomic<IoPath*> offered_{nullptr};
  std::atomic<IoPath*> retired_{nullptr};
  IoPath* active_ = nullptr;  // the IO thread's alone
  static_assert(std::atomic<IoPath*>::is_always_lock_free);
};

// The hand-off ioBlock reads. Never destroyed: a listener may still offer a
// path while the process exits.
extern PathHandOff& ioPaths;

// How settled what the device delivers reads.
enum class Delivery : std::uint8_t {
  settled,   // the format, its rate agreeing with the nominal rate
  changing,  // the stream's rate and the nominal rate disagree: a change is
             // under way, and both are to be read again
  noStream,  // no input stream listed (yet): nothing read
};

// What the aggregate device `aggregateID` delivers to the IO block: its input
// stream's virtual format ("sfmt"), rate included, which is what the IO block
// gets; the device's nominal rate ("nsrt") only tells whether a change is
// under way. The stream list ("stm#") is read afresh each time. A failed read
// answers its status.
OSStatus readDeliveredFormat(AudioStreamBasicDescription& delivered, Delivery& delivery);

// Makes ioBlock take `delivered` from its next cycle on: as it is when it is
// the announced format, else converted. Answers kUnsupportedFormatStatus,
// and changes nothing, when it cannot be converted. Set-up calls it on the
// main thread before the device starts; later only the listener does.
OSStatus followFormat(const AudioStreamBasicDescription& delivered);

// What the device delivers as the last followFormat took it, for the stream
// clock on the IO thread: its rate, and the bytes of one sample. Written
// before the path for it is offered; read relaxed (a cycle read across a
// change at worst re-anchors the clock once more).
double deliveredRate();
std::uint32_t deliveredSampleBytes();

// Adds the layer's format listeners on the tap and on the aggregate device;
// each report reads the delivered format afresh and follows it. A format the
// tool cannot convert, or cannot read, calls `onUnconvertible` with the
// status to report, once, on the listener's thread: it must only record and
// wake. Call once, on the main thread, after set-up.
void watchFormat(void (*onUnconvertible)(OSStatus failure));

}  // namespace capture
