// libpulse, reached at run time: the tool does not link it, so that it starts
// where libpulse is not installed. The backend's calls keep libpulse's own
// names: inside coreaudio::pulse each name below is an entry of the table
// `library`, which hides the library's declaration of the same name, and
// loadLibrary() fills the table from libpulse.so.0.
//
// Include this instead of <pulse/pulseaudio.h>. A call that is not in the
// list is a link error in the tool: add its line.
#pragma once

#include "coreaudio/backends/run_time_library.h"

#include <pulse/pulseaudio.h>

#define VESK_LIBPULSE_FUNCTIONS(X)          \
  X(pa_channel_map_init_stereo)             \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_errno)                       \
  X(pa_context_get_client_info_list)        \
  X(pa_context_get_server_info)             \
  X(pa_context_get_sink_info_by_index)      \
  X(pa_context_get_sink_info_by_name)       \
  X(pa_context_get_sink_info_list)          \
  X(pa_context_get_sink_input_info)         \
  X(pa_context_get_sink_input_info_list)    \
  X(pa_context_get_source_info_by_index)    \
  X(pa_context_get_source_info_list)        \
  X(pa_context_get_source_output_info)      \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_state)                   \
  X(pa_context_move_source_output_by_name)  \
  X(pa_context_new_with_proplist)           \
  X(pa_context_set_name)                    \
  X(pa_context_set_state_callback)          \
  X(pa_context_set_subscribe_callback)      \
  X(pa_context_subscribe)                   \
  X(pa_context_unref)                       \
  X(pa_gettimeofday)                        \
  X(pa_operation_cancel)                    \
  X(pa_operation_get_state)                 \
  X(pa_operation_set_state_callback)        \
  X(pa_operation_unref)                     \
  X(pa_proplist_free)                       \
  X(pa_proplist_gets)                       \
  X(pa_proplist_new)                        \
  X(pa_proplist_sets)                       \
  X(pa_rtclock_now)                         \
  X(pa_stream_connect_record)               \
  X(pa_stream_disconnect)                   \
  X(pa_stream_drop)                         \
  X(pa_stream_get_device_index)             \
  X(pa_stream_get_index)                    \
  X(pa_stream_get_state)                    \
  X(pa_stream_new_with_proplist)            \
  X(pa_stream_peek)                         \
  X(pa_stream_set_monitor_stream)           \
  X(pa_stream_set_moved_callback)           \
  X(pa_stream_set_read_callback)            \
  X(pa_stream_set_state_callback)           \
  X(pa_stream_unref)                        \
  X(pa_threaded_mainloop_free)              \
  X(pa_threaded_mainloop_get_api)           \
  X(pa_threaded_mainloop_in_thread)         \
  X(pa_threaded_mainloop_lock)              \
  X(pa_threaded_mainloop_new)               \
  X(pa_threaded_mainloop_set_name)          \
  X(pa_threaded_mainloop_signal)            \
  X(pa_threaded_mainloop_start)             \
  X(pa_threaded_mainloop_stop)              \
  X(pa_threaded_mainloop_unlock)            \
  X(pa_threaded_mainloop_wait)              \
  X(pa_timeval_add)

namespace coreaudio::pulse {

VESK_RUN_TIME_LIBRARY(VESK_LIBPULSE_FUNCTIONS)

}  // namespace coreaudio::pulse
