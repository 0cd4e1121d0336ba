#pragma once

// Calls into a system library that is opened the first time one of them is made. A stand-in that
// links such a library directly makes every process that loads the stand-in map it (and all it
// needs) at start, though most never call it. Instead the stand-in defines the library's
// functions itself with ZARN_LAZY_FORWARD; each forwarder finds the real function on its first
// call and passes every call on.
//
// A library that cannot be opened is reported once on stderr with the loader's reason; every
// forwarder into it then fails the way the real call fails on a fault (a null object, the error
// value given, nothing for a void call), so its caller reports that it could not start.
//
// Libraries are opened once, with RTLD_LOCAL, and never closed: callers may keep the library's
// objects until the process ends. Forwarders are hidden from other shared objects.

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <type_traits>

namespace zarn::lazy {

// Opens `soname`; on failure writes one line naming it and the reason. ZARN_LAZY_LIBRARY keeps
// the result, so each library is opened (or reported) once.
inline void* Open(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "Cannot load %s: %s\n", soname, reason ? reason : "unknown error");
  }
  return library;
}

// Opens `soname` from the folder of the shared object that holds `anchor`, else as `Open` does.
// A library shipped beside its user is found so even where the user's run path does not apply
// to its dlopen (a sanitizer's dlopen interceptor makes the loader take it for the caller).
inline void* OpenBeside(const void* anchor, const char* soname) {
  Dl_info info{};
  if (::dladdr(anchor, &info) != 0 && info.dli_fname != nullptr) {
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
      path.replace(slash + 1, std::string::npos, soname);
      if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    }
  }
  return Open(soname);
}

template <class F>
F Resolve(void* library, const char* name) {
  return library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
}

// The address of a data object of `library`, null without it. An executable that links the
// library itself may hold its own copy of the object, which the library's code then uses as
// well; the process's global binding is therefore preferred to the library's definition.
template <class T>
T* ResolveData(void* library, const char* name) {
  if (!library) return nullptr;
  if (void* bound = ::dlsym(RTLD_DEFAULT, name)) return static_cast<T*>(bound);
  return static_cast<T*>(::dlsym(library, name));
}

// What a forwarder returns when its library or function is missing: a record comes back
// zeroed.
template <class R, class E>
R Missing(E error) {
  if constexpr (std::is_void_v<R>)
    return;
  else if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (std::is_class_v<R>)
    return R{};
  else
    return static_cast<R>(error);
}

}  // namespace zarn::lazy

// Defines `void* function()`, which opens `soname` on its first call and returns the same handle
// (null if it could not be opened) on every call.
#define ZARN_LAZY_LIBRARY(function, soname)                          \
  void* function() {                                                 \
    static void* const library = ::zarn::lazy::Open(soname);         \
    return library;                                                  \
  }

// The same for a library that sits beside the shared object defining `function`.
#define ZARN_LAZY_LIBRARY_BESIDE(function, soname)                                    \
  void* function() {                                                                 \
    static void* const library =                                                     \
        ::zarn::lazy::OpenBeside(reinterpret_cast<const void*>(&function), soname);  \
    return library;                                                                  \
  }

#define ZARN_LAZY_STRING2(name) #name
#define ZARN_LAZY_STRING(name) ZARN_LAZY_STRING2(name)

// Defines `ret name params` to call `name` in the library that `library()` returns with `args`;
// `error` is returned by a non-void, non-pointer call whose function is missing. `name` may be a
// macro that names a versioned symbol (x265's): it is expanded before it is looked up.
#define ZARN_LAZY_FORWARD(library, error, ret, name, params, args)                        \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                      \
    static const auto real =                                                              \
        ::zarn::lazy::Resolve<decltype(&::name)>(library(), ZARN_LAZY_STRING(name));      \
    if (!real) return ::zarn::lazy::Missing<ret>(error);                                  \
    return real args;                                                                     \
  }
