/*
 * Answers who is at the client end of a connected local socket by asking the kernel for the peer
 * credentials of the descriptor held in the pipe handle. The three calls share one order: an
 * injected fault first, then the output pointer, then the credentials, and the output is written
 * only on success. The session call goes on to map the peer's pid to a session, once the peer's
 * uid has passed an account check.
 */
#include "win32/PipePeers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "win32/Errors.h"
#include "win32/Sessions.h"
#include "win32/SimCore.h"
#include "win32/internal/Call.h"

namespace win32 {

namespace {

std::optional<ucred> PeerCredentials(HANDLE pipe) {
  const auto value = reinterpret_cast<uintptr_t>(pipe);
  // Descriptors are ints, so a larger handle value is refused before the cast could cut it down to
  // some other descriptor. PipeHandle(-1) becomes the largest uintptr_t and stops here.
  if (value > static_cast<uintptr_t>(INT32_MAX)) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(static_cast<int>(value), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials))
    return std::nullopt;
  return credentials;
}

// Accounts whose processes may belong to a signed-in session.
bool MayHaveSession(uid_t uid) {
  // Root and this process's own account pass without touching the file system. Any other uid must
  // own the root directory, and a failed stat counts as no.
  if (uid == 0 || uid == ::geteuid()) return true;
  struct stat root {};
  return ::stat(sim::Root().c_str(), &root) == 0 && root.st_uid == uid;
}

}  // namespace

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId) {
  detail::ApiCall call("GetNamedPipeClientProcessId");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!clientProcessId) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto peer = PeerCredentials(pipe);
  if (!peer) return call.FailBool(ERROR_INVALID_HANDLE);
  // A peer in another pid namespace reads as pid 0, which names no process.
  if (peer->pid <= 0) return call.FailBool(ERROR_INVALID_PARAMETER);
  *clientProcessId = static_cast<ULONG>(peer->pid);
  return call.Return(TRUE);
}

BOOL GetNamedPipeClientSessionId(HANDLE pipe, ULONG* clientSessionId) {
  detail::ApiCall call("GetNamedPipeClientSessionId");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!clientSessionId) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto peer = PeerCredentials(pipe);
  if (!peer) return call.FailBool(ERROR_INVALID_HANDLE);
  if (peer->pid <= 0) return call.FailBool(ERROR_INVALID_PARAMETER);
  call.SetSubject(std::to_string(peer->pid));
  // Checked before the lookup, because the lookup goes by pid and takes no account of the peer's
  // uid.
  if (!MayHaveSession(peer->uid)) return call.FailBool(ERROR_ACCESS_DENIED);
  DWORD session = 0;
  if (!ProcessIdToSessionId(static_cast<DWORD>(peer->pid), &session))
    return call.FailBool(GetLastError());
  *clientSessionId = session;
  return call.Return(TRUE);
}

BOOL GetNamedPipeClientUserId(HANDLE pipe, uid_t* clientUserId) {
  detail::ApiCall call("GetNamedPipeClientUserId");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!clientUserId) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto peer = PeerCredentials(pipe);
  if (!peer) return call.FailBool(ERROR_INVALID_HANDLE);
  *clientUserId = peer->uid;
  return call.Return(TRUE);
}

}  // namespace win32
