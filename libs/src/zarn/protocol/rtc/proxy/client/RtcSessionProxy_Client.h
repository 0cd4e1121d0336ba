#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/rtc_proxy.pb.h"
#include "zarn/protocol/rtc/peer/PeerConnectionsServer.h"
#include "zarn/protocol/rtc/proxy/client/RtcUsbRedirServer.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/session/RtcDesktopInterface.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

namespace zarn {

// The main object of the RTC session proxy process (one per remote connection). It connects back
// to the service over the pipe named by its argument, applies the service's configuration
// (set_config), passes the viewer's signalling to its peer connections server and the answers
// back, turns the viewer's first data channel into the session ("rtc") or a configured tunnel,
// serves the session's requests (its desktop, properties, relayed control messages, forced
// disconnects) and reports what the service must know. It ends (Done, once) when the argument is
// empty, the pipe cannot be opened or closes, or one second after its last connection closed
// with none opened since.
//
// Threading: construct, use and destroy it on one thread (the rtc thread "RtcThread" in its
// role); every handler and posted task runs there. The peer connections server is bound to that
// rtc thread at construction.
class RtcSessionProxy_Client : public sigslot::has_slots<sigslot::single_threaded>,
                               public IDesktopProxyLauncher {
 public:
  static constexpr TimeVal kShutdownDelay{1, 0};
  static constexpr TimeVal kForcedCloseDelay{0, 300000};

  // What the desktop-proxy server of the session is made with.
  using DesktopOptions = RtcDesktopProxy_Server::DesktopProxyClientOptions;
  // Makes, attaches to `control`, gives the launcher to and starts the session's desktop; null
  // when none can be made.
  using DesktopFactory = std::function<std::shared_ptr<RtcDesktopInterface>(
      const LogComponentPtr& log, const DesktopOptions& options,
      const std::shared_ptr<RemoteReadonlyConfig>& config,
      const std::shared_ptr<RtcControl>& control, IDesktopProxyLauncher* launcher)>;

  // What the role and tests may replace.
  struct Parts {
    // The session's desktop; without one the desktop-proxy server is made (MakeDesktopProxy).
    DesktopFactory makeDesktop;
    // How the desktop-proxy server tells whether the user still has a session to launch into;
    // the role gives the service launcher's session lookup.
    RtcDesktopProxy_Server::SessionFinder findLaunchSession;
    // Whether the virtual graphics driver is present (8 virtual displays then, else 0).
    std::function<bool()> virtualDisplayDriverPresent;
    // Where the object's delayed and posted work runs (kept alive by the caller); the current
    // rtc thread's runner when null.
    ThreadRunner* runner = nullptr;
    // How the local client is made; a Qt local-socket client when empty.
    std::function<std::unique_ptr<LocalClient>(const LogComponentPtr&, ThreadRunner*)>
        makeLocalClient;
  };

  explicit RtcSessionProxy_Client(const LogComponentPtr& parent);
  RtcSessionProxy_Client(const LogComponentPtr& parent, Parts parts);

  // The desktop-proxy server over the current rtc thread: attached to `control`, launching
  // through `launcher`, started.
  static std::shared_ptr<RtcDesktopInterface> MakeDesktopProxy(
      const LogComponentPtr& log, const DesktopOptions& options,
      const std::shared_ptr<RemoteReadonlyConfig>& config,
      const std::shared_ptr<RtcControl>& control, IDesktopProxyLauncher* launcher,
      RtcDesktopProxy_Server::SessionFinder findLaunchSession = {});
  ~RtcSessionProxy_Client() override;
  RtcSessionProxy_Client(const RtcSessionProxy_Client&) = delete;
  RtcSessionProxy_Client& operator=(const RtcSessionProxy_Client&) = delete;

  // Connects to the service's endpoint named by the whole argument; called once.
  void Start(const std::string& arguments);
  // Marks the end once: logs "Shutting down" and raises Done.
  void Shutdown();

  // ---- The launcher face (the desktop-proxy server's launcher) ----
  bool LaunchRtcSessionProxyClient(const LaunchParameters&, uint32_t*) override { return false; }
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override;
  // Passes the request on to the service, which ends only launches of this connection.
  void EndDesktopProxyLaunches(const std::string& endpoint, uint32_t connectedProcessId) override;
  bool CountDesktopSessions(size_t&) override { return false; }

  // ---- The service link ----
  void OnLocalServerConnected(std::shared_ptr<LocalPipe> pipe);
  void OnLocalServerError();
  void OnLocalServerDisconnected();
  // One read pass over the buffered frames.
  void ReadServerMessages();
  void OnActiveConnectionsChanged();

  // ---- Configuration ----
  void OnServerConfig(const rtcproto::RtcProxyServerSetConfigMesg& message);
  // (URL, user name, password) per relay URL of a "RelayURLs" value (";"-separated); URLs that
  // do not parse are logged and left out.
  std::vector<std::tuple<std::string, std::string, std::string>> ParseRelayUrls(
      const std::string& value);
  void LogSettings();
  void ConfigureSession(RtcSession& session);
  void FilterCandidate(const RtcIceCandidate& candidate, bool remote, bool& allow);

  // ---- Peer connections and the session ----
  void SendOutgoingMessage(RtcPeerInterface::PeerSignalType type, const std::string& peerId,
                           const std::string& connectionId, const std::string& data);
  void OnIncommingPeerConnection(std::shared_ptr<RtcPeerInterface> connection,
                                 rtc::scoped_refptr<ConnectStreamInterface> stream,
                                 const std::string& label);
  void OnTunnelFailure(PeerConnectionsServer* server,
                       const PeerConnectionsServer::TunnelFailureInfo& info, bool& retry);
  void CreateCodecFactories(std::unique_ptr<zrtc::ZarnVideoEncoderFactory>& encoderFactory,
                            std::unique_ptr<zrtc::ZarnVideoDecoderFactory>& decoderFactory);
  void OnIncommingPeerMessage(const rtcproto::RtcProxyServerIncommingConnectMesg& message);
  void OnServerClose(const rtcproto::RtcProxyServerCloseConnectionMesg& message);
  void OnServerControlPeerAndEvent(const rtcproto::RtcProxyServerControlPeerAndEventMesg& message);
  bool IsConfiguredTunnel(const std::string& label);
  std::shared_ptr<RtcDesktopInterface> GetDesktop();
  void OnPeerConnectionClosing(RtcPeerInterface::CloseReason reason);
  void AuthorizePeerStream(RtcPeerInterface::MediaTrackType type, const std::string& trackId);
  void OnRtcForceDisconnect(RtcControl* control, const rtcproto::ErrorMesg& error);
  void OnSessionPropertiesChanged(RtcControl* control);
  void OnControlPeerAndEvent(RtcControl* control, const rtcproto::ControlPeerAndEvent& event);

  // ---- Read access for the role and tests ----
  PeerConnectionsServer& peerConnectionsServer() { return peerConnectionsServer_; }
  RtcSession* session() { return session_.get(); }
  RtcUsbRedirServer* usbRedirServer() { return usbRedirServer_.get(); }
  const std::vector<uint32_t>& authTypes() const { return authTypes_; }
  LocalClient* localClient() { return localClient_.get(); }
  const std::shared_ptr<RemoteReadonlyConfig>& config() const { return config_; }

  signals::signal<void()> Done;

 private:
  void HandleServerMessage(const rtcproto::RtcProxyServerMesg& message);
  void Send(const rtcproto::RtcProxyClientMesg& message);
  // Ends the session's link to the viewer's control stream and to the other processes.
  void DetachSessionControl();
  connect::ConnectDeviceConfig_USBConfig UsbConfig();
  void ApplyUsbRedirection();

  LogComponentPtr log_;
  Parts parts_;
  std::unique_ptr<LocalPipeWithBuffer> pipe_;
  std::unique_ptr<LocalEndpoint> endpoint_;
  std::unique_ptr<LocalClient> localClient_;
  PeerConnectionsServer peerConnectionsServer_;
  // The session's control channel, which its stream adapter reads and writes; outlives it.
  rtc::scoped_refptr<ConnectStreamInterface> sessionStream_;
  std::unique_ptr<RtcSession> session_;
  std::shared_ptr<RtcPeerInterface> sessionPeer_;  // the session's peer connection
  std::shared_ptr<RtcDesktopInterface> desktop_;
  std::unique_ptr<RtcUsbRedirServer> usbRedirServer_;
  std::vector<uint32_t> authTypes_;
  rtcproto::RtcProxyServerSetConfigMesg serverConfig_;
  std::shared_ptr<RemoteReadonlyConfig> config_;
  ThreadRunner* runner_;
  TrackedRunner delayed_;
  bool shuttingDown_ = false;
  SignalConnections connections_;
  // The session's own subscriptions, dropped when it is replaced.
  SignalConnections sessionConnections_;
};

}  // namespace zarn
