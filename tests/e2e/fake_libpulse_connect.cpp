// pa_context_connect of the test libpulse (fake_libpulse.cpp), as
// VESK_FAKE_CONNECT asks:
//   block  sleeps 60 s in the call, then connects: a library that hangs
//   fail   fails at once without setting the context's error
// and otherwise the real one.
#include <pulse/context.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("hidden"))) void* vesk_slot_pa_context_connect;

extern "C" int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags,
                                  const pa_spawn_api* api) {
  const char* mode = std::getenv("VESK_FAKE_CONNECT");
  if (mode && std::strcmp(mode, "fail") == 0) return -1;
  if (mode && std::strcmp(mode, "block") == 0) sleep(60);
  using Connect = int (*)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
  return reinterpret_cast<Connect>(vesk_slot_pa_context_connect)(c, server, flags, api);
}
