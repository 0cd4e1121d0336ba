#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/connect/app/DesktopProxyLauncher.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"

namespace zarn {

// Decides which Windows session answers a viewer's interactive-authorisation request and hands
// the request to the agent of that session, starting the agent there when none runs: the session
// that registered the viewer's pre-connect code, else the first session that is console and
// active. Results it produces itself: 4 (nobody available) and 5 (unknown code).
class RemoteInteractiveAuth : public IInteractiveAuthRouter {
 public:
  static constexpr int kUserNotAvailable = 4;
  static constexpr int kBadAuthCode = 5;

  // `runner` is the thread of the launcher and the agents' servers: requests, which the connect
  // server raises on its signalling thread, are handed over to it.
  RemoteInteractiveAuth(const LogComponentPtr& log, IConnectServer* server,
                        DesktopProxyLauncher* launcher, ThreadRunner* runner);
  ~RemoteInteractiveAuth() override;

  // Written by the agents' servers: the first session to register a code keeps it until it
  // removes it.
  void AddPreConnectCode(const std::string& code, uint32_t sessionId) override;
  void RemovePreConnectCode(const std::string& code, uint32_t sessionId) override;

  // Routes one request; on the runner's thread.
  void OnInteractiveAuthRequest(IConnectServer* server,
                                const IConnectServer::InteractiveAuthRequest& request);

 private:
  std::optional<uint32_t> FindSessionForCode(const std::string& code);
  std::optional<uint32_t> FindActiveConsoleSession();

  LogComponentPtr log_;
  IConnectServer* server_;
  DesktopProxyLauncher* launcher_;
  std::mutex codesMutex_;
  std::map<std::string, uint32_t> codes_;  // guarded by codesMutex_
  // The request signal, delivered on the runner.
  SignalConnections connections_;
  // The continuations waiting for agents.
  SignalConnections continuations_;
};

}  // namespace zarn
