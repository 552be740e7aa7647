// The native PipeWire backend linked alone: no run-time choice.
#include "coreaudio/backends/backend.h"
#include "coreaudio/pipewire/library.h"

namespace coreaudio::backends {

const Backend& backend() {
  // The library only: the daemon is not probed.
  static const Backend& chosen = pipewire::loadLibrary() ? pipewire : absent;
  return chosen;
}

}  // namespace coreaudio::backends
