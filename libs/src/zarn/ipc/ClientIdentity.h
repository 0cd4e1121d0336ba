#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>

namespace zarn {

// Who is at the other end of a service pipe, as the operating system vouches for it (the
// socket's peer credentials), never as the client claims.
struct ClientIdentity {
  static constexpr uint32_t kNoSession = 0xFFFFFFFF;

  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
  // The Windows session of the peer's process; kNoSession when it has none.
  uint32_t sessionId = kNoSession;
  // The user signed in to that session; empty when not known.
  std::string user;
  // root, or the account the service itself runs as.
  bool administrator = false;
};

// The identity of the process at the other end of the connected local socket `descriptor`: its
// account and process from the socket's credentials; its session, and that session's user, only
// when the session lookup grants the peer one (a client running as another account gets neither).
// Nothing when the socket cannot tell.
std::optional<ClientIdentity> IdentifyPipeClient(intptr_t descriptor);

}  // namespace zarn
