#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "zarn/connect/app/DesktopProxyLauncher.h"

namespace zarn {

// The launcher of the service running as a Windows service: every child runs the host
// executable in a Windows session, the agent as the session's user, the others with a copy of
// the service's token. Keeps the agent server of each session (not owned) and the requests
// waiting for one. Used on the thread that serves the agents' pipes.
class DesktopProxyLauncherWin : public DesktopProxyLauncher {
 public:
  // `program`: the executable the children run; empty for this process's own executable.
  explicit DesktopProxyLauncherWin(const LogComponentPtr& log, std::string program = {});
  ~DesktopProxyLauncherWin() override;

  bool LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                   uint32_t* processId) override;
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override;
  void OnAgentConnected(RemoteConnectServer_Server* server, const ClientIdentity& peer) override;
  std::shared_ptr<ServerPromise> GetRemoteConnectServerForSession(uint32_t session) override;
  bool GetSessions(std::vector<SessionInfo>& sessions) override;
  void LaunchSessionServices(uint32_t session) override;

  // Whether a desktop proxy for the parameters' user would find a session of its own (or the
  // console, as the session choice allows); for parameters that carry a user.
  static bool CanFindLaunchSession(const LogComponentPtr& log, const LaunchParameters& parameters,
                                   bool anyConsoleSession);

 private:
  std::optional<uint32_t> FindSessionForUser(const LaunchParameters& parameters,
                                             bool anyConsoleSession);
  std::optional<std::string> FindUserForSession(uint32_t session);
  bool EnsureClientRunningForSession(uint32_t session);
  void OnAgentServerDestroyed(RemoteConnectServer_Server* server);
  void ResolvePendingRequests();

  LogComponentPtr log_;
  const std::string program_;
  std::map<uint32_t, RemoteConnectServer_Server*> servers_;
  std::list<std::pair<std::shared_ptr<ServerPromise>, uint32_t>> pending_;
  SignalConnections connections_;
};

}  // namespace zarn
