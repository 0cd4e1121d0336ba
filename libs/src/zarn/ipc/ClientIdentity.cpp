#include "zarn/ipc/ClientIdentity.h"

#include <unistd.h>

#include "win32/Sessions.h"
#include "zarn/base/StringUtils.h"
#include "zarn/ipc/PipePeer.h"

namespace zarn {

ClientIdentity IdentifyPeer(uid_t uid, pid_t pid) {
  ClientIdentity identity;
  identity.uid = uid;
  identity.pid = pid;
  identity.administrator = uid == 0 || uid == geteuid();
  uint32_t session = 0;
  uint32_t error = 0;
  if (!GetProcessSessionId(pid, session, error)) return identity;
  identity.sessionId = session;
  win32::LPWSTR name = nullptr;
  win32::DWORD bytes = 0;
  if (win32::WTSQuerySessionInformationW(win32::WTS_CURRENT_SERVER_HANDLE, session,
                                         win32::WTSUserName, &name, &bytes) &&
      name) {
    identity.user = WideToUtf8(name);
    win32::WTSFreeMemory(name);
  }
  return identity;
}

std::optional<ClientIdentity> IdentifyPipeClient(intptr_t descriptor) {
  const auto peer = GetPeerCredentials(descriptor);
  if (!peer) return std::nullopt;
  return IdentifyPeer(peer->uid, peer->pid);
}

}  // namespace zarn
