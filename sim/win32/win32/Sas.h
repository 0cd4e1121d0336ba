#pragma once

// The secure attention sequence. "sas.dll" is a system DLL: the loader finds it by name or by
// its full path in the system directory, and it exports SendSAS. Raising the sequence (by
// SendSAS or by the Ctrl+Alt+Del hot key broadcast on the Winlogon desktop) is only recorded
// (SasSim.h), here as under every other backend.

#include "win32/Types.h"

namespace win32 {

// `asUser` FALSE: the caller is a service, which the policy "SoftwareSASGeneration" must allow.
void SendSAS(BOOL asUser);

}  // namespace win32
