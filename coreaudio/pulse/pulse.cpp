// The audio layer over the desktop sound server (PulseAudio, or PipeWire
// through pipewire-pulse), reached with libpulse: the capture is a recording
// stream on every output's monitor, mixed (MonitorCapture), whose IO block
// is called once per cycle of about 21 ms (1024 frames at 48 kHz), silent
// cycles through outages; the process objects are a snapshot of the
// server's clients. A choice of processes records the chosen applications'
// playback streams one by one instead of the outputs. Statuses are the
// negated libpulse error codes (pulse/def.h) that backends/layer.cpp lists.
#include <memory>

#include "coreaudio/backends/backend.h"
#include "coreaudio/pulse/library.h"
#include "coreaudio/pulse/monitor_capture.h"
#include "coreaudio/pulse/process_list.h"

namespace coreaudio::backends {

const Backend pulse = {
    "libpulse",
    coreaudio::pulse::loadLibrary,  // then reports for itself when no server answers
    []() -> std::unique_ptr<MonitorSource> {
      return std::make_unique<coreaudio::pulse::MonitorCapture>();
    },
    coreaudio::pulse::setUpDeadline,
    coreaudio::pulse::snapshotProcesses,
    true,  // followsProcesses: a choice records the sink inputs it takes
};

}  // namespace coreaudio::backends
