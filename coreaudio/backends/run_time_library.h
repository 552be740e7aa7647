// A sound server's client library reached at run time (dlopen), so that the
// tool starts on a machine that has only one of them, or neither. Each
// backend keeps one table of the functions it calls (its library.h, one line
// a function) and fills it through these, once, when the backend is chosen.
#pragma once

#include <dlfcn.h>

namespace coreaudio::backends {

// The library `soname`, or null when it is missing or cannot be loaded.
// Every symbol is bound at once, and none is offered to other libraries.
inline void* openLibrary(const char* soname) {
  return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// For a library that lacks a function the backend calls.
inline void closeLibrary(void* library) {
  dlclose(library);
}

// Resolves `name` in `library` into `slot`; false when the library lacks it.
template <typename Function>
bool resolve(void* library, const char* name, Function& slot) {
  void* address = dlsym(library, name);
  slot = reinterpret_cast<Function>(address);
  return address != nullptr;
}

}  // namespace coreaudio::backends
