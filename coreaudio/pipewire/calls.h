// libpipewire's method macros (C casts, GNU statement expressions) as plain
// functions, so that the rest of the backend compiles under the project's
// warnings. Nothing here but forwarding.
#pragma once

#include <pipewire/extensions/metadata.h>

#include "coreaudio/pipewire/library.h"

namespace coreaudio::pipewire::calls {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wnull-dereference"

inline void addCoreListener(pw_core* core, spa_hook* hook, const pw_core_events* events,
                            void* data) {
  pw_core_add_listener(core, hook, events, data);
}
inline pw_registry* getRegistry(pw_core* core) {
  return pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
}
inline void addRegistryListener(pw_registry* registry, spa_hook* hook,
                                const pw_registry_events* events, void* data) {
  pw_registry_add_listener(registry, hook, events, data);
}
inline int sync(pw_core* core, int seq) {
  return pw_core_sync(core, PW_ID_CORE, seq);
}
inline void updateProperties(pw_core* core, const spa_dict* dict) {
  pw_core_update_properties(core, dict);
}
inline pw_proxy* bind(pw_registry* registry, std::uint32_t id, const char* type,
                      std::uint32_t version) {
  return static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
}
// A link made by the link factory, as a proxy of the core.
inline pw_proxy* createLink(pw_core* core, const spa_dict* props) {
  return static_cast<pw_proxy*>(pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                      PW_VERSION_LINK, props, 0));
}
inline spa_source* addTimer(pw_loop* loop, spa_source_timer_func_t callback, void* data) {
  return pw_loop_add_timer(loop, callback, data);
}
inline void updateTimer(pw_loop* loop, spa_source* timer, timespec* value, timespec* interval) {
  pw_loop_update_timer(loop, timer, value, interval, true);
}
// Runs `func` on the loop's thread and waits for it to return (at once when
// called on that thread).
inline int invokeAndWait(pw_loop* loop, spa_invoke_func_t func, void* data) {
  return pw_loop_invoke(loop, func, 0, nullptr, 0, true, data);
}
// Queues `func` to run on the loop's thread and returns at once: safe on a
// real-time thread (no lock, no allocation, a write that does not wait).
inline int invokeLater(pw_loop* loop, spa_invoke_func_t func, void* data) {
  return pw_loop_invoke(loop, func, 0, nullptr, 0, false, data);
}
inline void destroySource(pw_loop* loop, spa_source* source) {
  pw_loop_destroy_source(loop, source);
}

#pragma GCC diagnostic pop

}  // namespace coreaudio::pipewire::calls
