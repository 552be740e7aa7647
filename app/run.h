// Startup and mode selection.
#pragma once

namespace app {

// True when any argument, element 0 included, is exactly "--mic-users".
bool isMicUsersMode(int argc, const char* const* argv);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.
void openClosedStandardDescriptors();

// The whole tool: never returns.
[[noreturn]] void run(int argc, const char* const* argv);

}  // namespace app
