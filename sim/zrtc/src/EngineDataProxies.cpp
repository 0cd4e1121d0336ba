// Local copies of the outside data the engine archive reads directly.
//
// Debian builds the engine archive as position-independent executable code: it reaches a few
// data symbols of other shared objects (the C library's streams and IPv6 constants, vtables of
// the C++ library, absl and protobuf tables) with PC-relative addresses, which a shared object
// cannot resolve. The link points those names at the hidden copies below (see
// ZRTC_DATA_PROXIES in CMakeLists.txt), and this constructor fills each copy from the real
// symbol before any other static constructor of the library runs. All of them are constant
// after start-up, so a copy reads the same as the original.
#include <dlfcn.h>
#include <link.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#define ZRTC_PROXY(name) \
  __attribute__((visibility("hidden"), aligned(64))) unsigned char zrtcproxy_##name[1024];
#include "EngineDataProxies.inc"
#undef ZRTC_PROXY
}

namespace {

struct Proxy {
  const char* name;
  unsigned char* copy;
};

const Proxy kProxies[] = {
#define ZRTC_PROXY(name) {#name, zrtcproxy_##name},
#include "EngineDataProxies.inc"
#undef ZRTC_PROXY
};

__attribute__((constructor(101))) void FillProxies() {
  for (const Proxy& p : kProxies) {
    void* real = dlsym(RTLD_DEFAULT, p.name);
    if (real == nullptr) {
      continue;  // not loaded: nothing of ours reaches it
    }
    Dl_info info;
    const ElfW(Sym)* symbol = nullptr;
    if (dladdr1(real, &info, const_cast<void**>(reinterpret_cast<const void**>(&symbol)),
                RTLD_DL_SYMENT) == 0 ||
        symbol == nullptr || symbol->st_size > sizeof zrtcproxy_stdout) {
      // Not through stderr: that may be one of the copies still empty.
      static const char kMessage[] = "zrtc: cannot copy an engine data symbol\n";
      (void)!write(2, kMessage, sizeof kMessage - 1);
      std::abort();
    }
    std::memcpy(p.copy, real, symbol->st_size);
  }
}

}  // namespace
