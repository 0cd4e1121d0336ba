/*
 * Relays between the session servers and the signalling client, and applies the policy in one
 * direction only. A message raised by the client's bridge goes through OnCloudPeerMesg, which
 * either raises it again on the filter's own signal or logs and drops it. Sends and look-ups are
 * forwarded without reading the setting.
 */
#include "zarn/connect/cloud/CloudPeerPolicyFilter.h"

#include <utility>

namespace zarn {

CloudPeerPolicyFilter::CloudPeerPolicyFilter(ConnectInterface& client,
                                             ConnectPeerBridge& clientBridge, ConnectConfig& config,
                                             LogComponentPtr log)
    : client_(client),
      clientBridge_(clientBridge),
      config_(config),
      log_(std::move(log)),
      connections_(nullptr, "cloudpolicy") {
  connections_.Add(
      clientBridge_.PeerMesgReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_,
          [this](const ConnectInterface::PeerMesg& message) { OnCloudPeerMesg(message); })));
}

// Disconnects before any member is destroyed, since the handler reaches the log and the filter's
// signal through this.
CloudPeerPolicyFilter::~CloudPeerPolicyFilter() { connections_.DisconnectAll(true); }

void CloudPeerPolicyFilter::SendMessageToPeer(const std::string& peerId,
                                              const std::string& connectionId,
                                              const std::string& data,
                                              const std::string& preConnectAuthCode, bool flag) {
  client_.SendMessageToPeer(peerId, connectionId, data, preConnectAuthCode, flag);
}

ConnectPeerBridge::BridgeInfo CloudPeerPolicyFilter::GetPeerInfo(const std::string& peerId,
                                                                 const std::string& connectionId) {
  return clientBridge_.GetPeerInfo(peerId, connectionId);
}

void CloudPeerPolicyFilter::OnCloudPeerMesg(const ConnectInterface::PeerMesg& message) {
  // "AllowCloudConnectionRequests" is read at every message, so that a change applies from the
  // next one without a restart.
  if (!config_.GetAllowCloudConnectionRequests()) {
    log_->Log(Logger::Info, "Dropping cloud incomming peer messages due to policy from: {}",
              message.peerId);
    return;
  }
  // This is the filter's own signal; a listener connected to clientBridge_ directly would also get
  // the messages dropped here.
  PeerMesgReceived(message);
}

}  // namespace zarn
