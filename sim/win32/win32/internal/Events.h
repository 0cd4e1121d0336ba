#pragma once

// What the kernel's stand-in needs of events beyond the platform's calls. Internal to the
// stand-ins.

#include <optional>

#include "win32/Handles.h"

namespace win32::detail {

// SetEvent (journalled as it), answering whether the event was signalled already, as the
// kernel's KeSetEvent does; nullopt when it fails (the last error says why).
std::optional<bool> SetEventWasSignalled(HANDLE event);

}  // namespace win32::detail
