// The order of the two modes' phases.
#include "app/run.h"

#include <cstdio>
#include <string_view>

#include "capture/capture.h"
#include "lifecycle/lifecycle.h"
#include "micusers/mic_users.h"

namespace app {

bool isMicUsersMode(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--mic-users") return true;
  }
  return false;
}

void run(int argc, const char* const* argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  lifecycle::prepare();
  if (isMicUsersMode(argc, argv)) micusers::answer();
  capture::setUp();
  lifecycle::install();
  lifecycle::runMainLoop();
}

}  // namespace app
