#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/ipc/ByteStreamIOInterface.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/protocol/messages/local_service.pb.h"

namespace zarn {

// The three pipes the service listens on.
inline constexpr char kAgentServiceEndpoint[] = "com_tevlo_zarn_connect_agent_service";
inline constexpr char kSessionServiceEndpoint[] = "com_tevlo_zarn_connect_session_service";
inline constexpr char kToolsServiceEndpoint[] = "com_tevlo_zarn_connect_tools_service";

// Starts the desktop proxy of a session for a client of the service.
class IDesktopProxyLauncher {
 public:
  // Integrity level that keeps the level of the user's own token.
  static constexpr int kKeepTokenIntegrity = 4;
  struct LaunchParameters {
    // The Windows user the process is started for (its SID string in `user.user`); an empty
    // SID string when the connection has no authenticated user.
    ClientIdentity user;
    // The arguments after the program path, in order.
    std::vector<std::string> arguments;
    // When the user has no active session of their own, take the console session whoever is
    // signed in there.
    bool anyConsoleSession = false;
    // Carried along by the session chain; no launcher reads it.
    bool relayedFlag = false;
    int integrityLevel = kKeepTokenIntegrity;
    bool uiAccess = false;
  };
  virtual ~IDesktopProxyLauncher() = default;
  virtual bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) = 0;
  // The server of `endpoint` stopped: ends the desktop proxies started for it that are still
  // running, all but `connectedProcessId` (0: none), which lost its pipe and ends on its own
  // after putting the desktop back. Spares a loaded machine the start of launches nobody waits
  // for any more.
  virtual void EndDesktopProxyLaunches(const std::string& /*endpoint*/,
                                       uint32_t /*connectedProcessId*/) {}
  // Starts the RTC session proxy of one connection ("--rtcproxy <endpoint>"); its process id goes
  // to `processId` (when given), the only process its pipe may accept. A launcher that starts
  // no such children refuses.
  virtual bool LaunchRtcSessionProxyClient(const LaunchParameters& /*parameters*/,
                                           uint32_t* /*processId*/) {
    return false;
  }
  // How many Windows sessions somebody is signed in to (each with a desktop of that user); false
  // when the sessions cannot be read, as with a launcher that knows none.
  virtual bool CountDesktopSessions(size_t& /*count*/) { return false; }
};

// The pre-connect codes by which interactive-authorisation requests find the agent to ask.
class IInteractiveAuthRouter {
 public:
  virtual ~IInteractiveAuthRouter() = default;
  // Ties the code to a Windows session unless the code is already tied.
  virtual void AddPreConnectCode(const std::string& code, uint32_t sessionId) = 0;
  // Unties the code, only when it is tied to that session (a later agent that registered the
  // same code never unties the first one's).
  virtual void RemovePreConnectCode(const std::string& code, uint32_t sessionId) = 0;
};

// The service's end of one service pipe: carries out what this client may ask of the connect
// server and the settings, and pushes the connect server's events and the settings to it.
// Requests run on the connect server's runner in arrival order.
class RemoteConnectServer_Server : public ByteStreamIOInterface {
 public:
  static constexpr uint32_t kDebounceMicroseconds = 25000;
  static constexpr int kAgentClosedReason = 9;

  RemoteConnectServer_Server(const LogComponentPtr& log, IConnectServer* server,
                             ConnectConfig* config, IInteractiveAuthRouter* authRouter,
                             IDesktopProxyLauncher* launcher);
  ~RemoteConnectServer_Server() override;

  // What the operating system says about the pipe's peer; decides administrator rights.
  // Until set the client has none.
  void SetPeer(const ClientIdentity& peer) { peer_ = peer; }
  // The user and Windows session this client acts for.
  void SetClientUser(const ClientIdentity& user, uint32_t sessionId);
  const ClientIdentity& ClientUser() const { return clientUser_; }
  uint32_t ClientSessionId() const { return clientSessionId_; }
  void SendInteractiveAuthRequest(const IConnectServer::InteractiveAuthRequest& request);
  // Closes the partner connections that live in this client's session.
  void CloseConnectionsOfAgent();

  void SetOutput(ByteOutputStream* output) override;
  bool Consume(ByteInputStream* input) override;

  // A tools pipe: only the requests a tool needs are taken.
  bool toolMode = false;
  // An agent pipe whose client the launcher registered for its session.
  bool agentPipe = false;

  signals::signal<void(RemoteConnectServer_Server*)> Destroyed;
  signals::signal<void(const std::string&)> SessionUserIDChanged;

 private:
  void Dispatch(const connect::RemoteConnectClientMesg& message);
  // False, with the reason in `why`, for a key this client may not change.
  bool MayChangeKey(const std::string& name, std::string* why = nullptr);
  // Store the client's change; false when it was refused (nothing changed).
  bool SetOneSetting(const connect::ConfigValue& value);
  bool DeleteSetting(const std::string& name);
  // Tells an agent that its change of a setting was refused (`request` names the message).
  void RefuseSettingChange(const std::string& request);
  void AddPreConnectCode(const std::string& code);
  void RemovePreConnectCode();
  void LaunchDesktopProxy(const std::string& endpointName);
  void RemoveRemoteAccessUser(const std::string& tokenId);
  void RedeemConnectCode(const connect::RedeemConnectCodeMesg& request);
  void SendRefused(const std::string& request);
  // Tells a tool why the change of `setting` does not take effect.
  void SendSettingRefused(const std::string& setting, const std::string& reason);
  void CompleteInteractiveAuth(const connect::InteractiveAuthComplete& complete);
  bool CanAccess(const ActiveConnectionInfo& info);
  // A partner connection of presenter mode that lives in this client's session.
  bool IsPartnerOfThisSession(const ActiveConnectionInfo& info) const;
  void OnControlPeerAndEvent(const ActiveConnectionInfo& info,
                             const rtcproto::ControlPeerAndEvent& event);
  void SendState(IConnectServer::State oldState, IConnectServer::State newState);
  void SendConfig();
  void SendActiveConnections();
  bool Send(const connect::RemoteConnectServerMesg& message);

  LogComponentPtr log_;
  IConnectServer* server_;
  ConnectConfig* config_;
  std::mutex outputMutex_;
  ByteOutputStream* output_ = nullptr;
  TrackedRunner runner_;
  ClientIdentity clientUser_;
  IDesktopProxyLauncher* launcher_;
  uint32_t clientSessionId_ = ClientIdentity::kNoSession;
  std::string preConnectCode_;
  IInteractiveAuthRouter* authRouter_;
  ClientIdentity peer_;
  std::set<std::string> pendingAuthRequests_;
  SignalConnections connections_;
};

}  // namespace zarn
