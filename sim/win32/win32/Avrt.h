#pragma once

// The multimedia class scheduler: a thread joins a task ("Distribution", "Pro Audio", ...) and
// leaves it again. Registrations are recorded, not applied.

#include "win32/Types.h"

namespace win32 {

// A handle for the registration, or null with the last error (ERROR_INVALID_PARAMETER without
// a task name). `taskIndex` receives 1 on success.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
// FALSE with ERROR_INVALID_HANDLE for a handle that is no registration.
BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle);

}  // namespace win32
