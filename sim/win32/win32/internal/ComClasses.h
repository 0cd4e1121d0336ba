#pragma once

// The stand-in's own COM classes: each family answers for its class ids. Internal.

#include <optional>
#include <string>

#include "win32/Com.h"

namespace win32::detail {

struct BuiltinClass {
  const char* name;
  HRESULT (*create)(const IID& iid, void** object);
};

// The family's class of this id, or null.
const BuiltinClass* FindFirewallClass(const CLSID& clsid);
const BuiltinClass* FindAudioClass(const CLSID& clsid);

std::string GuidText(const GUID& guid);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in either case; nullopt for other text.
std::optional<GUID> ParseGuid(const std::string& text);

// The calling thread's apartment, and whether any thread of the process is in the
// multithreaded one.
bool ThreadHasApartment();
bool ProcessHasMtaThread();

}  // namespace win32::detail
