// A sound server's client library reached at run time (dlopen), so that the
// tool starts on a machine that has only one of them, or neither. Each
// backend keeps one table of the functions it calls (its library.h, one line
// a function, VESK_RUN_TIME_LIBRARY) and fills it through these, once, when
// the backend is chosen (VESK_RUN_TIME_LIBRARY_LOADER in its library.cpp).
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

// Loads `soname` and fills `table` through `resolveAll(handle, table)`, which
// is false when a function is missing; `table` is left as it was unless
// every function was found.
template <typename Table, typename ResolveAll>
bool loadTable(const char* soname, Table& table, ResolveAll resolveAll) {
  void* handle = openLibrary(soname);
  if (!handle) return false;
  Table found;
  if (!resolveAll(handle, found)) {
    closeLibrary(handle);
    return false;
  }
  table = found;
  return true;
}

}  // namespace coreaudio::backends

// Inside a backend's namespace: the table `Library` of the functions that
// FUNCTIONS lists (X(name) for each); the one table `library`, filled on the
// main thread before the backend starts any thread and read-only from then
// on; loadLibrary(), which loads the library and resolves every function of
// the list on the first call (later calls give the first answer; false when
// the library is missing, cannot be loaded or lacks one of them: the backend
// is not there); and each name as its entry of the table, which hides the
// library's declaration of the same name.
#define VESK_RUN_TIME_LIBRARY(FUNCTIONS)  \
  struct Library {                        \
    FUNCTIONS(VESK_RUN_TIME_LIBRARY_SLOT) \
  };                                      \
  extern Library library;                 \
  bool loadLibrary();                     \
  FUNCTIONS(VESK_RUN_TIME_LIBRARY_NAME)

#define VESK_RUN_TIME_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;
#define VESK_RUN_TIME_LIBRARY_NAME(name) inline constexpr auto& name = library.name;

// Inside the same namespace, in one source file: the definitions of what
// VESK_RUN_TIME_LIBRARY declared, loading `soname`.
#define VESK_RUN_TIME_LIBRARY_LOADER(soname, FUNCTIONS)                                      \
  Library library;                                                                           \
  bool loadLibrary() {                                                                       \
    static const bool loaded =                                                               \
        ::coreaudio::backends::loadTable(soname, library, [](void* handle, Library& found) { \
          bool complete = true;                                                              \
          FUNCTIONS(VESK_RUN_TIME_LIBRARY_RESOLVE)                                           \
          return complete;                                                                   \
        });                                                                                  \
    return loaded;                                                                           \
  }

#define VESK_RUN_TIME_LIBRARY_RESOLVE(name) \
  complete = ::coreaudio::backends::resolve(handle, #name, found.name) && complete;
