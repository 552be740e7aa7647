// Loading libpipewire's table (library.h).
#include "coreaudio/pipewire/library.h"

namespace coreaudio::pipewire {

VESK_RUN_TIME_LIBRARY_LOADER("libpipewire-0.3.so.0", VESK_LIBPIPEWIRE_FUNCTIONS)

}  // namespace coreaudio::pipewire
