// The top of the house: startup and mode selection. run, on the main thread,
// orders the phases of both modes: mic-users (micusers/), or set-up
// (capture/) under the supervision of lifecycle/, then lifecycle's main loop.
#pragma once

namespace app {

// True when any argument, element 0 included, is exactly "--mic-users".
bool isMicUsersMode(int argc, const char* const* argv);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.
void openClosedStandardDescriptors();

// The whole tool: never returns.
[[noreturn]] void run(int argc, const char* const* argv);

}  // namespace app
