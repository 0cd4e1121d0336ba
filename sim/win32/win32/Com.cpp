/*
 * Models COM start-up per thread, object creation, task memory and BSTRs. CoInitializeEx and
 * CoUninitialize keep a count for each thread plus process-wide totals, and CoCreateInstance
 * refuses threads whose count is 0. Creation tries a factory registered by the simulation first
 * and then the built-in classes. Allocations are recorded in trackers, and the free functions
 * release only blocks found there.
 */
#include "win32/Com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "win32/ComSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// mode has meaning only while inits is above 0; the next first initialisation overwrites it.
struct Apartment {
  int inits = 0;  // successful CoInitializeEx calls not yet balanced
  DWORD mode = 0;
};
thread_local Apartment t_apartment;

// Sums over all threads and goes negative when there are more uninitialise calls than successful
// initialisations.
std::atomic<int> g_balance{0};
std::atomic<int> g_mtaThreads{0};  // threads whose apartment is the multithreaded one
std::atomic<int> g_liveObjects{0};

// Compares raw bytes, which gives the map a consistent order though not the order of the printed
// text. The GUID's fields fill its 16 bytes without padding.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct Registry {
  std::mutex mutex;
  std::map<GUID, sim::ComFactory, GuidLess> classes;  // guarded by mutex
};
Registry& Classes() {
  static Registry* r = [] {
    auto* created = new Registry;
    detail::OnReset([created] {
      std::lock_guard lock(created->mutex);
      created->classes.clear();
    });
    return created;
  }();
  return *r;
}

// The multithreaded kind is the absence of this bit, so it comes out as 0.
DWORD Apartments(DWORD coInit) { return coInit & COINIT_APARTMENTTHREADED; }

detail::BlockTracker& TaskMemory() {
  static detail::BlockTracker blocks("cotaskmem");
  return blocks;
}
detail::BlockTracker& Strings() {
  static detail::BlockTracker blocks("bstr");
  return blocks;
}

}  // namespace

namespace detail {

void CountLiveObject(int delta) { g_liveObjects += delta; }

bool ThreadHasApartment() { return t_apartment.inits > 0; }
bool ProcessHasMtaThread() { return g_mtaThreads.load() > 0; }

std::string GuidText(const GUID& g) {
  // The text is 38 characters with its braces, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::optional<GUID> ParseGuid(const std::string& text) {
  GUID g{};
  unsigned d4[8];
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0;
  char close = 0;
  // Eleven numbers and the character after them make 12 conversions. Reading that character with
  // %c is what reveals a missing closing brace, since sscanf does not report whether a literal at
  // the end matched.
  if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &d4[0],
                  &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7], &close) != 12 ||
      close != '}')
    return std::nullopt;
  g.Data1 = static_cast<uint32_t>(d1);
  g.Data2 = static_cast<uint16_t>(d2);
  g.Data3 = static_cast<uint16_t>(d3);
  for (int k = 0; k < 8; ++k) g.Data4[k] = static_cast<uint8_t>(d4[k]);
  return g;
}

}  // namespace detail

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  detail::ApiCall call("CoInitializeEx", {},
                       Apartments(coInit) ? "apartmentthreaded" : "multithreaded");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (reserved || (coInit & ~COINIT_APARTMENTTHREADED)) {
    call.Unmodelled("reserved pointer or flags other than the apartment kind");
    return call.Return(E_NOTIMPL);
  }
  Apartment& a = t_apartment;
  // A thread keeps its kind until its count is back at 0; a refused change adds nothing to the
  // counts.
  if (a.inits > 0 && a.mode != Apartments(coInit)) return call.Return(RPC_E_CHANGED_MODE);
  // S_FALSE is a success too, so it is counted and needs its own CoUninitialize.
  const HRESULT result = a.inits > 0 ? S_FALSE : S_OK;
  a.mode = Apartments(coInit);
  // Counts threads and not calls, so only the first initialisation adds one; the last
  // CoUninitialize takes it away.
  if (a.inits == 0 && a.mode == COINIT_MULTITHREADED) ++g_mtaThreads;
  ++a.inits;
  ++g_balance;
  return call.Return(result);
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  detail::ApiCall call("CoUninitialize");
  Apartment& a = t_apartment;
  if (a.inits == 0) {
    // Windows ignores it; the balance shows it.
    --g_balance;
    call.Return(int64_t{-1});
    return;
  }
  --a.inits;
  --g_balance;
  if (a.inits == 0 && a.mode == COINIT_MULTITHREADED) --g_mtaThreads;
  call.Return(int64_t{0});
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD clsContext, const IID& iid,
                         LPVOID* object) {
  const detail::BuiltinClass* builtin = detail::FindFirewallClass(clsid);
  if (!builtin) builtin = detail::FindAudioClass(clsid);
  detail::ApiCall call("CoCreateInstance", builtin ? builtin->name : detail::GuidText(clsid),
                       "iid=" + detail::GuidText(iid));
  // Cleared before any check can fail, so the caller does not read a stale pointer after an error.
  if (object) *object = nullptr;
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!object) return call.Return(E_POINTER);
  if (outer) return call.Return(CLASS_E_NOAGGREGATION);
  if ((clsContext & CLSCTX_ALL) == 0) return call.Return(E_INVALIDARG);
  if (t_apartment.inits == 0) return call.Return(CO_E_NOTINITIALIZED);
  sim::ComFactory factory;
  {
    Registry& r = Classes();
    std::lock_guard lock(r.mutex);
    // The factory is copied and then called without the lock, so it may register classes or create
    // objects without deadlocking.
    if (auto it = r.classes.find(clsid); it != r.classes.end()) factory = it->second;
  }
  // Comes before the built-in class, so a registration can replace one under the same id.
  if (factory) return call.Return(factory(iid, object));
  // Built-in classes exist only in-process, so a request for just a local server is answered as
  // not registered.
  if (!builtin || !(clsContext & CLSCTX_INPROC_SERVER)) return call.Return(REGDB_E_CLASSNOTREG);
  return call.Return(builtin->create(iid, object));
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
  // malloc(0) may return null, which would look like a failure; one byte gives an empty request a
  // real address.
  void* block = std::malloc(bytes ? bytes : 1);
  if (block) TaskMemory().Add(block, "CoTaskMemAlloc");
  return block;
}

