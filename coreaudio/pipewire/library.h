// libpipewire-0.3, reached at run time: the tool does not link it, so that it
// starts where libpipewire is not installed. The backend's calls keep the
// library's own names: inside coreaudio::pipewire each name below is an entry
// of the table `library`, which hides the library's declaration of the same
// name, and loadLibrary() fills the table from libpipewire-0.3.so.0.
//
// Only the library's exported functions are listed: the headers' macros and
// static inline functions (spa_hook, pw_core_sync, the pod builders, the loop
// methods) call through interfaces the library hands out and need no entry.
// Include this instead of <pipewire/pipewire.h>. A call that is not in the
// list is a link error in the tool: add its line.
#pragma once

#include "coreaudio/backends/run_time_library.h"

#include <pipewire/pipewire.h>

#define VESK_LIBPIPEWIRE_FUNCTIONS(X) \
  X(pw_context_connect)               \
  X(pw_context_destroy)               \
  X(pw_context_get_data_loop)         \
  X(pw_context_new)                   \
  X(pw_core_disconnect)               \
  X(pw_core_update_properties)        \
  X(pw_data_loop_get_loop)            \
  X(pw_data_loop_get_thread)          \
  X(pw_init)                          \
  X(pw_properties_new)                \
  X(pw_proxy_add_listener)            \
  X(pw_proxy_add_object_listener)     \
  X(pw_proxy_destroy)                 \
  X(pw_stream_add_listener)           \
  X(pw_stream_connect)                \
  X(pw_stream_dequeue_buffer)         \
  X(pw_stream_destroy)                \
  X(pw_stream_get_node_id)            \
  X(pw_stream_new)                    \
  X(pw_stream_queue_buffer)           \
  X(pw_stream_update_properties)      \
  X(pw_thread_loop_destroy)           \
  X(pw_thread_loop_get_loop)          \
  X(pw_thread_loop_get_time)          \
  X(pw_thread_loop_in_thread)         \
  X(pw_thread_loop_lock)              \
  X(pw_thread_loop_new)               \
  X(pw_thread_loop_signal)            \
  X(pw_thread_loop_start)             \
  X(pw_thread_loop_stop)              \
  X(pw_thread_loop_timed_wait_full)   \
  X(pw_thread_loop_unlock)

namespace coreaudio::pipewire {

VESK_RUN_TIME_LIBRARY(VESK_LIBPIPEWIRE_FUNCTIONS)

}  // namespace coreaudio::pipewire
