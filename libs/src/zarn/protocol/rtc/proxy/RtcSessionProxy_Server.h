#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/protocol/messages/peer_connection.pb.h"
#include "zarn/protocol/messages/rtc_proxy.pb.h"
#include "zarn/protocol/rtc/auth/RtcAuthAnonymous.h"
#include "zarn/protocol/rtc/auth/RtcAuthInteractive.h"
#include "zarn/protocol/rtc/auth/RtcLocalAuth.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

class RtcSessionsServer;

// The service's end of one remote connection. It starts the connection's RTC session proxy
// process ("--rtcproxy <endpoint>"), serves that child's pipe, passes the viewer's signalling to
// the child and the child's back to the viewer, and owns the connection's authentication: the
// connection's control hub "rss" with the account, interactive and anonymous authenticators. It
// enforces "MaxConcurrentConnections" when the viewer authenticates, keeps the connection's
// record, and asks its server for removal when the child cannot be started, does not connect
// within 30 seconds, or goes away.
//
// The pipe carries the host's private key and the proxy password, so it admits one connection
// only, and only from the process the launcher started. The child may ask for the desktop proxy;
// the launch itself (user, session, integrity level) is decided here from the connection's own
// authentication, never from the request.
//
// Runs on its server's runner; created and held by std::shared_ptr.
class RtcSessionProxy_Server {
 public:
  enum AuthType : uint32_t { kAuthLocalUser = 1, kAuthInteractive = 2, kAuthAnonymous = 3 };
  static constexpr int kConnectTimeoutSeconds = 30;
  static constexpr int kActiveConnectionsDebounceMs = 1000;

  RtcSessionProxy_Server(const LogComponentPtr& log, std::string peerId, std::string connectionId,
                         bool interactiveOnly, RtcSessionsServer* server, bool rtcV2);
  ~RtcSessionProxy_Server();
  RtcSessionProxy_Server(const RtcSessionProxy_Server&) = delete;
  RtcSessionProxy_Server& operator=(const RtcSessionProxy_Server&) = delete;

  // Listens on a fresh endpoint and launches the child; once.
  void Start();
  // A viewer payload of this connection: written to the child, or queued until it connects.
  void QueueOrSendPeerMessage(const ConnectInterface::PeerMesg& message);
  // Stores the record and hands its peer details to the authenticators.
  void SetConnectionInfo(ActiveConnectionInfo info);
  // Asks the child to close the viewer's peer connection.
  void CloseConnection(uint32_t reason);
  // A local client's control message for this connection (through the connect server): to the
  // child unless it has been there, marked as a local client's; before authentication to the
  // connection's own hub instead, whose copy goes on to the child.
  void SendControlPeerAndEvent(const rtcproto::ControlPeerAndEvent& event);
  void SetInteractiveAuthResult(int result, const LocalUser& user, AccessMask rights);
  // The viewer came through the LAN server: the child uses host candidates only.
  void SetLocalNetworkConnection(bool local) { localNetwork_ = local; }

  const std::string& PeerId() const { return peerId_; }
  const std::string& ConnectionId() const { return connectionId_; }
  const ActiveConnectionInfo& ConnectionInfo() const { return info_; }
  const std::vector<uint32_t>& AuthTypes() const { return authTypes_; }
  const std::shared_ptr<RtcControl>& Control() const { return control_; }
  const std::string& EndpointName() const { return endpointName_; }
  bool IsClientConnected() const { return pipe_ != nullptr; }
  bool IsAuthenticated() const { return authenticatedWithinLimit_; }
  // Why the viewer's connection ends when this session does, or none when the child already
  // told it: the child reported its peer connection closing, which sends the viewer a close.
  // A child that went away without that (killed, crashed, or the service is stopping) leaves
  // the viewer with nobody behind its connection; one that never came up, with no service.
  std::optional<connect::PeerConnectionCloseMesg::CloseReason> ViewerCloseReason() const;

  // The child's configuration message (set_config).
  rtcproto::RtcProxyServerMesg BuildServerConfig();

 private:
  void SelectAuthTypes(bool interactiveOnly);
  bool IsAnonymousLoginAllowed();
  void AttachAuthenticators();
  void SetPeerDetails(const IncommingPeerConnectionInfo& details);
  void OnConnectTimeout();
  void ReportClosing();
  void OnLocalClientConnected(const std::shared_ptr<LocalPipe>& pipe);
  void OnClientDisconnected();
  void ReadClientMessages();
  void HandleClientMessage(const rtcproto::RtcProxyClientMesg& message);
  void OnClientIncommingPeerConnectionMesg(
      const rtcproto::RtcProxyClientIncommingPeerConnectionMesg& message);
  void OnClientLaunchDesktopProxyMesg(
      const rtcproto::RtcProxyClientLaunchDesktopProxyMesg& message);
  void OnClientEndDesktopProxyLaunchesMesg(
      const rtcproto::RtcProxyClientEndDesktopProxyLaunchesMesg& message);
  void OnClientOutgoingMesg(const rtcproto::RtcProxyClientOutgoingMesg& message);
  void OnClientSessionChangedMesg(const rtcproto::RtcProxyClientSessionChangedMesg& message);
  void OnClientTunnelFailedToConnectMesg(
      const rtcproto::RtcProxyClientTunnelFailedToConnectMesg& message);
  void OnClientControlPeerAndEventMesg(const rtcproto::ControlPeerAndEvent& event);
  void OnAuthSucceeded(const RtcControl::AuthInfo& info);
  void SendActiveConnectionInfos();
  void Write(const rtcproto::RtcProxyServerMesg& message);
  // What the connection's hub passes on: to the child unless it has been there.
  void SendHubControlPeerAndEvent(const rtcproto::ControlPeerAndEvent& event);
  void WriteControlPeerAndEvent(const rtcproto::ControlPeerAndEvent& event, bool fromLocalClient);

  LogComponentPtr log_;  // "rtc_proxy_server", field "id"
  std::unique_ptr<LocalServer> localServer_;
  std::string connectionId_;
  std::string peerId_;
  std::vector<rtcproto::RtcProxyServerMesg> queue_;
  RtcSessionsServer* server_;
  ActiveConnectionInfo info_;
  RtcLocalAuth localAuth_;
  RtcAuthInteractive interactiveAuth_;
  RtcAuthAnonymous anonymousAuth_;
  std::vector<uint32_t> authTypes_;
  bool rtcV2_;
  std::shared_ptr<RtcControl> control_;
  bool closingReported_ = false;
  bool childConnected_ = false;        // the child's pipe was accepted once
  bool childReportedClosing_ = false;  // the child sent peer_connection_closing
  bool authenticatedWithinLimit_ = false;
  bool localNetwork_ = false;
  uint32_t maxEncoderThreads_ = 0;  // no override
  // What the authenticators accepted, once within the limit; decides the desktop proxy launch.
  std::optional<RtcControl::AuthInfo> authInfo_;
  // The desktop proxy endpoints this connection had launches for, until it ends them.
  std::set<std::string> desktopProxyEndpoints_;
  std::string endpointName_;
  // The process the launcher started: the only peer the pipe accepts.
  std::optional<uint32_t> childProcessId_;
  std::unique_ptr<LocalPipeWithBuffer> pipe_;
  SignalConnections connections_;
  SignalConnections pipeConnections_;
};

}  // namespace zarn
