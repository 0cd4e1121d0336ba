#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/app/DesktopProxyLauncher.h"
#include "zarn/connect/app/LocalServerIOAdapter.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"

namespace zarn {

// The service's clients on its three pipes: one agent and one session-services process per
// Windows session, any number of tools. Keeps one server object per accepted pipe, refuses
// duplicates and clients of the wrong account, and starts (and retries) the session-services
// process of a session on request.
//
// Every operation, the pipes' disconnect notices and the launch poll run on `runner` (the
// signalling thread in the service), so the tables need no lock.
class LocalClientConnections {
 public:
  using Adapter = LocalServerIOAdapter<RemoteConnectServer_Server>;

  struct PendingSessionServicesLaunch {
    uint32_t sessionId = 0;
    int32_t retriesLeft = 0;
    TimeVal nextAttempt;
  };

  static constexpr int32_t kLaunchRetries = 20;
  static constexpr TimeVal kLaunchRetryInterval = TimeVal::FromSeconds(5);

  // `serviceUid`: the account the service runs as, the only one that may connect as a
  // session-services process.
  LocalClientConnections(const LogComponentPtr& log, ThreadRunner* runner, IConnectServer* server,
                         ConnectConfig* config, IInteractiveAuthRouter* authRouter,
                         DesktopProxyLauncher* launcher, uid_t serviceUid);
  ~LocalClientConnections();
  LocalClientConnections(const LocalClientConnections&) = delete;
  LocalClientConnections& operator=(const LocalClientConnections&) = delete;

  void OnNewAgentConnection(std::shared_ptr<LocalPipeWithBuffer> pipe, const ClientIdentity& peer);
  void OnNewSessionServicesConnection(std::shared_ptr<LocalPipeWithBuffer> pipe,
                                      const ClientIdentity& peer);
  void OnNewToolConnection(std::shared_ptr<LocalPipeWithBuffer> pipe, const ClientIdentity& peer);

  void OnAgentDisconnected(uint32_t sessionId);
  void OnSessionServicesDisconnected(uint32_t sessionId);
  void OnToolDisconnected(uint64_t toolId);

  void LaunchSessionServices(uint32_t sessionId);
  void CheckSessionServicesLaunches();

  // The server of the agent accepted last, while its connection lives.
  RemoteConnectServer_Server* LatestAgent() const { return latestAgent_; }
  size_t AgentCount() const { return agents_.size(); }
  size_t SessionServicesCount() const { return sessionServices_.size(); }
  size_t ToolCount() const { return tools_.size(); }
  const std::list<PendingSessionServicesLaunch>& PendingLaunches() const { return pending_; }
  bool LaunchPollerRunning() const { return launchPoller_.IsRunning(); }

 private:
  std::unique_ptr<RemoteConnectServer_Server> MakeServer(DesktopProxyLauncher* launcher);
  std::unique_ptr<Adapter> MakeAdapter(std::unique_ptr<RemoteConnectServer_Server> server,
                                       std::shared_ptr<LocalPipeWithBuffer> pipe,
                                       std::function<void()> onDisconnected);
  static void Refuse(const std::shared_ptr<LocalPipeWithBuffer>& pipe);

  LogComponentPtr log_;
  ThreadRunner* runner_;
  IConnectServer* server_;
  ConnectConfig* config_;
  IInteractiveAuthRouter* authRouter_;
  DesktopProxyLauncher* launcher_;
  const uid_t serviceUid_;
  std::map<uint32_t, std::unique_ptr<Adapter>> agents_;
  std::map<uint32_t, std::unique_ptr<Adapter>> sessionServices_;
  std::map<uint64_t, std::unique_ptr<Adapter>> tools_;
  uint64_t nextToolId_ = 1;
  std::list<PendingSessionServicesLaunch> pending_;
  RemoteConnectServer_Server* latestAgent_ = nullptr;
  RunnerPoller launchPoller_;
  SignalConnections connections_;
};

}  // namespace zarn
