#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "rtc/Thread.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/net/MacAddress.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/net/core/ProxyInfo.h"
#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

// One server of a device's presence: for the host's own servers what the presence announces and
// where the tunnels connect; for another device's servers what its presence said.
struct ConnectServerInfo {
  enum ProtocolKind : int32_t { kRdp = 1, kVnc = 2, kRtc = 3 };
  enum OsKind : int32_t { kOsNotSet = 0, kOsWindows = 1, kOsMac = 2, kOsAndroid = 3, kOsIos = 4 };

  int32_t port = 0;                               // TCP port on the host; 0 when none
  std::map<std::string, std::string> properties;  // "os", "os-ver", "name", "winuser", ...
  std::string deviceId;                           // other devices only
  std::string protocol;                           // "rdp", "vnc", "rtc" or "unknown"
  std::string address;                            // "127.0.0.1" for RDP and VNC, empty for RTC
  std::array<int32_t, 4> osVersion{};
  std::string name;
  std::string winUser;
  int32_t osKind = kOsNotSet;
  int32_t protocolKind = 0;
  std::vector<zarn::MacAddress> macAddresses;  // other devices only
  std::vector<int32_t> capabilities;           // other devices only
  bool flag = false;                           // other devices only

  // Sets protocolKind and the protocol text that goes with it.
  void SetProtocolKind(int32_t kind);
  void SetProtocolKind(int32_t kind, const std::string& hostAddress, int32_t hostPort);
  // Sets osKind and the property "os" ("unknown", "win", "mac", "android", "ios"); a kind out of
  // that range sets no property.
  void SetOsKind(int32_t kind);
  // Sets osVersion and the property "os-ver" ("a.b.c.d").
  void SetOsVersion(const std::array<int32_t, 4>& version);
  // Inserts or replaces one property.
  void SetProperty(const std::string& key, const std::string& value);
};

// The host's client of the cloud signalling service, as the rest of the service drives it. Every
// signal is raised on the signalling thread after the state it reports has been stored.
class ConnectInterface {
 public:
  // A relayed peer signal that passed the client's admission checks.
  struct PeerMesg {
    std::string peerId;  // the sender
    std::string connectionId;
    std::string data;
    std::string preConnectAuthCode;  // empty when absent
    bool unauthorized = false;       // the service marks the sender as not authorised here
  };

  struct IceServer {
    std::string url;
    std::string username;
    std::string credential;
  };

  struct AuthCompletedInfo {
    std::string authId;
    ConnectToken token;
  };

  struct RevokeMyAccessRequest {
    std::string peerId;
    zarn::connect::ConnectServerMesgPeerInfo peerInfo;
    bool unauthorized = false;
  };

  using Policy = sigslot::multi_threaded_local;

  sigslot::signal2<const std::string&, bool, Policy> SignalPresence;
  sigslot::signal1<const ConnectServerInfo&, Policy> SignalServerInfo;
  sigslot::signal0<Policy> SignalSignedOn;
  signals::signal<void()> SignedOn;
  sigslot::signal0<Policy> SignalConnecting;
  // (reason, socket error): 10 network close with the socket's error (0 when none), 4 server
  // Close with code 2, 2 any other server Close.
  sigslot::signal2<int, int, Policy> SignalDisconnected;
  sigslot::signal1<const ConnectTokens&, Policy> SignalTokens;
  sigslot::signal1<const PeerMesg&, Policy> SignalPeerMesg;
  sigslot::signal1<const std::vector<IceServer>&, Policy> SignalIceServers;
  signals::signal<void(std::vector<IceServer>&)> IceServersReceived;
  sigslot::signal1<const AuthCompletedInfo&, Policy> SignalAuthCompleted;
  signals::signal<void(std::vector<zarn::MacAddress>)> WakeOnLanRequested;
  signals::signal<void()> PresenceAllOffline;
  signals::signal<void(const std::string&, const std::string&)> RedeemAuthCodeIdTokenRequired;
  signals::signal<void(const std::string&, const std::string&)> RedeemAuthCodeRequested;
  signals::signal<void(const std::string&)> TokenRevoked;
  signals::signal<void(const ConnectTokens&)> TokensUpdated;
  signals::signal<void(const zarn::connect::ConnectDeviceConfig&)> DeviceConfigReceived;
  signals::signal<void()> DeviceConfigRemoved;
  signals::signal<void(const std::string&)> DeviceNameSet;
  signals::signal<void(const std::string&,
                       std::vector<zarn::connect::ConnectZarnMesgConnectedSession>)>
      PeerConnectedSessions;
  signals::signal<void(const zarn::connect::ConnectServerMesgForceSessionDisconnect&)>
      ForceSessionDisconnectRequested;
  signals::signal<void(const zarn::connect::ConnectServerMesgRequestDiagnostics&)>
      DiagnosticsRequested;
  signals::signal<void(const RevokeMyAccessRequest&)> RevokeMyAccessRequested;

