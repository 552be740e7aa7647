// The native PipeWire backend linked alone: no run-time choice.
#include "coreaudio/backends/backend.h"

namespace coreaudio::backends {

const Backend& backend() {
  return pipewire;
}

}  // namespace coreaudio::backends
