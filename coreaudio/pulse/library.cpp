// Loading libpulse's table (library.h).
#include "coreaudio/pulse/library.h"

#include "coreaudio/backends/run_time_library.h"

namespace coreaudio::pulse {

Library library;

bool loadLibrary() {
  static const bool loaded = [] {
    void* handle = backends::openLibrary("libpulse.so.0");
    if (!handle) return false;
    Library found;
    bool complete = true;
#define VESK_LIBPULSE_RESOLVE(name) \
  complete = backends::resolve(handle, #name, found.name) && complete;
    VESK_LIBPULSE_FUNCTIONS(VESK_LIBPULSE_RESOLVE)
#undef VESK_LIBPULSE_RESOLVE
    if (!complete) {
      backends::closeLibrary(handle);
      return false;
    }
    library = found;
    return true;
  }();
  return loaded;
}

}  // namespace coreaudio::pulse
