// The libpulse backend linked alone: no run-time choice.
#include "coreaudio/backends/backend.h"

namespace coreaudio::backends {

const Backend& backend() {
  static const Backend& chosen = pulse.available() ? pulse : absent;
  return chosen;
}

}  // namespace coreaudio::backends
