#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zarn {

// The terminal session of the process at the client end of a local socket, as
// GetNamedPipeClientSessionId answers it. False, with the Windows error code in `error`, when it
// cannot be told.
bool GetPipeClientSessionId(intptr_t descriptor, uint32_t& session_id, uint32_t& error);

// The SID string of the account signed in to a terminal session (LocalUser::FromSessionId). The
// accounts library lives above this one and registers the lookup at start-up; until it does,
// every lookup yields nothing.
using SessionUserLookup = std::function<std::optional<std::string>(uint32_t session_id)>;
void SetSessionUserLookup(SessionUserLookup lookup);
std::optional<std::string> LookupSessionUser(uint32_t session_id);

}  // namespace zarn