void CoTaskMemFree(LPVOID block) {
  if (!block) return;
  detail::ApiCall call("CoTaskMemFree");
  // The record is removed before the memory is released, and a pointer without a record is not
  // passed to free.
  if (!TaskMemory().Remove(block)) {
    call.Unmodelled("freeing memory not from CoTaskMemAlloc");
    return;
  }
  std::free(block);
}

BSTR SysAllocString(LPCWSTR text) {
  if (!text) return nullptr;
  const std::u16string value = detail::FromWide(text);
  auto* block =
      static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (value.size() + 1) * sizeof(WCHAR)));
  if (!block) return nullptr;
  // The byte length sits in front of the characters and leaves out the terminator. For "abc" the
  // block has 4 + 8 bytes, the prefix holds 6, and the caller gets the address 4 bytes in.
  block[0] = static_cast<uint32_t>(value.size() * sizeof(WCHAR));
  auto* chars = reinterpret_cast<WCHAR*>(block + 1);
  std::memcpy(chars, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  Strings().Add(block, "SysAllocString");
  return chars;
}

void SysFreeString(BSTR text) {
  if (!text) return;
  // Steps back over the prefix, because the tracker and malloc know the start of the block and not
  // the character pointer.
  auto* block = reinterpret_cast<uint32_t*>(text) - 1;
  if (Strings().Remove(block)) std::free(block);
}

UINT SysStringLen(BSTR text) {
  // Divides the stored byte count, so 6 gives 3, without searching for a terminator; a null string
  // has length 0.
  return text ? reinterpret_cast<uint32_t*>(text)[-1] / sizeof(WCHAR) : 0;
}

namespace sim {

void RegisterComClass(const CLSID& clsid, ComFactory factory) {
  Registry& r = Classes();
  std::lock_guard lock(r.mutex);
  // An empty factory withdraws the registration, after which a built-in class with that id is used
  // again.
  if (factory) {
    r.classes[clsid] = std::move(factory);
  } else {
    r.classes.erase(clsid);
  }
}

int ComBalance() { return g_balance.load(); }
int LiveObjects() { return g_liveObjects.load(); }

}  // namespace sim
}  // namespace win32
