#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "win32/SessionsSim.h"

namespace win32::detail {

// The session of the process's identity, without copying the identity.
DWORD CurrentSessionId();
std::optional<sim::Session> FindSession(DWORD id);
// Whether session `id` exists and its input desktop is `desktop` (case-insensitive); asked
// without copying the table, as it is for every cursor read.
bool InputDesktopIs(DWORD id, std::string_view desktop);
// The console session, if any.
std::optional<sim::Session> ConsoleSession();
// Its id, found without copying a session.
std::optional<DWORD> ConsoleSessionId();
// Changes one session of the table under the store's lock; false when it does not exist.
bool UpdateSession(DWORD id, const std::function<void(sim::Session&)>& change);

}  // namespace win32::detail
