// The format listener and the hand-off of conversion paths to ioBlock.
#include "capture/format_change.h"

#include <cmath>
#include <cstring>

#include "capture/capture.h"

namespace capture {

using namespace coreaudio;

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

// The listener's own state: its reports come one at a time.
AudioStreamBasicDescription lastSeen{};
bool ended = false;
// Reports in a row whose rates disagreed, and how many are waited out.
int unsettledReports = 0;
constexpr int kUnsettledReports = 3;

bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::atomic<double> rateDelivered{0.0};
std::atomic<std::uint32_t> sampleBytesDelivered{sizeof(float)};
static_assert(std::atomic<double>::is_always_lock_free);

// The format the stream announced, delivered as it is. The layout is not
// compared: ioBlock takes it from each cycle's buffer list, whatever the
// flags say.
bool isAnnounced(const AudioStreamBasicDescription& now) {
  const std::uint32_t nowChannels = now.mChannelsPerFrame == 0 ? 1 : now.mChannelsPerFrame;
  const std::uint32_t layout = kFormatFlagIsNonInterleaved;
  return now.mSampleRate == format.mSampleRate &&
         nowChannels == static_cast<std::uint64_t>(channels) && now.mFormatID == format.mFormatID &&
         (now.mFormatFlags & ~layout) == (format.mFormatFlags & ~layout) &&
         now.mBitsPerChannel == format.mBitsPerChannel;
}

void end(OSStatus failure) {
  ended = true;
  auto path = std::make_unique<IoPath>();
  path->kind = IoPath::Kind::drop;
  ioPaths.offer(std::move(path));
  if (auto* handler = unconvertibleHandler.load(std::memory_order_acquire)) handler(failure);
}

// Any report: what the device delivers now is read afresh, whichever
// property changed (a new tap format shows in the aggregate's once it
// follows).
void onChange(OSStatus reportStatus) {
  if (ended) return;
  AudioStreamBasicDescription now{};
  Delivery delivery = Delivery::settled;
  OSStatus failure = reportStatus != 0 ? reportStatus : readDeliveredFormat(now, delivery);
  // A stream list being rebuilt: the report of the new one follows.
  if (failure == 0 && delivery == Delivery::noStream) return;
  // The rates disagree while a change is under way: read again a few times,
  // then take the stream's, which is what the IO block gets.
  if (failure == 0 && delivery == Delivery::changing && unsettledReports < kUnsettledReports) {
    ++unsettledReports;
    requestFormatReport(aggregateID);
    return;
  }
  unsettledReports = 0;
  // The first reports repeat the format read at set-up; the HAL may repeat
  // one too.
  if (failure == 0 && sameFormat(now, lastSeen)) return;
  if (failure == 0) failure = followFormat(now);
  if (failure != 0) end(failure);
}

void onTapFormat(OSStatus readStatus, const AudioStreamBasicDescription& /*tapFormat*/) {
  onChange(readStatus);
}

void onDeviceFormat() {
  onChange(0);
}

OSStatus readProperty(AudioObjectID object, std::uint32_t selector, std::uint32_t scope,
                      UInt32& size, void* data) {
  const AudioObjectPropertyAddress address{selector, scope, 0};
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, data);
}

}  // namespace

OSStatus readDeliveredFormat(AudioStreamBasicDescription& delivered, Delivery& delivery) {
  delivery = Delivery::noStream;
  Float64 rate = 0.0;
  UInt32 size = sizeof rate;
  OSStatus result = readProperty(aggregateID, kNominalSampleRate, kScopeGlobal, size, &rate);
  if (result != 0) return result;
  // The input stream: the first one of the device's input scope. The list
  // can be empty right after the device is made, and any stream id read
  // before a change of it is stale.
  AudioObjectID stream = 0;
  size = sizeof stream;
  result = readProperty(aggregateID, kDeviceStreams, kScopeInput, size, &stream);
  if (result != 0) return result;
  if (size < sizeof stream || stream == 0) return 0;
  AudioStreamBasicDescription read{};
  size = sizeof read;
  result = readProperty(stream, kVirtualFormat, kScopeGlobal, size, &read);
  if (result != 0) return result;
  delivered = read;
  // A rate that is no rate (NaN, infinite, not above 0) is no change under
  // way that another read could settle: it is judged at once, before a
  // cycle of it is taken for the announced format.
  const bool usable = std::isfinite(read.mSampleRate) && read.mSampleRate > 0.0;
  delivery = !usable || read.mSampleRate == rate ? Delivery::settled : Delivery::changing;
  return 0;
}

OSStatus followFormat(const AudioStreamBasicDescription& delivered) {
  auto path = std::make_unique<IoPath>();
  OSStatus failure = 0;
  if (isAnnounced(delivered)) {
    path->kind = IoPath::Kind::plain;
  } else {
    path->kind = IoPath::Kind::convert;
    path->converter = FormatConverter::make(delivered, format.mSampleRate,
                                            static_cast<std::uint32_t>(channels), &failure);
    if (failure == 0 && path->converter == nullptr) failure = kUnsupportedFormatStatus;
  }
  if (failure != 0) return failure;
  lastSeen = delivered;
  rateDelivered.store(delivered.mSampleRate, std::memory_order_relaxed);
  sampleBytesDelivered.store(delivered.mBitsPerChannel >= 8 ? delivered.mBitsPerChannel / 8 : 1,
                             std::memory_order_relaxed);
  ioPaths.offer(std::move(path));
  return 0;
}

double deliveredRate() {
  return rateDelivered.load(std::memory_order_relaxed);
}

std::uint32_t deliveredSampleBytes() {
  return sampleBytesDelivered.load(std::memory_order_relaxed);
}

void watchFormat(void (*onUnconvertible)(OSStatus failure)) {
  unconvertibleHandler.store(onUnconvertible, std::memory_order_release);
  ended = false;
  AudioTapAddFormatListener(tapID, onTapFormat);
  AudioDeviceAddFormatListener(aggregateID, onDeviceFormat);
}

}  // namespace capture
