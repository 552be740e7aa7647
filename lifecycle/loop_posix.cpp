// The main loop, signals and parent watch on Linux.
//
// Signal handlers and other threads only record the first exit request and
// write one byte to a self-pipe; the main thread, parked in ppoll (the only
// place where it takes SIGTERM and SIGINT), runs the teardown. The parent
// watch is a pidfd on the parent (its exit wakes the loop at once) with a
// 2-second check of getppid as the fallback.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "capture/capture.h"
#include "capture/format_change.h"
#include "lifecycle/lifecycle.h"

namespace lifecycle {
namespace {

constexpr int kParentCheckMillis = 2000;

int wakePipe[2] = {-1, -1};
pid_t parentAtStart = 0;
int parentFd = -1;
// The main thread's signal mask while it waits: SIGTERM and SIGINT open.
sigset_t waitMask;

// The first request, packed as (reason + 1) << 32 | status; 0 while none.
std::atomic<std::uint64_t> firstRequest{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void onSignal(int /*signal*/) {
  requestExit(ExitReason::terminate);
}
void onReaderGone() {
  requestExit(ExitReason::readerGone);
}
void onDeviceLost(coreaudio::OSStatus status) {
  requestExit(ExitReason::deviceLost, status);
}
void onFormatLost(coreaudio::OSStatus status) {
  requestExit(ExitReason::formatLost, status);
}

bool parentGone() {
  const pid_t parent = ::getppid();
  // An orphan is adopted by PID 1 or by the nearest subreaper.
  return parent == 1 || parent != parentAtStart;
}

int openParentFd(pid_t parent) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
#else
  (void)parent;
  return -1;
#endif
}

void observe(int signal) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void endFirstRequest() {
  const std::uint64_t request = firstRequest.load(std::memory_order_acquire);
  endCapture(static_cast<ExitReason>((request >> 32) - 1),
             static_cast<std::int32_t>(static_cast<std::uint32_t>(request)));
}

}  // namespace

void prepare() {
  parentAtStart = ::getppid();
  if (::pipe(wakePipe) == 0) {
    for (const int fd : wakePipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
}

void requestExit(ExitReason reason, std::int32_t status) {
  const int saved = errno;
  std::uint64_t none = 0;
  const std::uint64_t request =
      (static_cast<std::uint64_t>(reason) + 1) << 32 | static_cast<std::uint32_t>(status);
  firstRequest.compare_exchange_strong(none, request, std::memory_order_acq_rel);
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wakePipe[1], &byte, 1);
  errno = saved;
}

void install() {
  ::signal(SIGPIPE, SIG_IGN);
  observe(SIGTERM);
  // From here on the main thread takes SIGTERM and SIGINT only while it
  // waits in ppoll, so an arrival can never slip in between a check of the
  // loop and the wait that follows it.
  sigset_t observed;
  sigemptyset(&observed);
  sigaddset(&observed, SIGTERM);
  sigaddset(&observed, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &observed, &waitMask);
  observe(SIGINT);
  capture::setReaderGoneHandler(onReaderGone);
  capture::watchFormat(onFormatLost);
  coreaudio::AudioDeviceAddLostListener(capture::aggregateID, onDeviceLost);
  parentFd = openParentFd(parentAtStart);
  if (parentFd >= 0) ::fcntl(parentFd, F_SETFD, FD_CLOEXEC);
  // A parent that ended before the pidfd existed: its PID may name another
  // process by now, so trust getppid.
  if (parentGone()) requestExit(ExitReason::parentGone);
}

void runMainLoop() {
  const timespec period{kParentCheckMillis / 1000, 0};
  for (;;) {
    pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {parentFd, POLLIN, 0}};
    const int ready = ::ppoll(fds, parentFd >= 0 ? 2 : 1, &period, &waitMask);
    if (firstRequest.load(std::memory_order_acquire) != 0) endFirstRequest();
    if (ready < 0) continue;
    if ((ready > 0 && parentFd >= 0 && (fds[1].revents & POLLIN) != 0) ||
        (ready == 0 && parentGone())) {
      requestExit(ExitReason::parentGone);
      endFirstRequest();
    }
  }
}

}  // namespace lifecycle
