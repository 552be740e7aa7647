// The main loop, signals and parent watch on Linux.
//
// Signal handlers and other threads only record the first exit request and
// count it on an eventfd; the main thread, parked in ppoll (the only place
// where it takes SIGTERM and SIGINT), runs the teardown. The parent watch is a
// pidfd on the parent (its exit wakes the loop at once) with a 2-second check
// of getppid as the fallback.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "lifecycle/lifecycle.h"

namespace lifecycle {
namespace {

constexpr int kParentCheckMillis = 2000;

int wakeFd = -1;  // eventfd: counts exit requests
int parentFd = -1;
// The main thread's signal mask while it waits: SIGTERM and SIGINT open.
sigset_t waitMask;

void onSignal(int /*signal*/) {
  requestExit(ExitReason::terminate);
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

// The device start, which can wait with the main thread inside it, and the
// "format" line after it: meanwhile a thread of its own takes SIGTERM and
// SIGINT (blocked everywhere), watches the parent and serves a request made
// already (the stream's reader gone, a failed write), and whichever of it
// and the main thread's startReturned comes first decides who ends the tool.
enum StartPhase : int { kBeforeStart, kStarting, kStarted, kEnding };
std::atomic<int> startPhase{kBeforeStart};
constexpr long kStartWatchNanos = 100 * 1000 * 1000;

void watchDuringStart() {
  ::pthread_setname_np(::pthread_self(), "vesk-start");
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  const timespec tick{0, kStartWatchNanos};
  while (startPhase.load(std::memory_order_acquire) == kStarting) {
    const int taken = ::sigtimedwait(&termination, nullptr, &tick);
    if (taken > 0) {
      requestExit(ExitReason::terminate);
    } else if (parentGone()) {
      requestExit(ExitReason::parentGone);
    } else if (!exitRequested()) {
      continue;
    }
    int starting = kStarting;
    // Still starting: the main thread is inside the start or the line, so
    // the ending is this thread's, the first request's. Otherwise the
    // request waits for the main loop.
    if (startPhase.compare_exchange_strong(starting, kEnding, std::memory_order_acq_rel)) {
      endFirstRequest(true);
    }
    return;
  }
}

}  // namespace

void prepare() {
  recordParent();
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void requestExit(ExitReason reason, std::int32_t status) {
  const int saved = errno;
  takeFirstRequest(reason, status);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof(one));
  errno = saved;
}

void holdTerminationSignals() {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
}

void watchStart() {
  startPhase.store(kStarting, std::memory_order_release);
  // Blocks every signal: SIGTERM and SIGINT, blocked since set-up held them,
  // reach it only through sigtimedwait.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread(watchDuringStart).detach();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void startReturned() {
  int starting = kStarting;
  if (startPhase.compare_exchange_strong(starting, kStarted, std::memory_order_acq_rel)) return;
  // The watch is ending the tool: it exits the process.
  for (;;) ::pause();
}

void install() {
  ::signal(SIGPIPE, SIG_IGN);  // already since the start (app::run); kept for the order
  // Set-up blocked SIGTERM and SIGINT before the device started; the main
  // thread takes them only while it waits in ppoll, so an arrival can never
  // slip in between a check of the loop and the wait that follows it, and
  // one that came since the block is taken at the first wait. The wait mask
  // opens exactly these two, whatever mask the tool inherited; other signals
  // stay as the parent left them.
  holdTerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  observe(SIGTERM);
  observe(SIGINT);
  watchDevice();
  parentFd = openParentFd(parentAtStart());
  if (parentFd >= 0) ::fcntl(parentFd, F_SETFD, FD_CLOEXEC);
  // A parent that ended before the pidfd existed: its PID may name another
  // process by now, so trust getppid.
  if (parentGone()) requestExit(ExitReason::parentGone);
}

void runMainLoop() {
  const timespec period{kParentCheckMillis / 1000, 0};
  for (;;) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {parentFd, POLLIN, 0}};
    const int ready = ::ppoll(fds, parentFd >= 0 ? 2 : 1, &period, &waitMask);
    if (exitRequested()) endFirstRequest();
    if (ready < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      // Drained, so that a wake that asked for nothing cannot spin the loop.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wakeFd, &count, sizeof(count));
    }
    if ((ready > 0 && parentFd >= 0 && (fds[1].revents & POLLIN) != 0) ||
        (ready == 0 && parentGone())) {
      requestExit(ExitReason::parentGone);
      endFirstRequest();
    }
  }
}

}  // namespace lifecycle
