#pragma once

// COM core: apartments per thread, class activation, task memory, BSTR texts and the
// reference-counted base every stand-in object derives from. Classes are the stand-in's own
// (the firewall and audio families) or registered by a test (ComSim.h).

#include <atomic>

#include "win32/Errors.h"
#include "win32/Types.h"

namespace win32 {

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Every interface names its id as `kIid`, so activation and QueryInterface can check it.
struct IUnknown {
  static constexpr IID kIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Initialises COM on the calling thread: S_OK the first time, S_FALSE when the thread is
// already in the same kind of apartment (each success needs one CoUninitialize),
// RPC_E_CHANGED_MODE when it is in the other kind (nothing to balance).
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// CoInitializeEx into a single-threaded apartment.
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();

// Creates an object of the class and asks it for `iid`. The calling thread must have COM
// initialised (CO_E_NOTINITIALIZED otherwise); unknown classes give REGDB_E_CLASSNOTREG, an
// outer object CLASS_E_NOAGGREGATION. The journal's subject is the class's name.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD clsContext, const IID& iid,
                         LPVOID* object);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID block);

// Length-prefixed wide texts. A null BSTR reads as empty.
using BSTR = WCHAR*;
BSTR SysAllocString(LPCWSTR text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// ---- WinRT activation ----
// Immutable wide texts handed to the runtime. A null HSTRING is the empty text.
struct HSTRING__;
using HSTRING = HSTRING__*;
HRESULT WindowsCreateString(LPCWSTR text, UINT length, HSTRING* string);
HRESULT WindowsDeleteString(HSTRING string);
LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT* length);

// Keeps the process's multithreaded apartment alive without a thread in it (also exported by
// "combase.dll").
struct CO_MTA_USAGE_COOKIE__;
using CO_MTA_USAGE_COOKIE = CO_MTA_USAGE_COOKIE__*;
HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* cookie);
HRESULT CoDecrementMTAUsage(CO_MTA_USAGE_COOKIE cookie);

// The activation factory of a runtime class by its name, asked for `iid`. CO_E_NOTINITIALIZED
// while the calling thread is in no apartment and the process has no multithreaded apartment
// (no thread in it, no MTA usage); REGDB_E_CLASSNOTREG for a class nobody registered.
HRESULT RoGetActivationFactory(HSTRING classId, const IID& iid, void** factory);

// Objects that may be used from any apartment answer it.
struct IAgileObject : IUnknown {
  static constexpr IID kIid = {
      0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
};

namespace detail {
void CountLiveObject(int delta);
}

// The reference-counted base of the stand-in's objects: one reference at creation, freed by
// the last Release. QueryInterface answers IUnknown and the interfaces listed.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject() { detail::CountLiveObject(1); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IUnknown::kIid) {
      *object = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      ((iid == Interfaces::kIid ? (*object = static_cast<Interfaces*>(this), true) : false) || ...);
    }
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~ComObject() override { detail::CountLiveObject(-1); }

 private:
  template <class T, class...>
  struct Head {
    using type = T;
  };
  using First = typename Head<Interfaces...>::type;
  std::atomic<ULONG> references_{1};
};

}  // namespace win32
