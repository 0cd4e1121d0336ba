#include "zarn/connect/app/DesktopProxyLauncher.h"

#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/Uuid.h"

namespace zarn {

bool DesktopProxyLauncher::CheckProxyLaunch(Logger::LogComponent& log,
                                            const LaunchParameters& parameters,
                                            const char* option) {
  const auto& arguments = parameters.arguments;
  if (arguments.size() != 2 || arguments[0] != std::string("--") + option ||
      !IsUuidString(arguments[1])) {
    log.Log(Logger::Error, "Refusing to launch a child with unexpected arguments");
    return false;
  }
  if (parameters.integrityLevel < kIntegritySystem || parameters.integrityLevel > kIntegrityKeep) {
    log.Log(Logger::Error, "Refusing to launch a child at integrity level index {}",
            parameters.integrityLevel);
    return false;
  }
  return true;
}

bool DesktopProxyLauncher::CountDesktopSessions(size_t& count) {
  std::vector<SessionInfo> sessions;
  if (!GetSessions(sessions)) return false;
  count = 0;
  for (const SessionInfo& session : sessions) {
    const std::string& sid = session.user.GetSidString();
    if (!sid.empty() && !session.user.IsBuiltinDomain()) ++count;
  }
  return true;
}

SessionInfo DesktopProxyLauncher::PseudoSession() {
  SessionInfo session;
  session.id = ClientIdentity::kNoSession;
  session.console = true;
  session.active = true;
  return session;
}

std::string DesktopProxyLauncher::CurrentUserSid() {
  return LocalUser::CurrentUser().GetSidString();
}

void AgentServerSlot::Set(RemoteConnectServer_Server* server) {
  connections_.DisconnectAll(false);
  server_ = server;
  if (!server) return;
  connections_.Add(server->Destroyed.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](RemoteConnectServer_Server* destroyed) {
        if (destroyed == server_) server_ = nullptr;
      })));
}

}  // namespace zarn
