#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/ThreadRunner.h"
#include "zarn/connect/app/DesktopProxyLauncher.h"

namespace zarn {

// The launcher of an in-process service ("--localonly"): children are plain processes of the
// user running the service, in its one pseudo session, and no launch is made for another user.
// RTC session proxies go to the inner launcher when one is set.
class RtcSameUserProxyLauncher : public DesktopProxyLauncher {
 public:
  // `program`: the executable the children run; empty for this process's own executable.
  RtcSameUserProxyLauncher(const LogComponentPtr& log, ThreadRunner* runner,
                           std::string program = {});
  ~RtcSameUserProxyLauncher() override;

  // Replaces (destroys) the previous inner launcher.
  void SetInnerLauncher(std::unique_ptr<DesktopProxyLauncher> inner);
  const LogComponentPtr& Log() const { return log_; }
  ThreadRunner* Runner() const { return runner_; }

  bool LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                   uint32_t* processId) override;
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override;
  void OnAgentConnected(RemoteConnectServer_Server* server, const ClientIdentity& peer) override;
  // Queues the request; when an agent is known, resolves every queued request with it.
  std::shared_ptr<ServerPromise> GetRemoteConnectServerForSession(uint32_t session) override;
  bool GetSessions(std::vector<SessionInfo>& sessions) override;
  void LaunchSessionServices(uint32_t) override {}

 private:
  LogComponentPtr log_;
  ThreadRunner* runner_;
  const std::string program_;
  std::unique_ptr<DesktopProxyLauncher> inner_;
  AgentServerSlot agent_;
  std::vector<std::shared_ptr<ServerPromise>> pending_;
};

}  // namespace zarn
