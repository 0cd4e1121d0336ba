#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "rtc/Thread.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RtcThreadRunner.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/cloud/CloudPeerPolicyFilter.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/connect/cloud/ConnectInterfaceCallbacksImpl.h"
#include "zarn/connect/cloud/ConnectLocalServer.h"
#include "zarn/connect/cloud/ConnectPeerBridge.h"
#include "zarn/connect/cloud/ForceWake.h"
#include "zarn/connect/cloud/SessionsServer.h"
#include "zarn/connect/cloud/WakeOnLanThrottle.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/net/MacAddress.h"
#include "zarn/net/RestApiClient.h"
#include "zarn/net/core/ProxyInfo.h"

namespace zarn {

// The host's presence in the service process: owns the cloud signalling client, the LAN
// connection server and the session-proxy server, wires their signals together and offers the
// whole to the rest of the system as an IConnectServer. Everything but the interface
// operations runs on the signalling thread.
class ConnectServer : public IConnectServer,
                      public ConnectPeerBridge,
                      public ConnectInterfaceCallbacksImpl {
 public:
  // An authorisation nonce waiting for its sign-in, and the token it redeemed.
  struct PendingAuth {
    std::string state;
    std::string tokenId;
  };

  // The signalling client as the server drives it: its interface, its own peer bridge (whose
  // messages pass the cloud connection policy), and its two settings the server changes.
  struct SignallingClient {
    std::unique_ptr<ConnectInterface> client;
    ConnectPeerBridge* bridge = nullptr;
    std::function<void(int reconnectCapSecs, bool acceptUnauthorizedMessages)> configure;
  };

  // What the server builds on. Every member left empty takes the real one.
  struct Parts {
    // Default: the cloud signalling client.
    std::function<SignallingClient(const LogComponentPtr&)> makeClient;
    // Default: a server that never has a session.
    std::function<std::unique_ptr<SessionsServer>(const LogComponentPtr&, rtc::Thread*,
                                                  ConnectConfig*, std::vector<ConnectPeerBridge*>)>
        makeSessionsServer;
    // Where the adapters' addresses are read. Default: a thread of the server's own.
    ThreadRunner* macWorker = nullptr;
    // Where proxy detection and Wake-on-LAN sending run. Default: the normal-priority pool.
    ThreadRunner* pool = nullptr;
    // Default: GetMacAddresses.
    std::function<std::vector<MacAddress>()> readMacAddresses;
    // Default: RestApiClient::InviteRedeem of a client the server owns.
    std::function<std::shared_ptr<Promise<RestApiClient::Result>>(
        const std::string& code, const std::string& state, const std::string& deviceName,
        const ConnectToken& deviceToken)>
        inviteRedeem;
  };

  static constexpr int kReconnectCapSecs = 180;
  static constexpr int kFirstConnectDelayMs = 250;
  static constexpr uint64_t kMacRefreshSecs = 600;
  static constexpr uint64_t kSleepFirstStageSecs = 30;
  static constexpr uint64_t kSleepSecondStageSecs = 10;
  static constexpr size_t kMaxPendingAuthNonces = 8;
  // The most distinct addresses one relayed Wake-on-LAN request wakes; the rest are dropped.
  static constexpr size_t kMaxWakeOnLanAddresses = 16;
  // Random bytes in a redeem state (40 hexadecimal digits).
  static constexpr size_t kRedeemStateBytes = 20;

  ConnectServer(const LogComponentPtr& log, ConnectConfig* config);
  ConnectServer(const LogComponentPtr& log, ConnectConfig* config, Parts parts);
  ~ConnectServer() override;
  ConnectServer(const ConnectServer&) = delete;
  ConnectServer& operator=(const ConnectServer&) = delete;

  // IConnectServer.
  State GetState() override;
  int GetLastCloseReason(int* detail) override;
  void* GetRtcThread() override;
  ThreadRunner* GetRunner() override;
  void Connect() override;
  void Disconnect() override;
  void ResetAllSettings() override;
  void AddAuthNonce(const std::string& nonce) override;
  void RemoveAuthNonce(const std::string& nonce) override;
  void LaunchElevatedDesktopProxyClient(const std::string& endpointName) override;
  void AddPreConnectAuthCode(const std::string& code) override;
  void RemovePreConnectAuthCode(const std::string& code) override;
  std::vector<ActiveConnectionInfo> GetActiveConnections() override;
  const ActiveConnectionInfo* FindActiveConnection(const std::string& connectionId) override;
  void CloseActiveConnection(const std::string& connectionId, int reason) override;
  void SendControlPeerAndEvent(const std::string& connectionId,
                               const rtcproto::ControlPeerAndEvent& event) override;
  // Accepted only for a connection whose request is outstanding; the rights go on unchanged.
  void InteractiveAuthComplete(const std::string& requestId, const ClientIdentity& user, int result,
                               uint32_t accessMask) override;
  void SessionUserIDChanged(const std::string& userId) override;
  // A tool's redemption: the state joins the pending nonces, and the request goes out with the
  // device token and the display name of this computer. Answered on the signalling thread.
  void RedeemConnectCode(const std::string& code, const std::string& state,
                         RedeemAnswered answered) override;

  // ConnectPeerBridge, the cloud road of the session-proxy server: the signalling client's peer
  // messages while cloud connection requests are allowed; answers and peer lookups pass to the
  // client unchanged.
  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string& preConnectAuthCode,
                         bool flag) override;
  BridgeInfo GetPeerInfo(const std::string& peerId, const std::string& connectionId) override;

