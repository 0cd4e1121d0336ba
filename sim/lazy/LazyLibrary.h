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
// A C++ library is reached the same way: ZARN_LAZY_MEMBER defines a member function that its
// header declares (and the library defines) to call the library's own, and Construct makes an
// object with the library's constructor. The class's type information stays in the library, so
// files calling members of a polymorphic one are compiled without the sanitizer's vptr check.
//
// Libraries are opened once, with RTLD_LOCAL, and never closed: callers may keep the library's
// objects until the process ends. Forwarders are hidden from other shared objects.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <new>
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
// to its dlopen (a sanitizer's dlopen interceptor makes the loader take it for the caller). A
// failure is reported for the place beside the user: one that is there but cannot be loaded with
// its own reason, one found nowhere as missing there.
inline void* OpenBeside(const void* anchor, const char* soname) {
  Dl_info info{};
  if (::dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return Open(soname);
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return Open(soname);
  path.replace(slash + 1, std::string::npos, soname);
  if (::access(path.c_str(), F_OK) != 0) {
    if (void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return library;
  }
  return Open(path.c_str());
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

// As Resolve; a member function missing from a library that loaded is reported once (a C++
// library's names change with its declarations).
template <class F>
F ResolveMember(void* library, const char* symbol) {
  const F function = Resolve<F>(library, symbol);
  if (library && !function) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "Cannot find %s: %s\n", symbol, reason ? reason : "unknown error");
  }
  return function;
}

// The plain function that a member function of type M is in the Itanium C++ ABI: the object
// (`this`) comes first, then the member's own parameters.
template <class M>
struct MemberFunction;
template <class R, class C, class... A>
struct MemberFunction<R (C::*)(A...)> {
  using Type = R (*)(C*, A...);
};
template <class R, class C, class... A>
struct MemberFunction<R (C::*)(A...) const> {
  using Type = R (*)(const C*, A...);
};

// Makes a T on the heap with the library's complete-object constructor `symbol` (mangled, the
// "C1" one) taking `args`; null when the library or the constructor is missing. T's destructor
// must be virtual: `delete` then reaches the library's own through its vtable, so no forwarder is
// needed for it.
template <class T, class... A>
T* Construct(void* library, const char* symbol, A... args) {
  static_assert(std::has_virtual_destructor_v<T>, "delete must reach the library's destructor");
  const auto construct = Resolve<void (*)(T*, A...)>(library, symbol);
  if (!construct) return nullptr;
  void* memory = ::operator new(sizeof(T));
  try {
    construct(static_cast<T*>(memory), args...);
  } catch (...) {
    ::operator delete(memory);
    throw;
  }
  return std::launder(static_cast<T*>(memory));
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

#define ZARN_LAZY_THIS_AND(...) (this __VA_OPT__(, ) __VA_ARGS__)
#define ZARN_LAZY_CONCAT2(a, b) a##b
#define ZARN_LAZY_CONCAT(a, b) ZARN_LAZY_CONCAT2(a, b)

// Defines the member function `ret cls::name params quals` that the library's header declares,
// to call `symbol` (its mangled name) in the library that `library()` returns with `args`.
// `missing` is what it returns when the library or the function is missing (empty for void).
// The build fails when the two disagree: the definition must match the header's declaration,
// and the forwarder names `symbol` itself, which links only if it is the name the compiler gave
// the definition.
#define ZARN_LAZY_MEMBER(library, symbol, missing, ret, cls, name, params, quals, args)    \
  ZARN_LAZY_MEMBER_CHECKED(ZARN_LAZY_CONCAT(zarn_lazy_member_, __COUNTER__), library,     \
                           symbol, missing, ret, cls, name, params, quals, args)
#define ZARN_LAZY_MEMBER_CHECKED(self, library, symbol, missing, ret, cls, name, params,   \
                                 quals, args)                                             \
  __attribute__((visibility("hidden"))) ret cls::name params quals {                      \
    extern void self() __asm__(symbol);                                                   \
    __asm__ volatile("" : : "r"(&self));                                                  \
    using Function = ::zarn::lazy::MemberFunction<ret (cls::*) params quals>::Type;       \
    static const auto real = ::zarn::lazy::ResolveMember<Function>(library(), symbol);    \
    if (!real) return missing;                                                            \
    return real ZARN_LAZY_THIS_AND args;                                                  \
  }

// Defines the static member function `ret cls::name params` that the library's header declares,
// as ZARN_LAZY_MEMBER does for the others.
#define ZARN_LAZY_STATIC(library, symbol, missing, ret, cls, name, params, args)              \
  ZARN_LAZY_STATIC_CHECKED(ZARN_LAZY_CONCAT(zarn_lazy_static_, __COUNTER__), library, symbol, \
                           missing, ret, cls, name, params, args)
#define ZARN_LAZY_STATIC_CHECKED(self, library, symbol, missing, ret, cls, name, params, args) \
  __attribute__((visibility("hidden"))) ret cls::name params {                                 \
    extern void self() __asm__(symbol);                                                        \
    __asm__ volatile("" : : "r"(&self));                                                       \
    static const auto real = ::zarn::lazy::ResolveMember<ret(*) params>(library(), symbol);    \
    if (!real) return missing;                                                                 \
    return real args;                                                                          \
  }

// Defines the constructor or destructor that the compiler calls by its mangled name `symbol`
// (an object made in place: on the stack, in a container, as a base), to call the library's
// own. C++ gives no way to define one without running the class's own member set-up, so the
// forwarder is a plain function under that name: `params` are the Itanium C++ ABI's (the object
// first) and must match the declaration, which nothing checks. A missing library leaves the
// object unmade: it may then only be handed to the library's own functions (forwarded, so they
// fail too) and destroyed.
#define ZARN_LAZY_SPECIAL(library, symbol, params, args)                                    \
  ZARN_LAZY_SPECIAL_NAMED(ZARN_LAZY_CONCAT(zarn_lazy_special_, __COUNTER__), library,       \
                          symbol, params, args)
#define ZARN_LAZY_SPECIAL_NAMED(self, library, symbol, params, args)                        \
  extern "C" __attribute__((visibility("hidden"))) void self params __asm__(symbol);        \
  extern "C" void self params {                                                             \
    static const auto real = ::zarn::lazy::ResolveMember<void(*) params>(library(), symbol); \
    if (real) real args;                                                                    \
  }
