#include "zarn/ipc/ClientIdentity.h"

#include <unistd.h>

#include "win32/Sessions.h"
#include "zarn/base/StringUtils.h"

namespace zarn {

ClientIdentity IdentifyPeer(uid_t uid, pid_t pid) {
  ClientIdentity identity;
  identity.uid = uid;
  identity.pid = pid;
  identity.administrator = uid == 0 || uid == geteuid();
  win32::DWORD session = 0;
  if (pid <= 0 || !win32::ProcessIdToSessionId(static_cast<win32::DWORD>(pid), &session))
    return identity;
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

}  // namespace zarn
