/*
 * Answers who is at the other end of a pipe: its user and process, its session, and the user of a
 * session. The first two come from the win32 layer, with failures returned as an empty optional or
 * an error code; the last comes from a process-wide replaceable callback guarded by a mutex.
 */
#include "zarn/ipc/PipePeer.h"

#include <mutex>
#include <utility>

#include "win32/Errors.h"
#include "win32/PipePeers.h"
#include "win32/Sessions.h"

namespace zarn {

namespace {

std::mutex& LookupMutex() {
  // Created on first use, so it also works when called during static initialization elsewhere.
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
  const win32::HANDLE pipe = win32::PipeHandle(descriptor);
  uid_t uid = 0;
  win32::ULONG pid = 0;
  if (!win32::GetNamedPipeClientUserId(pipe, &uid) ||
      !win32::GetNamedPipeClientProcessId(pipe, &pid))
    return std::nullopt;
  return PeerCredentials{uid, static_cast<pid_t>(pid)};
}

bool GetProcessSessionId(pid_t pid, uint32_t& session_id, uint32_t& error) {
  // No pid (a peer in another pid namespace reads as 0) must not be taken for "any process".
  if (pid <= 0) {
    error = win32::ERROR_INVALID_PARAMETER;
    return false;
  }
  // A separate local leaves the caller's session_id unchanged on failure.
  win32::DWORD session = 0;
  if (!win32::ProcessIdToSessionId(static_cast<win32::DWORD>(pid), &session)) {
    error = win32::GetLastError();
    return false;
  }
  session_id = session;
  return true;
}

bool GetPipeClientSessionId(intptr_t descriptor, uint32_t& session_id, uint32_t& error) {
  win32::ULONG session = 0;
  if (descriptor < 0 ||
      !win32::GetNamedPipeClientSessionId(win32::PipeHandle(descriptor), &session)) {
    // For a negative descriptor no call was made, so GetLastError() would hold an unrelated code.
    error = descriptor < 0 ? win32::ERROR_INVALID_HANDLE : win32::GetLastError();
    return false;
  }
  session_id = session;
  return true;
}

void SetSessionUserLookup(SessionUserLookup lookup) {
  std::lock_guard<std::mutex> lock(LookupMutex());
  Lookup() = std::move(lookup);
}

std::optional<std::string> LookupSessionUser(uint32_t session_id) {
  SessionUserLookup lookup;
  {
    std::lock_guard<std::mutex> lock(LookupMutex());
    // Copied under the lock but called after its release, so a slow callback blocks nobody and may
    // itself call SetSessionUserLookup. A replaced callback can therefore still be running.
    lookup = Lookup();
  }
  if (!lookup) return std::nullopt;
  return lookup(session_id);
}

}  // namespace zarn
