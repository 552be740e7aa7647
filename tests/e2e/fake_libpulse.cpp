// libpulse.so.0 for the tests: a library that forwards every function the
// tool calls to the real libpulse, except pa_context_connect
// (fake_libpulse_connect.cpp), which misbehaves on request. Found first on
// LD_LIBRARY_PATH, it is what the tool loads as libpulse.
//
// Each function is a jump through a slot that the constructor fills from
// the real library (loaded by its path, so it is not this one). The jumps
// are weak symbols: pa_context_connect's own definition takes its place.
#include <dlfcn.h>

#include "coreaudio/pulse/library.h"

#define VESK_FAKE_SLOT(name)                                              \
  extern "C" {                                                            \
  __attribute__((visibility("hidden"))) void* vesk_slot_##name = nullptr; \
  }
VESK_LIBPULSE_FUNCTIONS(VESK_FAKE_SLOT)

#define VESK_FAKE_JUMP(name)                                                                \
  __asm__(".weak " #name "\n.type " #name ",@function\n" #name ":\n  jmp *vesk_slot_" #name \
          "(%rip)\n.size " #name ", .-" #name "\n");
VESK_LIBPULSE_FUNCTIONS(VESK_FAKE_JUMP)

namespace {

__attribute__((constructor)) void resolveAll() {
  void* real = dlopen(VESK_REAL_LIBPULSE, RTLD_NOW | RTLD_LOCAL);
  if (!real) return;
#define VESK_FAKE_RESOLVE(name) vesk_slot_##name = dlsym(real, #name);
  VESK_LIBPULSE_FUNCTIONS(VESK_FAKE_RESOLVE)
}

}  // namespace
