// Owning handles for libpulse objects, and the main-thread side of the
// threaded main loop: a lock guard and blocking waits that always end.
#pragma once

#include "coreaudio/pulse/library.h"

#include <functional>
#include <memory>

namespace coreaudio::pulse {

struct ProplistFree {
  void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};
using Proplist = std::unique_ptr<pa_proplist, ProplistFree>;

struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

// A context leaves the server when its handle goes: callbacks are cleared
// first so nothing calls back into an owner that is going away.
struct ContextRelease {
  void operator()(pa_context* c) const {
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
using Context = std::unique_ptr<pa_context, ContextRelease>;

struct StreamRelease {
  void operator()(pa_stream* s) const {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_moved_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
using Stream = std::unique_ptr<pa_stream, StreamRelease>;

// A threaded main loop that runs from construction to destruction.
class Mainloop {
 public:
  Mainloop();
  ~Mainloop();
  Mainloop(const Mainloop&) = delete;
  Mainloop& operator=(const Mainloop&) = delete;

  bool running() const { return running_; }
  pa_threaded_mainloop* get() const { return loop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  // Wakes every thread waiting in wait(); call with the lock held.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
  // Releases the lock until signal(); call with the lock held, never on the
  // loop's own thread.
  void wait() const { pa_threaded_mainloop_wait(loop_); }

 private:
  pa_threaded_mainloop* loop_;
  bool running_ = false;
};

// Holds the loop's lock for a scope. On the loop's own thread (inside a
// callback) the lock is already held, so it takes nothing.
class LoopLock {
 public:
  explicit LoopLock(const Mainloop& loop)
      : loop_(pa_threaded_mainloop_in_thread(loop.get()) ? nullptr : loop.get()) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Creates a context on `loop` and connects it, waiting until `deadline`
// (pa_rtclock_now() time) at most. Call with the lock held. Returns the ready
// context, or null with *error set to a libpulse error code (PA_ERR_TIMEOUT
// when the server did not answer in time).
Context connectContext(const Mainloop& loop, pa_proplist* properties, pa_usec_t deadline,
                       int* error);

// Waits until `operation` is done or cancelled (the context failed), but not
// past `deadline` (pa_rtclock_now() time): a server that stops answering
// would otherwise hold the caller for libpulse's own 30 s reply timeout. An
// operation still running at the deadline is cancelled. Call with the lock
// held. True when it completed. The caller keeps its reference.
bool await(const Mainloop& loop, pa_operation* operation, pa_usec_t deadline);

// A loop and the context connected on it, as a set-up makes them: the
// context leaves the server (under the loop's lock) before the loop stops.
struct Connection {
  std::unique_ptr<Mainloop> loop;
  Context context;
  ~Connection() {
    if (loop && context) {
      LoopLock lock(*loop);
      context.reset();
    }
  }
};

// Runs `work` on a thread of its own (no signals) and waits for it until
// `deadline` (pa_rtclock_now() time) at most: a library call that blocks
// (pa_context_connect in a client library that hangs) holds only that
// thread, and the caller keeps its deadline. True when `work` finished in
// time. Otherwise the thread is left to finish on its own, keeping `keep`
// alive until it has; the caller must not touch anything `work` uses.
bool runWithin(pa_usec_t deadline, std::shared_ptr<void> keep, std::function<void()> work);

// A time event of `loop` at `deadline` (pa_rtclock_now() time), or restarted
// there. Time events of the loop count wall-clock time; this converts.
void armTimer(const Mainloop& loop, pa_time_event*& timer, pa_usec_t deadline,
              pa_time_event_cb_t callback, void* userdata);
void freeTimer(const Mainloop& loop, pa_time_event*& timer);

}  // namespace coreaudio::pulse
