// Following the tap's format mid-capture. When the device starts delivering
// another rate or channel count than the stream announced, a converter is
// prepared on the layer's listener thread and handed to ioBlock without a
// lock; a change back to the announced format returns ioBlock to its plain
// path; a format that cannot be converted ends the capture.
#pragma once

#include <atomic>
#include <memory>

#include "capture/format_converter.h"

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

// Adds the layer's format listener on the tap. A format the tool cannot
// convert calls `onUnconvertible` with the status to report, once, on the
// listener's thread: it must only record and wake. Call once, on the main
// thread, after set-up.
void watchFormat(void (*onUnconvertible)(OSStatus failure));

}  // namespace capture