  // Set by the owner before the first Connect, and handed on to the session-proxy server; not
  // owned. Null stops the connection events (the owner clears it before destroying the reporter).
  // Callable on any thread; the change is made on the signalling thread.
  void SetEventReporter(ConnectEventReporter* reporter);
  void SetLauncher(IDesktopProxyLauncher* launcher);

  // Signals of the session-proxy server, on the signalling thread.
  void OnNewSessionProxy(const IncommingPeerConnectionInfo& info);
  void OnIncommingPeerConnection(const IncommingPeerConnectionInfo& info);
  void OnConnectionEnded(const std::string& peerId, const std::string& connectionId,
                         const IncommingPeerConnectionInfo& info);
  void OnInteractiveAuthNeeded(const std::string& connectionId, const std::string& peerId);
  void OnControlPeerAndEvent(const ActiveConnectionInfo& info,
                             const rtcproto::ControlPeerAndEvent& event);
  void OnSessionTunnelFailed(const SessionsServer::TunnelFailureInfo& failure, bool& handled);

  // Suspend notice: disconnects, and reconnects 40 s later unless a resume comes first.
  void OnSystemSleep();
  void OnSystemWake();
  // Reads the adapters' addresses on the MAC worker and merges them on the signalling thread.
  void UpdateMacAddressesAsync();
  void OnBroadcastWOLRequest(std::vector<MacAddress> addresses);
  // Starts one system proxy detection on the pool; the caller has marked it running.
  void ScheduleAsyncProxyDetect();

  // Requests of the cloud, on the signalling thread.
  void OnDeviceConfigReceived(const connect::ConnectDeviceConfig& config);
  void OnDeviceConfigRemoved();
  void OnDeviceNameSet(const std::string& name);
  void OnForceSessionDisconnect(const connect::ConnectServerMesgForceSessionDisconnect& message);
  void OnRevokeMyAccess(const ConnectInterface::RevokeMyAccessRequest& request);
  void OnRedeemAuthCodeRequested(const std::string& code, const std::string& tokenIdToReplace);
  void OnRedeemAuthCodeIdTokenRequired(const std::string& state, const std::string& idToken);
  void RedeemAuthCode(const std::string& code, const std::string& state);
  void OnRedeemResult(const RestApiClient::Result& result);
  std::optional<PendingAuth> FindPendingAuth(const std::string& state) const;

  // Signalling thread only.
  std::vector<PendingAuth> PendingAuths() const { return pendingAuths_; }
  int ConsecutiveFailures() const { return consecutiveFailures_; }
  const rtc::ProxyInfo& DetectedProxy() const { return detectedProxy_; }
  bool ProxyDetectionRunning() const { return proxyDetectionRunning_; }
  bool MacListKnown() const { return macListKnown_; }

  ConnectInterface& Client() { return *client_; }
  SessionsServer& Sessions() { return *sessions_; }
  ConnectLocalServer& LanServer() { return *lanServer_; }

  // The host certificate (DER) the LAN server presents; empty until the identity step ran.
  const std::string& HostCertificateDer() const { return hostCertificateDer_; }
  ForceWake& KeepAwakePolicy() { return *forceWake_; }

  // Emitted when a session's tunnel to a local server failed: (server, server name, handled).
  sigslot::signal3<const ConnectServer*, const std::string&, bool&> SignalTunnelFailed;

