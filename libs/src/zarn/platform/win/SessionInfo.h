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

// Whether this process runs in a remote session: the system says so (SM_REMOTESESSION), or the
// Terminal Server's "GlassSessionId" (the session that owns the physical console's glass) names
// another session than this process's. A value that cannot be read, or a session lookup that
// fails, counts as not remote.
bool IsRemoteSession();

}  // namespace zarn
