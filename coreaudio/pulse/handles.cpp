// The threaded main loop's life and the blocking waits of the main thread.
#include "coreaudio/pulse/handles.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace coreaudio::pulse {

Mainloop::Mainloop() : loop_(pa_threaded_mainloop_new()) {
  if (!loop_) return;
  pa_threaded_mainloop_set_name(loop_, "vesk-pulse");
  // Taking the lock asks libpulse which thread this is, which sets up its
  // per-thread state once. Done here, before the loop's thread exists, that
  // set-up is ordered before anything the loop's thread does.
  pa_threaded_mainloop_lock(loop_);
  pa_threaded_mainloop_unlock(loop_);
  // The loop's thread takes none of the process's signals: SIGTERM and SIGINT
  // belong to the tool's main loop.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  running_ = pa_threaded_mainloop_start(loop_) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Mainloop::~Mainloop() {
  if (!loop_) return;
  // Stopping joins the loop's thread; owners release their contexts and
  // streams (under the lock) before this runs.
  if (running_) pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

namespace {

// A blocking wait of the main thread, woken by the loop or by its deadline.
struct BoundedWait {
  const Mainloop* loop;
  bool timedOut = false;
  pa_time_event* timer = nullptr;
};

void context_wait_state_callback(pa_context*, void* userdata) {
  static_cast<BoundedWait*>(userdata)->loop->signal();
}

void operation_wait_state_callback(pa_operation*, void* userdata) {
  static_cast<BoundedWait*>(userdata)->loop->signal();
}

void wait_deadline_callback(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                            void* userdata) {
  auto* wait = static_cast<BoundedWait*>(userdata);
  wait->timedOut = true;
  wait->loop->signal();
}

}  // namespace

void armTimer(const Mainloop& loop, pa_time_event*& timer, pa_usec_t deadline,
              pa_time_event_cb_t callback, void* userdata) {
  pa_usec_t now = pa_rtclock_now();
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, deadline > now ? deadline - now : 0);
  if (timer) {
    loop.api()->time_restart(timer, &when);
  } else {
    timer = loop.api()->time_new(loop.api(), &when, callback, userdata);
  }
}

void freeTimer(const Mainloop& loop, pa_time_event*& timer) {
  if (timer) loop.api()->time_free(timer);
  timer = nullptr;
}

Context connectContext(const Mainloop& loop, pa_proplist* properties, pa_usec_t deadline,
                       int* error) {
  Context context(pa_context_new_with_proplist(loop.api(), nullptr, properties));
  if (!context) {
    *error = PA_ERR_INTERNAL;
    return nullptr;
  }
  BoundedWait wait{&loop};
  pa_context_set_state_callback(context.get(), context_wait_state_callback, &wait);
  // No autospawn: the tool reports a missing server instead of starting one.
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // A failure that says nothing more is a server that could not be
    // reached.
    *error = pa_context_errno(context.get());
    if (*error == PA_OK) *error = PA_ERR_CONNECTIONREFUSED;
    return nullptr;
  }
  armTimer(loop, wait.timer, deadline, wait_deadline_callback, &wait);
  pa_context_state_t state = pa_context_get_state(context.get());
  while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !wait.timedOut) {
    loop.wait();
    state = pa_context_get_state(context.get());
  }
  freeTimer(loop, wait.timer);
  pa_context_set_state_callback(context.get(), nullptr, nullptr);
  if (state == PA_CONTEXT_READY) return context;
  *error = wait.timedOut ? PA_ERR_TIMEOUT : pa_context_errno(context.get());
  if (*error == PA_OK) *error = PA_ERR_CONNECTIONTERMINATED;
  return nullptr;
}

bool runWithin(pa_usec_t deadline, std::shared_ptr<void> keep, std::function<void()> work) {
  struct Finish {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  };
  auto finish = std::make_shared<Finish>();
  // The thread takes none of the process's signals (they belong to the
  // tool's main loop), like the loop's own thread.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread worker([finish, keep = std::move(keep), work = std::move(work)]() mutable {
    work();
    {
      std::lock_guard lock(finish->mutex);
      finish->done = true;
    }
    finish->finished.notify_all();
    // A caller that gave up leaves `keep` to be released here.
    keep.reset();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const pa_usec_t now = pa_rtclock_now();
  std::unique_lock lock(finish->mutex);
  const bool done = finish->finished.wait_for(
      lock, std::chrono::microseconds(deadline > now ? deadline - now : 0),
      [&finish] { return finish->done; });
  lock.unlock();
  if (done) {
    worker.join();
  } else {
    worker.detach();
  }
  return done;
}

bool await(const Mainloop& loop, pa_operation* operation, pa_usec_t deadline) {
  if (!operation) return false;
  BoundedWait wait{&loop};
  pa_operation_set_state_callback(operation, operation_wait_state_callback, &wait);
  armTimer(loop, wait.timer, deadline, wait_deadline_callback, &wait);
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !wait.timedOut) loop.wait();
  freeTimer(loop, wait.timer);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  // Its reply, should one still come, is not waited for nor looked at.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  return pa_operation_get_state(operation) == PA_OPERATION_DONE;
}

}  // namespace coreaudio::pulse
