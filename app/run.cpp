// The order of the two modes' phases.
#include "app/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/arguments.h"
#include "app/events/events.h"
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

void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one, since the lower ones are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void run(int argc, const char* const* argv) {
  // First thing, in both modes: a line whose reader is gone (standard error
  // closed by the parent, a mic-users answer nobody reads) fails with EPIPE
  // instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before anything else is opened, so that no descriptor of the tool (the
  // main loop's eventfd, a server connection) becomes standard output or
  // standard error, where the stream or an event line would end up in it.
  openClosedStandardDescriptors();
  // Then, before any library is loaded, standard error is the event lines'
  // alone: what a library prints goes to /dev/null.
  keepStandardErrorForEvents();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  lifecycle::prepare();
  if (isMicUsersMode(argc, argv)) micusers::answer();
  // A malformed option ends the tool before any audio object is made.
  capture::Options options;
  if (const auto malformed = readOptions(argc, argv, options)) fail("arguments", *malformed);
  if (options.limitsProcesses() && !coreaudio::tapsFollowProcesses()) {
    fail("arguments", std::string(options.includePIDs.empty() ? "--exclude-pid" : "--include-pid") +
                          ": choosing processes is not supported with this sound server yet");
  }
  capture::setUp(
      options, {lifecycle::holdTerminationSignals, lifecycle::watchStart, lifecycle::startReturned,
                lifecycle::endingBegun, lifecycle::streamFailed});
  lifecycle::install();
  lifecycle::runMainLoop();
}

}  // namespace app
