// The format listener and the hand-off of conversion paths to ioBlock.
#include "capture/format_change.h"

#include <cstring>

#include "capture/capture.h"

namespace capture {

PathHandOff& ioPaths = *new PathHandOff();

PathHandOff::~PathHandOff() {
  reclaim();
  delete offered_.exchange(nullptr);
  delete active_;
}

void PathHandOff::reclaim() {
  IoPath* path = retired_.exchange(nullptr, std::memory_order_acquire);
  while (path != nullptr) {
    IoPath* next = path->nextRetired;
    delete path;
    path = next;
  }
}

void PathHandOff::offer(std::unique_ptr<IoPath> path) {
  reclaim();
  // An offer still there was never taken, so the IO thread never saw it.
  delete offered_.exchange(path.release(), std::memory_order_acq_rel);
}

IoPath* PathHandOff::current() {
  IoPath* next = offered_.exchange(nullptr, std::memory_order_acq_rel);
  if (next == nullptr) return active_;
  if (active_ != nullptr) {
    // Push-only here and take-all in reclaim(), so no ABA.
    active_->nextRetired = retired_.load(std::memory_order_relaxed);
    while (!retired_.compare_exchange_weak(active_->nextRetired, active_, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
  }
  active_ = next;
  return active_;
}

namespace {

std::atomic<void (*)(OSStatus)> unconvertibleHandler{nullptr};

// The listener's own state: it runs on one thread at a time.
AudioStreamBasicDescription lastSeen{};
bool ended = false;

bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The format the stream announced, delivered as it is.
bool isAnnounced(const AudioStreamBasicDescription& now) {
  const std::uint32_t nowChannels = now.mChannelsPerFrame == 0 ? 1 : now.mChannelsPerFrame;
  const bool nowInterleaved = (now.mFormatFlags & kFormatFlagIsNonInterleaved) == 0;
  return now.mSampleRate == format.mSampleRate &&
         nowChannels == static_cast<std::uint64_t>(channels) && nowInterleaved == interleaved &&
         now.mFormatID == format.mFormatID && now.mFormatFlags == format.mFormatFlags &&
         now.mBitsPerChannel == format.mBitsPerChannel;
}

// The layer's format listener, on its backend thread.
void onFormatChanged(OSStatus readStatus, const AudioStreamBasicDescription& now) {
  if (ended) return;
  OSStatus failure = readStatus;
  // The first report repeats the format read at set-up; the HAL may repeat
  // one too.
  if (failure == 0 && sameFormat(now, lastSeen)) return;
  auto path = std::make_unique<IoPath>();
  if (failure == 0 && isAnnounced(now)) {
    path->kind = IoPath::Kind::plain;
  } else if (failure == 0) {
    path->kind = IoPath::Kind::convert;
    path->converter = FormatConverter::make(now, format.mSampleRate,
                                            static_cast<std::uint32_t>(channels), &failure);
  }
  if (failure != 0) {
    ended = true;
    path->kind = IoPath::Kind::drop;
    path->converter.reset();
    ioPaths.offer(std::move(path));
    if (auto* handler = unconvertibleHandler.load(std::memory_order_acquire)) handler(failure);
    return;
  }
  lastSeen = now;
  ioPaths.offer(std::move(path));
}

}  // namespace

void watchFormat(void (*onUnconvertible)(OSStatus failure)) {
  unconvertibleHandler.store(onUnconvertible, std::memory_order_release);
  lastSeen = format;
  ended = false;
  AudioTapAddFormatListener(tapID, onFormatChanged);
}

}  // namespace capture
