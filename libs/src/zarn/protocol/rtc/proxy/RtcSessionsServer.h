#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/cloud/ConnectPeerBridge.h"
#include "zarn/connect/cloud/SessionsServer.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/protocol/messages/RtcProxyChannel.h"
#include "zarn/protocol/messages/peer_connection.pb.h"
#include "zarn/protocol/rtc/proxy/LeakyBucketRateLimit.h"

namespace zarn {

class RtcSessionProxy_Server;

// The connection details of a record as the connect server's signals carry them.
IncommingPeerConnectionInfo PeerConnectionInfoOf(const ActiveConnectionInfo& info);

// The service's front door for remote connections: every signalling payload a viewer sends to
// the host, through the cloud or the LAN server, comes here. A payload for a connection that has
// a session proxy goes to it; an offer for an unknown connection creates one (which starts the
// connection's RTC session proxy process); anything else is dropped. The server remembers the
// bridge each session's offer came through, so that the child's answers go back the same way,
// reports the life of the sessions through the SessionsServer signals and holds the login
// limiter that every session's password logon shares.
//
// Every session starts a child process before its viewer is authenticated, so the live sessions
// are bounded: at most kMaxSessionsPerOrigin from one LAN address or one cloud peer, and
// kMaxSessions in all; an offer beyond them is refused with a warning. A refused offer, and an
// offer for a connection id that another viewer's session holds, are answered with a close
// (ServiceNotAvailable), so that the viewer does not wait for an answer that never comes.
//
// Everything runs on the runner given at construction (the signalling thread); removals of
// sessions are always posted to it, so that a session never ends inside one of its own handlers.
class RtcSessionsServer : public SessionsServer {
 public:
  static constexpr size_t kMaxSessionsPerOrigin = 8;
  static constexpr size_t kMaxSessions = 32;

  struct Parts {
    // Makes the listening end of one session's pipe, delivering on `runner`. Default: Qt local
    // sockets.
    std::function<std::unique_ptr<LocalServer>(const LogComponentPtr&, ThreadRunner*)>
        makeLocalServer;
  };

  RtcSessionsServer(const LogComponentPtr& log, ThreadRunner* runner, ConnectConfig* config,
                    const std::vector<ConnectPeerBridge*>& bridges, Parts parts = {});
  ~RtcSessionsServer() override;
  RtcSessionsServer(const RtcSessionsServer&) = delete;
  RtcSessionsServer& operator=(const RtcSessionsServer&) = delete;

  // SessionsServer.
  std::vector<ActiveConnectionInfo> GetActiveConnectionInfos() override;
  const ActiveConnectionInfo* FindActiveConnectionInfo(const std::string& connectionId) override;
  void CloseConnection(const std::string& connectionId, int32_t reason) override;
  void EndViewerConnections() override;
  bool SendControlPeerAndEvent(const std::string& connectionId,
                               const rtcproto::ControlPeerAndEvent& event) override;
  void SetInteractiveAuthResult(const std::string& connectionId, const ClientIdentity& user,
                                int result, uint32_t accessMask) override;
  void SetProxy(const rtc::ProxyInfo& proxy) override;
  void SetIceServers(const std::vector<ConnectInterface::IceServer>& servers) override;
  void SetTunnelServers(const std::vector<ConnectServerInfo>& servers) override;
  void SetHostIdentity(const std::string& certificateDer,
                       const std::string& privateKeyDer) override;
  void SetEventReporter(ConnectEventReporter* reporter) override { reporter_ = reporter; }
  void SetLauncher(IDesktopProxyLauncher* launcher) override { launcher_ = launcher; }

  // The session of a connection id, or null.
  std::shared_ptr<RtcSessionProxy_Server> FindSession(const std::string& connectionId);
  size_t SessionCount() const { return sessions_.size(); }

  // ---- What the session proxies use ----

  // A session whose child failed to start, did not connect in time or went away: its removal is
  // posted to the runner.
  void OnProxyServerClosing(RtcSessionProxy_Server* proxy);
  ConnectPeerBridge* FindBridge(const std::string& peerId, const std::string& connectionId);
  // The session's record with `streamLabel` and fresh details from its bridge; none (logged)
  // when its bridge is gone.
  std::optional<ActiveConnectionInfo> BuildActiveConnectionInfo(const RtcSessionProxy_Server& proxy,
                                                                const std::string& streamLabel);
  // The parts of a child's configuration that the connect server keeps current.
  SetConfigInputs SessionSettings() const;

  const LogComponentPtr& Log() const { return log_; }
  ThreadRunner* Runner() const { return runner_; }
  ConnectConfig* Config() const { return config_; }
  IDesktopProxyLauncher* Launcher() const { return launcher_; }
  ConnectEventReporter* Reporter() const { return reporter_; }
  const std::shared_ptr<LeakyBucketRateLimit>& Limiter() const { return limiter_; }
  std::unique_ptr<LocalServer> MakeLocalServer(const LogComponentPtr& log);

 private:
  void OnPeerMessage(ConnectPeerBridge* bridge, const ConnectInterface::PeerMesg& message);
  void CreateSessionProxy(ConnectPeerBridge* bridge, const ConnectInterface::PeerMesg& message);
  // Where an offer comes from, for the per-origin bound: the LAN address or the cloud peer.
  static std::string OriginOf(ConnectPeerBridge* bridge, const ConnectInterface::PeerMesg& message);
  // False, with a warning, when a new session for `message` would pass a bound.
  bool AdmitSession(const std::string& origin, const ConnectInterface::PeerMesg& message);
  // Answers an offer that starts no session with a close (ServiceNotAvailable) on its bridge.
  static void RefuseOffer(ConnectPeerBridge* bridge, const ConnectInterface::PeerMesg& message);
  void RemoveSession(const std::string& peerId, const std::string& connectionId,
                     const IncommingPeerConnectionInfo& info);
  bool AddBridge(const std::string& peerId, const std::string& connectionId,
                 ConnectPeerBridge* bridge);
  void RemoveBridge(const std::string& peerId, const std::string& connectionId);
  // Sends the viewer a close with `reason` through the session's bridge and ends its
  // connection there.
  void EndViewerConnection(const std::string& peerId, const std::string& connectionId,
                           connect::PeerConnectionCloseMesg::CloseReason reason);

  LogComponentPtr log_;  // "rtc_server"
  IDesktopProxyLauncher* launcher_ = nullptr;
  ConnectEventReporter* reporter_ = nullptr;
  ConnectConfig* config_;
  Parts parts_;
  ThreadRunner* runner_;
  // Declared first of what the destructor releases last: the sessions only the table holds go
  // with it.
  std::map<std::string, std::shared_ptr<RtcSessionProxy_Server>> sessions_;
  // The settings every session copies into its child's configuration.
  std::vector<TunnelRecord> tunnels_;
  std::string certificateDer_;
  std::string privateKeyDer_;
  ProxyDescription proxy_;
  std::shared_ptr<LeakyBucketRateLimit> limiter_ = std::make_shared<LeakyBucketRateLimit>();
  std::vector<IceServerRecord> iceServers_;
  // Peer id immediately followed by connection id -> the bridge of that session's offer.
  std::map<std::string, ConnectPeerBridge*> bridges_;
  // Connection id -> the origin of its session, while the session lives.
  std::map<std::string, std::string> origins_;
  SignalConnections connections_;
};

}  // namespace zarn
