// Loading libpulse's table (library.h).
#include "coreaudio/pulse/library.h"

namespace coreaudio::pulse {

VESK_RUN_TIME_LIBRARY_LOADER("libpulse.so.0", VESK_LIBPULSE_FUNCTIONS)

}  // namespace coreaudio::pulse
