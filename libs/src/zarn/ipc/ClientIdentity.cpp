/*
 * Builds the identity in steps, from socket credentials to session to user name, and returns what
 * it has when a later step fails.
 */
#include "zarn/ipc/ClientIdentity.h"

#include <unistd.h>

#include "win32/Sessions.h"
#include "zarn/base/StringUtils.h"
#include "zarn/ipc/PipePeer.h"

namespace zarn {

std::optional<ClientIdentity> IdentifyPipeClient(intptr_t descriptor) {
  const auto peer = GetPeerCredentials(descriptor);
  if (!peer) return std::nullopt;
  ClientIdentity identity;
  identity.uid = peer->uid;
  identity.pid = peer->pid;
  // Depends on the account alone, so a failed session lookup does not change it.
  identity.administrator = peer->uid == 0 || peer->uid == geteuid();
  uint32_t session = 0;
  uint32_t error = 0;
  if (!GetPipeClientSessionId(descriptor, session, error)) return identity;
  identity.sessionId = session;
  win32::LPWSTR name = nullptr;
  win32::DWORD bytes = 0;
  if (win32::WTSQuerySessionInformationW(win32::WTS_CURRENT_SERVER_HANDLE, session,
                                         win32::WTSUserName, &name, &bytes) &&
      name) {
    identity.user = WideToUtf8(name);
    // The name is allocated by the session API and is released once copied.
    win32::WTSFreeMemory(name);
  }
  return identity;
}

}  // namespace zarn
