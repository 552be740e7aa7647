// The platform-free half of lifecycle/: the first exit request, the parent
// check, the device's listeners and the one ending every capture exit path
// runs.
#include "lifecycle/lifecycle.h"

#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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

// The ending: begun once; the error line taken by whoever writes it first
// (the ending itself, or its hard bound); whether the process must end
// without exit-time destructors.
std::atomic<bool> ending{false};
std::atomic<bool> lineTaken{false};
std::atomic<bool> endWithoutDestructors{false};

// The error line an ending reports, if it reports one.
std::optional<app::Event> errorEvent(ExitReason reason, std::int32_t status) {
  const char* what = nullptr;
  if (reason == ExitReason::deviceLost) what = "The system audio stopped (";
  if (reason == ExitReason::formatLost) what = "The system audio format changed (";
  if (reason == ExitReason::writeFailed) what = "Could not write the audio stream (";
  if (what == nullptr) return std::nullopt;
  return app::Event{{"event", "error"},
                    {"code", "tap-failed"},
                    {"message", what + std::to_string(status) + ")."}};
}

[[noreturn]] void finish(int code) {
  if (endWithoutDestructors.load(std::memory_order_acquire)) ::_exit(code);
  std::exit(code);
}

// The hard bound, on a thread of its own that takes no signals: at
// `deadline` the process ends, whatever the ending still waits for.
void boundEnding(std::chrono::steady_clock::time_point deadline, ExitReason reason,
                 std::int32_t status) {
  const std::optional<app::Event> line = errorEvent(reason, status);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    std::thread([deadline, line] {
      std::this_thread::sleep_until(deadline);
      if (line && !lineTaken.exchange(true, std::memory_order_acq_rel)) {
        app::emitBy(std::chrono::steady_clock::now() + kExitMargin, *line);
      }
      ::_exit(line ? 1 : 0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the ending is then only as bounded as its calls.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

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

bool endingBegun() {
  return ending.load(std::memory_order_acquire) || exitRequested();
}

void endFirstRequest(bool duringStart) {
  if (duringStart) endWithoutDestructors.store(true, std::memory_order_release);
  const std::uint64_t request = firstRequest.load(std::memory_order_acquire);
  const auto reason = static_cast<ExitReason>((request >> 32) - 1);
  if (reason == ExitReason::terminate) handleTermination();
  endCapture(reason, static_cast<std::int32_t>(static_cast<std::uint32_t>(request)));
}

void watchDevice() {
  capture::watchDevice(onDeviceLost, onFormatLost);
}

void endCapture(ExitReason reason, std::int32_t status) {
  ending.store(true, std::memory_order_release);
  const auto deadline = std::chrono::steady_clock::now() + kHardExitAfter;
  boundEnding(deadline, reason, status);
  capture::tearDown(kDrainBound);
  // The error line has what is left of the bound: standard error on a full
  // pipe or a stopped terminal does not hold the exit.
  const std::optional<app::Event> line = errorEvent(reason, status);
  if (line && !lineTaken.exchange(true, std::memory_order_acq_rel)) app::emitBy(deadline, *line);
  finish(line ? 1 : 0);
}

void handleTermination() {
  endCapture(ExitReason::terminate, 0);
}

}  // namespace lifecycle
