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

#include <cstdint>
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

// The symbol table entry of `name` at `address`, found through the GNU hash table of the object
// that holds the address (a few probes, where dladdr1 walks every symbol of that object); null if
// the object has no such table or no entry matches, and the caller asks dladdr1 instead.
struct Lookup {
  const char* name;
  uintptr_t address;
  const ElfW(Sym)* symbol = nullptr;
};

uint32_t GnuHash(const char* name) {
  uint32_t h = 5381;
  for (auto c = reinterpret_cast<const unsigned char*>(name); *c; ++c) h = h * 33 + *c;
  return h;
}

void FindInObject(const dl_phdr_info* info, Lookup& lookup) {
  const ElfW(Dyn)* dynamic = nullptr;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && lookup.address >= start && lookup.address < start + ph.p_memsz)
      holds = true;
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(start);
  }
  if (!holds || !dynamic) return;
  uintptr_t hashAt = 0, symtabAt = 0, strtabAt = 0;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_GNU_HASH) hashAt = d->d_un.d_ptr;
    if (d->d_tag == DT_SYMTAB) symtabAt = d->d_un.d_ptr;
    if (d->d_tag == DT_STRTAB) strtabAt = d->d_un.d_ptr;
  }
  if (!hashAt || !symtabAt || !strtabAt) return;
  // The loader relocates these entries in place unless the dynamic section is read-only.
  const auto absolute = [&](uintptr_t p) { return p < info->dlpi_addr ? p + info->dlpi_addr : p; };
  const auto* table = reinterpret_cast<const uint32_t*>(absolute(hashAt));
  const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(symtabAt));
  const auto* strings = reinterpret_cast<const char*>(absolute(strtabAt));
  const uint32_t buckets = table[0], first = table[1], bloomWords = table[2];
  if (buckets == 0) return;
  const auto* bucket = reinterpret_cast<const uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomWords);
  const uint32_t* chain = bucket + buckets;
  const uint32_t hash = GnuHash(lookup.name);
  uint32_t index = bucket[hash % buckets];
  if (index < first) return;
  for (;; ++index) {
    const uint32_t h = chain[index - first];
    const ElfW(Sym)& s = symbols[index];
    if ((h | 1) == (hash | 1) && s.st_shndx != SHN_UNDEF &&
        info->dlpi_addr + s.st_value == lookup.address &&
        std::strcmp(strings + s.st_name, lookup.name) == 0) {
      lookup.symbol = &s;
      return;
    }
    if (h & 1) return;
  }
}

const ElfW(Sym)* FindSymbol(const char* name, void* address) {
  Lookup lookup{name, reinterpret_cast<uintptr_t>(address)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& l = *static_cast<Lookup*>(data);
        FindInObject(info, l);
        return l.symbol ? 1 : 0;
      },
      &lookup);
  if (lookup.symbol) return lookup.symbol;
  Dl_info info;
  const ElfW(Sym)* symbol = nullptr;
  if (dladdr1(address, &info, const_cast<void**>(reinterpret_cast<const void**>(&symbol)),
              RTLD_DL_SYMENT) == 0)
    return nullptr;
  return symbol;
}

__attribute__((constructor(101))) void FillProxies() {
  for (const Proxy& p : kProxies) {
    void* real = dlsym(RTLD_DEFAULT, p.name);
    if (real == nullptr) {
      continue;  // not loaded: nothing of ours reaches it
    }
    const ElfW(Sym)* symbol = FindSymbol(p.name, real);
    if (symbol == nullptr || symbol->st_size > sizeof zrtcproxy_stdout) {
      // Not through stderr: that may be one of the copies still empty.
      static const char kMessage[] = "zrtc: cannot copy an engine data symbol\n";
      (void)!write(2, kMessage, sizeof kMessage - 1);
      std::abort();
    }
    std::memcpy(p.copy, real, symbol->st_size);
  }
}

}  // namespace
