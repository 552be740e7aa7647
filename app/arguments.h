// The capture options of the command line. Each is one argument of the form
// --name=value, matched exactly (letter case included); anything else, an
// option written with a blank before its value among it, is not an option
// and is ignored as every unknown argument is. Values are decimal digits
// only: no sign, no blank, no fraction.
//   --exclude-pid=PID   repeatable; PID from 1 to 2147483647
//   --include-pid=PID   repeatable; the same
//   --sample-rate=N     8000 to 192000; a later one replaces an earlier one
//   --channels=N        1 or 2; the same
// Mic-users mode reads none of them.
#pragma once

#include <optional>
#include <string>

#include "capture/options.h"

namespace app {

// Fills `options` from argv (element 0, the program name, is not read).
// Answers the message of the "arguments" error for the first malformed
// option, naming it and its value; nothing when all are well formed.
std::optional<std::string> readOptions(int argc, const char* const* argv,
                                       capture::Options& options);

}  // namespace app
