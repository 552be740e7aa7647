// Startup and mode selection.
#pragma once

namespace app {

// True when any argument, element 0 included, is exactly "--mic-users".
bool isMicUsersMode(int argc, const char* const* argv);

// The whole tool: never returns.
[[noreturn]] void run(int argc, const char* const* argv);

}  // namespace app
