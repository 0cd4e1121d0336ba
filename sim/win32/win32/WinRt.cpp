// WinRT activation: runtime texts, the process's MTA usage and activation factories by class
// name (registered by the families that provide runtime classes).

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win32/Com.h"
#include "win32/ComSim.h"
#include "win32/LoaderSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/Text.h"

// Owns its text from WindowsCreateString until WindowsDeleteString. The empty string has no
// object: its handle is null.
struct win32::HSTRING__ {
  std::u16string text;
};

namespace win32 {
namespace {

// Increments less decrements; above 0, RoGetActivationFactory works even on a thread without an
// apartment.
std::atomic<int> g_mtaUsage{0};

void RegisterCombase();

struct Factories {
  std::mutex mutex;
  std::map<std::u16string, sim::ComFactory> byName;  // guarded by mutex
};
// RegisterCombase runs while the static is still being initialised, so it must not call
// Registered() itself. The reset callback releases the mutex before it calls into the loader.
Factories& Registered() {
  static Factories* f = [] {
    // The loader's reset runs first (it clears modules); ours registers combase again after it.
    sim::LoadedModules();
    auto* created = new Factories;
    RegisterCombase();
    detail::OnReset([created] {
      {
        std::lock_guard lock(created->mutex);
        created->byName.clear();
      }
      g_mtaUsage = 0;
      RegisterCombase();
    });
    return created;
  }();
  return *f;
}

void RegisterCombase() {
  sim::RegisterModule(
      "combase.dll",
      {{"CoIncrementMTAUsage", reinterpret_cast<FARPROC>(&CoIncrementMTAUsage)},
       {"RoGetActivationFactory", reinterpret_cast<FARPROC>(&RoGetActivationFactory)}});
}

// Initialising this constant runs Registered(), so combase.dll is registered without waiting for a
// first factory lookup.
[[maybe_unused]] const bool kRegistered = (Registered(), true);

}  // namespace

HRESULT WindowsCreateString(LPCWSTR text, UINT length, HSTRING* string) {
  if (!string) return E_INVALIDARG;
  *string = nullptr;
  // Tested before the text pointer: a null text of length 0 is a valid empty string, while one
  // with a length is an error.
  if (length == 0) return S_OK;
  if (!text) return E_POINTER;
  *string = new HSTRING__{std::u16string(reinterpret_cast<const char16_t*>(text), length)};
  return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
  // Deleting null does nothing, so the empty string's handle is accepted too.
  delete string;
  return S_OK;
}

// The buffer belongs to the string and is valid until that is deleted. A null handle gives a
// static empty text, so the result is never null.
LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT* length) {
  static const WCHAR kEmpty[1] = {0};
  if (length) *length = string ? static_cast<UINT>(string->text.size()) : 0;
  return string ? reinterpret_cast<LPCWSTR>(string->text.c_str()) : kEmpty;
}

// The cookie is the count after this call, 1 for the first, which keeps it apart from the null
// that CoDecrementMTAUsage refuses.
HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* cookie) {
  detail::ApiCall call("CoIncrementMTAUsage");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!cookie) return call.Return(E_INVALIDARG);
  *cookie = reinterpret_cast<CO_MTA_USAGE_COOKIE>(uintptr_t(++g_mtaUsage));
  return call.Return(S_OK);
}

HRESULT CoDecrementMTAUsage(CO_MTA_USAGE_COOKIE cookie) {
  detail::ApiCall call("CoDecrementMTAUsage");
  if (!cookie) return call.Return(E_INVALIDARG);
  --g_mtaUsage;
  return call.Return(S_OK);
}

HRESULT RoGetActivationFactory(HSTRING classId, const IID& iid, void** factory) {
  const std::u16string name = classId ? classId->text : std::u16string();
  detail::ApiCall call("RoGetActivationFactory", detail::ToUtf8(name));
  // Cleared ahead of the checks, so no failure below leaves an old pointer with the caller.
  if (factory) *factory = nullptr;
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!factory || name.empty()) return call.Return(E_INVALIDARG);
  // One of the three is enough: this thread's apartment, an MTA thread in the process, or an open
  // usage count.
  if (!detail::ThreadHasApartment() && !detail::ProcessHasMtaThread() && g_mtaUsage.load() <= 0)
    return call.Return(CO_E_NOTINITIALIZED);
  // Copied under the lock and called after it, so a factory may itself register or look up classes
  // without locking the mutex twice.
  sim::ComFactory make;
  {
    Factories& f = Registered();
    std::lock_guard lock(f.mutex);
    if (auto it = f.byName.find(name); it != f.byName.end()) make = it->second;
  }
  if (!make) return call.Return(REGDB_E_CLASSNOTREG);
  return call.Return(make(iid, factory));
}

namespace sim {

void RegisterActivationFactory(const std::u16string& name, ComFactory factory) {
  Factories& f = Registered();
  std::lock_guard lock(f.mutex);
  // An empty factory removes the name. The map thus holds no empty entries, and an empty `make` in
  // RoGetActivationFactory means the class is not registered.
  if (factory) {
    f.byName[name] = std::move(factory);
  } else {
    f.byName.erase(name);
  }
}

int MtaUsage() { return g_mtaUsage.load(); }

}  // namespace sim
}  // namespace win32
