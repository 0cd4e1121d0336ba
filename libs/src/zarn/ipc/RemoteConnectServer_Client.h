#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/ipc/ByteStreamIOInterface.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/protocol/messages/local_service.pb.h"

namespace zarn {

// The connect server of the service, seen from another process over a service pipe: each call
// becomes one request message, each message from the service becomes cached state and a signal.
// Requests made while no pipe is attached are dropped. Used on one runner, the one it was built
// with; signals are emitted synchronously from Consume.
class RemoteConnectServer_Client : public IConnectServer, public ByteStreamIOInterface {
 public:
  RemoteConnectServer_Client(const LogComponentPtr& log, ThreadRunner* runner);
  ~RemoteConnectServer_Client() override;

  // The service's settings as this process reads and writes them.
  std::shared_ptr<ConnectConfig> GetConfig() const { return config_; }

  State GetState() override { return state_; }
  int GetLastCloseReason(int* detail) override;
  void* GetRtcThread() override { return nullptr; }
  ThreadRunner* GetRunner() override { return runner_; }
  void Connect() override;
  void Disconnect() override;
  void ResetAllSettings() override;
  void AddAuthNonce(const std::string& nonce) override;
  void RemoveAuthNonce(const std::string& nonce) override;
  // Asks the service to remove the stored remote-access token with this id.
  void RemoveRemoteAccessUser(const std::string& tokenId);
  void LaunchElevatedDesktopProxyClient(const std::string& endpointName) override;
  void AddPreConnectAuthCode(const std::string& code) override;
  // The service removes the code this pipe registered; the argument is not sent.
  void RemovePreConnectAuthCode(const std::string& code) override;
  std::vector<ActiveConnectionInfo> GetActiveConnections() override { return connections_; }
  const ActiveConnectionInfo* FindActiveConnection(const std::string& connectionId) override;
  void CloseActiveConnection(const std::string& connectionId, int reason) override;
  // Not sent when the event already passed the service pipe ("rsrv"), which would loop it back.
  void SendControlPeerAndEvent(const std::string& connectionId,
                               const rtcproto::ControlPeerAndEvent& event) override;
  // The service answers for the user of the pipe; `user` is not sent.
  void InteractiveAuthComplete(const std::string& requestId, const ClientIdentity& user, int result,
                               uint32_t accessMask) override;
  void SessionUserIDChanged(const std::string& userId) override;
  // Sent to the service, which answers with the same state. Answered at once with status 0
  // while no pipe is attached, and with status 0 for every open request when the pipe goes.
  void RedeemConnectCode(const std::string& code, const std::string& state,
                         RedeemAnswered answered) override;

  void SetOutput(ByteOutputStream* output) override;
  bool Consume(ByteInputStream* input) override;

  // Whether each newly attached pipe asks the service for the active connections (on by
  // default). A tool has no use for them, and the service refuses that request on a tool's pipe.
  void SetAsksForActiveConnections(bool ask) { asksForActiveConnections_ = ask; }

  // The service refused a request it sends no other answer to; the request's name
  // ("ResetAllSettings").
  signals::signal<void(const std::string&)> RequestRefused;
  // The service did not put a setting change into force: the setting and why.
  signals::signal<void(const std::string&, const std::string&)> SettingRefused;

 private:
  void Send(const connect::RemoteConnectClientMesg& message);
  void Handle(const connect::RemoteConnectServerMesg& message);

  LogComponentPtr log_;
  ThreadRunner* runner_;
  std::shared_ptr<RemoteConnectServer_ClientConfig> config_;
  ByteOutputStream* output_ = nullptr;
  State state_ = Disconnected;
  int closeReason_ = 0;
  int closeDetail_ = 0;
  std::vector<ActiveConnectionInfo> connections_;
  bool asksForActiveConnections_ = true;
  // Open redemptions by state.
  std::map<std::string, RedeemAnswered> redeems_;
};

}  // namespace zarn
