#pragma once

#include <cstdint>
#include <optional>

#include "zarn/base/Logger.h"
#include "zarn/platform/win/LocalUser.h"

namespace zarn {

// One Windows session. A session nobody is signed in to has the built-in domain as its user
// (LocalUser::IsBuiltinDomain).
struct SessionInfo {
  uint32_t id = 0;
  LocalUser user;
  bool console = false;  // attached to the physical console
  bool active = false;   // connected or active
  bool locked = false;
};

// The session's information; empty (logged) when it cannot be read.
std::optional<SessionInfo> GetSessionInfo(Logger::LogComponent& log, uint32_t session);
// The same for the calling process's session.
std::optional<SessionInfo> GetCurrentSessionInfo(Logger::LogComponent& log);

}  // namespace zarn
