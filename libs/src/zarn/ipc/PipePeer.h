#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zarn {

// The process at the other end of a connected local socket, as the kernel recorded it when the
// connection was made (never as the peer claims).
struct PeerCredentials {
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
};
std::optional<PeerCredentials> GetPeerCredentials(intptr_t descriptor);

// The terminal session of process `pid`, from the process table. False, with the Windows error
// code in `error`, when it cannot be told.
bool GetProcessSessionId(pid_t pid, uint32_t& session_id, uint32_t& error);

// The terminal session of the process at the client end of a local socket, as
// GetNamedPipeClientSessionId answers it: the socket's peer credentials, then the process table.
// A client running as an account that cannot be that session's user (neither root, nor this
// process's account, nor the account of the signed-in users) has no session.
bool GetPipeClientSessionId(intptr_t descriptor, uint32_t& session_id, uint32_t& error);

// The SID string of the account signed in to a terminal session (LocalUser::FromSessionId). The
// accounts library lives above this one and registers the lookup at start-up; until it does,
// every lookup yields nothing.
using SessionUserLookup = std::function<std::optional<std::string>(uint32_t session_id)>;
void SetSessionUserLookup(SessionUserLookup lookup);
std::optional<std::string> LookupSessionUser(uint32_t session_id);

}  // namespace zarn
