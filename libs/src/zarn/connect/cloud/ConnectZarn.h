#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtc/MessageHandler.h"
#include "rtc/ProxyInfo.h"
#include "rtc/Thread.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RtcThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/connect/cloud/CloudProtocol.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/connect/cloud/ConnectPeerBridge.h"
#include "zarn/connect/cloud/ConnectSocket.h"
#include "zarn/connect/cloud/WakeOnLanThrottle.h"
#include "zarn/protocol/messages/RelayMessages.h"

// The host's client of the cloud signalling service. All protocol work runs on its own thread,
// "ConnectZarn Signaling": the connection with its back-off, keep-alive and sign-on timers, the
// admission of peer messages the service marks as unauthorised, the peer information of senders
// and the throttling of Wake-on-LAN broadcasts. Nothing is attempted before Reconnect.
class ConnectZarn : public ConnectInterface,
                    public ConnectPeerBridge,
                    public sigslot::has_slots<>,
                    public rtc::MessageHandler {
 public:
  // Each address may be broadcast this many times within kWakeOnLanWindow.
  static constexpr size_t kWakeOnLanPerWindow = zarn::WakeOnLanThrottle::kPerWindow;
  static constexpr zarn::TimeVal kWakeOnLanWindow = zarn::WakeOnLanThrottle::kWindow;
  // Reconnects after SetAggressiveReconnectMode, and their delay.
  static constexpr int kFastRetries = 5;
  static constexpr int kFastRetryDelaySecs = 5;

  // Logs on the sub-component "connect" of `ownerLog`.
  explicit ConnectZarn(const zarn::LogComponentPtr& ownerLog);
  // Closes the connection (raising SignalDisconnected when it was open), withdraws the timers
  // and stops the signalling thread.
  ~ConnectZarn() override;

  void SetTunnelServers(std::vector<ConnectServerInfo> servers,
                        std::vector<zarn::MacAddress> macAddresses, bool flag) override;
  void SetConnectedSessions(
      std::vector<zarn::connect::ConnectZarnMesgConnectedSession> sessions) override;
  void SetRtcProxy(const rtc::ProxyInfo& proxy) override;
  void SetProxy(const zarn::ProxyInfo& proxy) override;
  void SetAuthTokens(const ConnectTokens& tokens) override;
  void SetAggressiveReconnectMode() override;
  void Reconnect() override;
  void Disconnect() override;
  bool IsDisconnected() override { return !IsConnected(); }
  bool IsConnected() override { return signedOn_.load(); }
  std::vector<IceServer> GetIceServers() override;
  const ConnectTokens& GetAuthTokens() override { return tokens_; }
  rtc::Thread* GetThread() override { return thread_.get(); }
  zarn::ThreadRunner* GetThreadRunner() override { return threadRunner_; }
  // Also the bridge's answer road.
  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string& preConnectAuthCode,
                         bool flag) override;
  void BroadcastWOLRequest(std::vector<zarn::MacAddress> macAddresses) override;
  void AllowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) override;
  void DisallowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) override;
  void AllowUnauthorizedMessagesForConnection(const std::string& peerId,
                                              const std::string& connectionId) override;
  void DisallowUnauthorizedMessagesForConnection(const std::string& peerId,
                                                 const std::string& connectionId) override;
  std::string GetPreConnectAuthCodeSentByPeerForConnection(
      const std::string& peerId, const std::string& connectionId) override;
  void SetClientInfo(const zarn::connect::ClientInfo& info) override;
  void RevokeToken(std::vector<ConnectToken> tokens) override;
  void SendRevokeMyAccess(const std::string& peerId) override;
  bool GetPeerInfo(const std::string& peerId,
                   zarn::connect::ConnectServerMesgPeerInfo* out) override;

  // ConnectPeerBridge: kind 1 with the recorded peer information of the peer (empty when none);
  // the connection id is not used.
  BridgeInfo GetPeerInfo(const std::string& peerId, const std::string& connectionId) override;

  // The three timers.
  void OnMessage(rtc::Message* msg) override;

  // Ceiling of the back-off delay in seconds. Set by the owner before the first attempt.
  std::atomic<uint32_t> reconnectCapSecs{20};
  // Whether the host signs on accepting peer messages the service marks as unauthorised (they
  // still need an allowed connection or pre-connect code). Set before the first attempt.
  std::atomic<bool> acceptUnauthorizedMessages{false};

 private:
  class ServerHandler;
  friend class ServerHandler;

  // A connection: peer id and connection id, kept apart so that no two pairs can collide.
  using ConnectionKey = std::pair<std::string, std::string>;
  // All of these run on the signalling thread.
  void Attempt();
  void OnTransportOpen();
  void OnTransportClosed();
  void OnReadable();
  void BackoffStep();
  void SignOnCheck();
  void PingTick();
  void CancelTimers();
  void ArmTimer(uint32_t id, int delayMs);
  // Closes the transport on the client's own account: the socket's last error is not this
  // close's cause.
  void CloseLocally();
  void Send(const zarn::connect::ConnectClientMesg& message);
  void UpdatePresence();
  bool WakeOnLanThrottled(const std::vector<zarn::MacAddress>& addresses);
  void HandlePeerSignal(const std::string& peerId,
                        const zarn::connect::ConnectZarnMesgPeerSignal& signal, bool unauthorized);
  void HandleIceServers(const zarn::connect::ConnectServerMesgIceServers& list);

  // Destroyed last: withdraws the work still queued for the thread.
  RtcThreadRunner runner_;
  zarn::LogComponentPtr log_;

  mutable std::mutex iceMutex_;  // GetIceServers reads from any thread
  std::vector<IceServer> iceServers_;

  std::mutex peerInfoMutex_;
  std::map<std::string, zarn::connect::ConnectServerMesgPeerInfo> peerInfos_;

  std::unique_ptr<rtc::Thread> thread_;
  zarn::ThreadRunner* threadRunner_ = nullptr;
  std::unique_ptr<ServerHandler> handler_;

  int fastRetries_ = 0;
  std::unique_ptr<zarn::ConnectSocket> socket_;
  rtc::ProxyInfo proxy_;
  zarn::connect::ConnectZarnMesg presence_;
  std::string lastPresenceSent_;
  ConnectTokens tokens_;
  uint32_t lastHeard_ = 0;
  std::atomic<bool> signedOn_{false};
  std::set<std::string, std::less<>> allowedCodes_;
  zarn::PeerSignalAllowList allowedConnections_;
  std::map<ConnectionKey, std::string> codesSentByPeers_;
  zarn::WakeOnLanThrottle wakeOnLanHistory_;
  int closeCode_ = 1;
  zarn::connect::ClientInfo clientInfo_;
  bool userDisconnected_ = false;
  int backoffCount_ = 0;
  bool closingLocally_ = false;
};
