#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zarn/base/ThreadRunner.h"
#include "zarn/connect/app/DesktopProxyLauncher.h"

namespace zarn {

// A proxy client, the RTC session proxy client or the desktop proxy client: the main object of
// its own process (the proxy roles of ConnectApp), or an object inside the service process. It
// signals Done when it has finished; it is then deleted on that thread once the signal has
// returned.
class InProcessProxyClient {
 public:
  enum class Kind { RtcSessionProxy, DesktopProxy };

  virtual ~InProcessProxyClient() = default;
  // Connects to the service's endpoint of that name.
  virtual void Start(const std::string& endpointName) = 0;
  // The desktop proxy's: on the client's thread, stops its desktop features and then signals
  // Done; acts at most once, and not at all once Done was signalled. The RTC session proxy
  // client has none.
  virtual void Shutdown() {}

  signals::signal<void()> Done;
};

using InProcessProxyClientFactory = std::function<std::unique_ptr<InProcessProxyClient>(
    InProcessProxyClient::Kind, const LogComponentPtr& log)>;

// The launcher of an in-process service: runs the proxies as objects of this process, in its one
// pseudo session.
class RtcInProcessProxyLauncher : public DesktopProxyLauncher {
 public:
  RtcInProcessProxyLauncher(const LogComponentPtr& log, ThreadRunner* runner,
                            InProcessProxyClientFactory factory);
  ~RtcInProcessProxyLauncher() override;

  // The agent server the connect service recorded last (forgotten when it is destroyed).
  void SetAgentServer(RemoteConnectServer_Server* server) { agent_.Set(server); }

  // The process id reported is this process's own.
  bool LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                   uint32_t* processId) override;
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override;
  void OnAgentConnected(RemoteConnectServer_Server* server, const ClientIdentity& peer) override;
  std::shared_ptr<ServerPromise> GetRemoteConnectServerForSession(uint32_t session) override;
  bool GetSessions(std::vector<SessionInfo>& sessions) override;
  void LaunchSessionServices(uint32_t) override {}

 private:
  void StartClient(InProcessProxyClient::Kind kind, const std::string& endpointName);

  LogComponentPtr log_;
  ThreadRunner* runner_;
  InProcessProxyClientFactory factory_;
  AgentServerSlot agent_;
  SignalConnections connections_;
};

}  // namespace zarn