 protected:
  // ConnectInterfaceCallbacks.
  void OnSignedOn() override;
  void OnConnecting() override;
  void OnDisconnected(int reason, int socketError) override;
  void OnPresence(const std::string& deviceId, bool online) override;
  void OnServerInfo(const ConnectServerInfo& info) override;
  void OnTokens(const ConnectTokens& tokens) override;
  void OnAuthCompleted(const ConnectInterface::AuthCompletedInfo& info) override;

 private:
  // The cloud signalling client.
  static SignallingClient MakeCloudClient(const LogComponentPtr& log);
  void ConnectNow();
  void SetState(State state);
  void OnRogueSleepTimeout();
  void ApplyMacAddresses(const std::vector<MacAddress>& detected);
  rtc::ProxyInfo GetEffectiveProxy();
  void ApplyProxy();
  // The stored tokens the signalling client presents: while "AllowAddRemoteAccessUsers" is off,
  // only the device and team tokens.
  ConnectTokens PresentedAuthTokens();
  void OnProxyDetected(const std::optional<ProxyInfo>& result);
  void DrawRolloutGroupIfUnset();

  // Host identity.
  void CheckUniqueDeviceId();
  void ApplyFirstRunConfig();
  void SetupCloneIfRequested();
  void LoadOrGenerateIdentity();
  void RecordBuildNumber();
  // Settings application.
  void ApplyCloudEnvironment();
  void OnConfigChanged(const std::string& key);
  void UpdateSharedValues();
  // Announced sessions and local servers.
  void UpdateLocalServers();
  void AnnounceActiveSessions();
  void UpdateLanServer();
  void OnActiveConnectionsChanged();
  // Cloud requests.
  void ConnectCloudRequests();
  void AddPendingAuth(PendingAuth auth);
  // Identity, settings, announcements: the debouncers and the hand-over to the signalling thread.
  void MakeDebouncers();
  void RunOnServerRunner(std::function<void()> task);
  // Session events.
  void ConnectSessionEvents();
  void RefreshStoredTokenOf(const connect::ConnectServerMesgPeerInfo& peer);

  LogComponentPtr log_;
  ConnectEventReporter* eventReporter_ = nullptr;  // signalling thread
  std::unique_ptr<ConnectInterface> client_;
  ConnectPeerBridge* clientBridge_ = nullptr;
  ConnectConfig* const config_;
  std::unique_ptr<ConnectLocalServer> lanServer_;
  std::unique_ptr<CloudPeerPolicyFilter> cloudPolicy_;
  std::unique_ptr<SessionsServer> sessions_;
  std::vector<PendingAuth> pendingAuths_;
  std::unique_ptr<ThreadRunnerStdThread> ownMacWorker_;
  ThreadRunner* macWorker_ = nullptr;
  ThreadRunner* pool_ = nullptr;
  std::function<std::vector<MacAddress>()> readMacAddresses_;
  std::unique_ptr<RestApiClient> restApi_;
  decltype(Parts::inviteRedeem) inviteRedeem_;
  std::unique_ptr<ForceWake> forceWake_;
  // The wakes sent for relayed requests, so one address is not woken more often than a sender
  // may ask.
  WakeOnLanThrottle wakeThrottle_;
  RunnerPoller macPoller_;
  // Written on the signalling thread, read by the interface operations on any thread.
  std::atomic<int> lastDisconnectReason_{0};
  std::atomic<int> lastSocketError_{0};
  std::atomic<State> state_{Disconnected};
  rtc::ProxyInfo detectedProxy_;
  bool proxyDetectionRunning_ = false;
  int consecutiveFailures_ = 0;
  bool attemptSignedOn_ = false;
  // Connections whose interactive-authorisation request waits for its answer. Written on the
  // signalling thread, taken by answers on the callers' threads.
  std::mutex interactiveAuthMutex_;
  std::set<std::string> pendingInteractiveAuths_;
  // Read by Connect on any thread.
  std::atomic<bool> macListKnown_{false};
  ThreadRunner* threadRunner_ = nullptr;
  RtcThreadRunner signallingRunner_;
  TrackedRunner sleepTimer_;
  std::unique_ptr<SignalConnections> cs_;

  // Host identity, settings application and announcements.
  std::string hostCertificateDer_;
  std::string hostPrivateKeyDer_;
  // Debounced through "cs": UpdateLocalServers 100 ms and AnnounceActiveSessions 5 s after the
  // first request of a burst; callable on any thread.
  std::function<void()> scheduleLocalServers_;
  std::function<void()> scheduleAnnouncement_;
  // Sessions were announced since the presence last got an empty list (signalling thread).
  bool sessionsAnnounced_ = false;
};

}  // namespace zarn
