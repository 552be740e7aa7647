// The one teardown every capture exit path runs.
#include "lifecycle/lifecycle.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/events.h"
#include "capture/capture.h"
#include "capture/stream_clock.h"
#include "capture/stream_writer.h"

namespace lifecycle {

void cleanup() {
  coreaudio::AudioHardwareDestroyAggregateDevice(capture::aggregateID);
  coreaudio::AudioHardwareDestroyProcessTap(capture::tapID);
}

void endCapture(ExitReason reason, std::int32_t status) {
  const auto deadline = std::chrono::steady_clock::now() + kEndingBound - kExitMargin;
  // The IO block never waits, so the device stops at once.
  coreaudio::AudioDeviceStop(capture::aggregateID, capture::procID);
  capture::stopStreamClock();
  if (capture::procID != nullptr) {
    coreaudio::AudioDeviceDestroyIOProcID(capture::aggregateID, capture::procID);
  }
  // No listener runs from here on: none can touch what the exit tears down.
  coreaudio::removeListeners();
  cleanup();
  // What the reader has not taken yet, if it takes it soon; a writer blocked
  // on a reader that stopped reading is left behind.
  capture::finishStreamWriter(kDrainBound);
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
