// The platform-free half of lifecycle/: the first exit request, the parent
// check, the device's listeners and the one ending every capture exit path
// runs.
#include "lifecycle/lifecycle.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/events/events.h"
#include "capture/capture.h"

namespace lifecycle {
namespace {

// Written by prepare before any other thread runs.
pid_t recordedParent = 0;

// The first exit request, packed as (reason + 1) << 32 | status; 0 while
// none.
std::atomic<std::uint64_t> firstRequest{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "requestExit must not take a lock");

// On the backend's listener thread: they only record and wake.
void onDeviceLost(coreaudio::OSStatus status) {
  requestExit(ExitReason::deviceLost, status);
}
void onFormatLost(coreaudio::OSStatus status) {
  requestExit(ExitReason::formatLost, status);
}

}  // namespace

void streamFailed(int error) {
  requestExit(error == EPIPE ? ExitReason::readerGone : ExitReason::writeFailed, error);
}

void recordParent() {
  recordedParent = ::getppid();
}

pid_t parentAtStart() {
  return recordedParent;
}

bool parentGone() {
  const pid_t parent = ::getppid();
#if defined(__APPLE__)
  if (parent == 1) return true;
#endif
  return parent != recordedParent;
}

bool takeFirstRequest(ExitReason reason, std::int32_t status) {
  std::uint64_t none = 0;
  const std::uint64_t request =
      (static_cast<std::uint64_t>(reason) + 1) << 32 | static_cast<std::uint32_t>(status);
  return firstRequest.compare_exchange_strong(none, request, std::memory_order_acq_rel);
}

bool exitRequested() {
  return firstRequest.load(std::memory_order_acquire) != 0;
}

ExitReason requestedReason() {
  return static_cast<ExitReason>((firstRequest.load(std::memory_order_acquire) >> 32) - 1);
}

void endFirstRequest() {
  const std::uint64_t request = firstRequest.load(std::memory_order_acquire);
  const auto reason = static_cast<ExitReason>((request >> 32) - 1);
  if (reason == ExitReason::terminate) handleTermination();
  endCapture(reason, static_cast<std::int32_t>(static_cast<std::uint32_t>(request)));
}

void watchDevice() {
  capture::watchDevice(onDeviceLost, onFormatLost);
}

void endCapture(ExitReason reason, std::int32_t status) {
  const auto deadline = std::chrono::steady_clock::now() + kEndingBound - kExitMargin;
  capture::tearDown(kDrainBound);
  // The error line has what is left of the ending's second: standard error
  // on a full pipe or a stopped terminal does not hold the exit.
  if (reason == ExitReason::deviceLost) {
    app::failBy(deadline, "tap-failed",
                "The system audio stopped (" + std::to_string(status) + ").");
  }
  if (reason == ExitReason::formatLost) {
    app::failBy(deadline, "tap-failed",
                "The system audio format changed (" + std::to_string(status) + ").");
  }
  if (reason == ExitReason::writeFailed) {
    app::failBy(deadline, "tap-failed",
                "Could not write the audio stream (" + std::to_string(status) + ").");
  }
  std::exit(0);
}

void handleTermination() {
  endCapture(ExitReason::terminate, 0);
}

}  // namespace lifecycle
