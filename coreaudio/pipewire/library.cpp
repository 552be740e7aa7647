// Loading libpipewire's table (library.h).
#include "coreaudio/pipewire/library.h"

#include "coreaudio/backends/run_time_library.h"

namespace coreaudio::pipewire {

Library library;

bool loadLibrary() {
  static const bool loaded = [] {
    void* handle = backends::openLibrary("libpipewire-0.3.so.0");
    if (!handle) return false;
    Library found;
    bool complete = true;
#define VESK_LIBPIPEWIRE_RESOLVE(name) \
  complete = backends::resolve(handle, #name, found.name) && complete;
    VESK_LIBPIPEWIRE_FUNCTIONS(VESK_LIBPIPEWIRE_RESOLVE)
#undef VESK_LIBPIPEWIRE_RESOLVE
    if (!complete) {
      backends::closeLibrary(handle);
      return false;
    }
    library = found;
    return true;
  }();
  return loaded;
}

}  // namespace coreaudio::pipewire
