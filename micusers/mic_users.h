// Mic-users mode: which applications are taking audio input right now.
#pragma once

#include <string>
#include <vector>

namespace micusers {

// Bundle identifiers of the processes running audio input, in the audio
// system's process order; duplicates and empty strings kept. Never fails: a
// failed query only shrinks the list.
std::vector<std::string> micUsers();

// Writes the one "mic-users" line on standard output and exits with status 0.
[[noreturn]] void answer();

}  // namespace micusers
