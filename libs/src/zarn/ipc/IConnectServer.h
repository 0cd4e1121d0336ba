#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/control_event.pb.h"

namespace zarn {

// The connect server as every process sees it: the real one in the service, a pipe client
// elsewhere. Signals are emitted on GetRunner().
class IConnectServer {
 public:
  enum State : int32_t { Disconnected = 0, SigningIn = 1, SignedOn = 2 };

  // Rights of a remote connection: 1 view the desktop, 2 inject input, 4 clipboard.
  static constexpr uint32_t kAccessNone = 0;
  static constexpr uint32_t kAccessViewOnly = 1;
  static constexpr uint32_t kAccessAll = 0xFFFFFFFFu;

  struct AuthCompletedInfo {
    std::string nonce;
    std::string account;
  };

  struct InteractiveAuthRequest {
    std::string requestId;
    connect::ConnectServerMesgPeerInfo peer;
    // Known only inside the service; the pipe does not carry it.
    std::string preConnectCode;
  };

  // The outcome of a connect-code redemption: the cloud's HTTP status (0 when the request was
  // refused or no answer came) and a text describing it, never the code itself.
  using RedeemAnswered = std::function<void(int status, const std::string& text)>;

  virtual ~IConnectServer() = default;

  virtual State GetState() = 0;
  // The first close code of the last signalling close; the second goes to `detail`.
  virtual int GetLastCloseReason(int* detail) = 0;
  // The signalling connection's rtc thread; null outside the service.
  virtual void* GetRtcThread() = 0;
  virtual ThreadRunner* GetRunner() = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void ResetAllSettings() = 0;
  virtual void AddAuthNonce(const std::string& nonce) = 0;
  virtual void RemoveAuthNonce(const std::string& nonce) = 0;
  virtual void LaunchElevatedDesktopProxyClient(const std::string& endpointName) = 0;
  virtual void AddPreConnectAuthCode(const std::string& code) = 0;
  virtual void RemovePreConnectAuthCode(const std::string& code) = 0;
  virtual std::vector<ActiveConnectionInfo> GetActiveConnections() = 0;
  virtual const ActiveConnectionInfo* FindActiveConnection(const std::string& connectionId) = 0;
  virtual void CloseActiveConnection(const std::string& connectionId, int reason) = 0;
  virtual void SendControlPeerAndEvent(const std::string& connectionId,
                                       const rtcproto::ControlPeerAndEvent& event) = 0;
  // The decision on an interactive-authorisation request, with the rights the person chose.
  virtual void InteractiveAuthComplete(const std::string& requestId, const ClientIdentity& user,
                                       int result, uint32_t accessMask) = 0;
  virtual void SessionUserIDChanged(const std::string& userId) = 0;
  // Registers `state` as an auth nonce and asks the cloud, with the device's own token and name,
  // to redeem `code`. `answered` runs once, on GetRunner().
  virtual void RedeemConnectCode(const std::string& code, const std::string& state,
                                 RedeemAnswered answered) = 0;

  signals::signal<void(IConnectServer*, State, State)> StateChanged;
  signals::signal<void()> ActiveConnectionsChanged;
  signals::signal<void(const AuthCompletedInfo&)> AuthCompleted;
  signals::signal<void(IConnectServer*, const InteractiveAuthRequest&)> InteractiveAuthRequested;
  signals::signal<void(IConnectServer*, const std::string&)> InteractiveAuthRequestCancelled;
  signals::signal<void(IConnectServer*, const ActiveConnectionInfo&,
                       const rtcproto::ControlPeerAndEvent&)>
      ControlPeerAndEventReceived;
  signals::signal<void(const rtcproto::ControlEvent_RestorePhysicalDisplayConfig&)>
      RestorePhysicalDisplayConfigRequested;
};

}  // namespace zarn
