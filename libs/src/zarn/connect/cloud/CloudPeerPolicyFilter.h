#pragma once

#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/connect/cloud/ConnectPeerBridge.h"

namespace zarn {

// The connect server's face towards the session servers for cloud connections: it stands in front
// of the signalling client and lets the cloud's peer messages through only while the host allows
// cloud connection requests. Answers and peer look-ups pass unchanged, so connections that already
// exist keep working when the policy changes.
class CloudPeerPolicyFilter : public ConnectPeerBridge {
 public:
  // `client` is the signalling client and `clientBridge` its own bridge (normally the same
  // object); both and `config` must outlive the filter. Drops are logged on `log`.
  CloudPeerPolicyFilter(ConnectInterface& client, ConnectPeerBridge& clientBridge,
                        ConnectConfig& config, LogComponentPtr log);
  ~CloudPeerPolicyFilter() override;

  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string& preConnectAuthCode,
                         bool flag) override;
  BridgeInfo GetPeerInfo(const std::string& peerId, const std::string& connectionId) override;

 private:
  void OnCloudPeerMesg(const ConnectInterface::PeerMesg& message);

  ConnectInterface& client_;
  ConnectPeerBridge& clientBridge_;
  ConnectConfig& config_;
  const LogComponentPtr log_;
  SignalConnections connections_;
};

}  // namespace zarn
