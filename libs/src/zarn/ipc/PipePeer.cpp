#include "zarn/ipc/PipePeer.h"

#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "win32/Errors.h"
#include "win32/Sessions.h"

namespace zarn {

namespace {

std::mutex& LookupMutex() {
  static std::mutex mutex;
  return mutex;
}

SessionUserLookup& Lookup() {
  static SessionUserLookup lookup;
  return lookup;
}

}  // namespace

std::optional<PeerCredentials> GetPeerCredentials(intptr_t descriptor) {
  if (descriptor < 0) return std::nullopt;
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
          0 ||
      length != sizeof(credentials))
    return std::nullopt;
  return PeerCredentials{credentials.uid, credentials.pid};
}

bool GetProcessSessionId(pid_t pid, uint32_t& session_id, uint32_t& error) {
  // No pid (a peer in another pid namespace reads as 0) must not be taken for "any process".
  if (pid <= 0) {
    error = win32::ERROR_INVALID_PARAMETER;
    return false;
  }
  win32::DWORD session = 0;
  if (!win32::ProcessIdToSessionId(static_cast<win32::DWORD>(pid), &session)) {
    error = win32::GetLastError();
    return false;
  }
  session_id = session;
  return true;
}

bool GetPipeClientSessionId(intptr_t descriptor, uint32_t& session_id, uint32_t& error) {
  const auto peer = GetPeerCredentials(descriptor);
  if (!peer) {
    error = win32::ERROR_INVALID_HANDLE;
    return false;
  }
  return GetProcessSessionId(peer->pid, session_id, error);
}

void SetSessionUserLookup(SessionUserLookup lookup) {
  std::lock_guard<std::mutex> lock(LookupMutex());
  Lookup() = std::move(lookup);
}

std::optional<std::string> LookupSessionUser(uint32_t session_id) {
  SessionUserLookup lookup;
  {
    std::lock_guard<std::mutex> lock(LookupMutex());
    lookup = Lookup();
  }
  if (!lookup) return std::nullopt;
  return lookup(session_id);
}

}  // namespace zarn