  virtual ~ConnectInterface() = default;

  // Posted: the presence's server list.
  virtual void SetTunnelServers(std::vector<ConnectServerInfo> servers,
                                std::vector<zarn::MacAddress> macAddresses, bool flag) = 0;
  // On the signalling thread: the presence's connected sessions.
  virtual void SetConnectedSessions(
      std::vector<zarn::connect::ConnectZarnMesgConnectedSession> sessions) = 0;
  // On the signalling thread or before the first attempt: the proxy of the next attempts.
  virtual void SetRtcProxy(const rtc::ProxyInfo& proxy) = 0;
  virtual void SetProxy(const zarn::ProxyInfo& proxy) = 0;
  // Posted.
  virtual void SetAuthTokens(const ConnectTokens& tokens) = 0;
  virtual void SetAggressiveReconnectMode() = 0;
  virtual void Reconnect() = 0;
  // Clears the signed-on state at once; the rest is posted.
  virtual void Disconnect() = 0;
  virtual bool IsDisconnected() = 0;
  virtual bool IsConnected() = 0;
  virtual std::vector<IceServer> GetIceServers() = 0;
  virtual const ConnectTokens& GetAuthTokens() = 0;
  virtual rtc::Thread* GetThread() = 0;
  virtual zarn::ThreadRunner* GetThreadRunner() = 0;
  // Posted.
  virtual void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                                 const std::string& data, const std::string& preConnectAuthCode,
                                 bool flag) = 0;
  virtual void BroadcastWOLRequest(std::vector<zarn::MacAddress> macAddresses) = 0;
  virtual void AllowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) = 0;
  virtual void DisallowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) = 0;
  // Nothing happens when either id is empty.
  virtual void AllowUnauthorizedMessagesForConnection(const std::string& peerId,
                                                      const std::string& connectionId) = 0;
  virtual void DisallowUnauthorizedMessagesForConnection(const std::string& peerId,
                                                         const std::string& connectionId) = 0;
  // Synchronous: the first code the peer sent on that connection, or empty.
  virtual std::string GetPreConnectAuthCodeSentByPeerForConnection(
      const std::string& peerId, const std::string& connectionId) = 0;
  // Posted: goes out with the next sign-on or token update.
  virtual void SetClientInfo(const zarn::connect::ClientInfo& info) = 0;
  virtual void RevokeToken(std::vector<ConnectToken> tokens) = 0;
  virtual void SendRevokeMyAccess(const std::string& peerId) = 0;
  // Any thread: the peer information recorded for the peer; false, leaving `out` alone, when
  // there is none.
  virtual bool GetPeerInfo(const std::string& peerId,
                           zarn::connect::ConnectServerMesgPeerInfo* out) = 0;
};

// The receiver of the nine sigslot signals of a ConnectInterface; every callback does nothing
// unless overridden. Connecting is the owner's business.
class ConnectInterfaceCallbacks {
 public:
  virtual ~ConnectInterfaceCallbacks() = default;
  virtual void OnSignedOn() {}
  virtual void OnConnecting() {}
  virtual void OnDisconnected(int /*reason*/, int /*socketError*/) {}
  virtual void OnPresence(const std::string& /*deviceId*/, bool /*online*/) {}
  virtual void OnServerInfo(const ConnectServerInfo& /*info*/) {}
  virtual void OnTokens(const ConnectTokens& /*tokens*/) {}
  virtual void OnPeerMesg(const ConnectInterface::PeerMesg& /*message*/) {}
  virtual void OnIceServers(const std::vector<ConnectInterface::IceServer>& /*servers*/) {}
  virtual void OnAuthCompleted(const ConnectInterface::AuthCompletedInfo& /*info*/) {}
};
