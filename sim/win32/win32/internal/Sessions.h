#pragma once

#include <functional>
#include <optional>

#include "win32/SessionsSim.h"

namespace win32::detail {

std::optional<sim::Session> FindSession(DWORD id);
// The console session, if any.
std::optional<sim::Session> ConsoleSession();
// Changes one session of the table under the store's lock; false when it does not exist.
bool UpdateSession(DWORD id, const std::function<void(sim::Session&)>& change);

}  // namespace win32::detail
