/*
 * Runs the RTC session proxy and the desktop proxy as objects inside the service's own process.
 * Both launch methods check the argument list and pass the endpoint name to StartClient, which
 * makes a client with the factory, ties its deletion to its Done signal and starts it. The agent
 * server set through SetAgentServer is handed out for whatever session is asked for.
 */
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"

#include "rtc/Thread.h"
#include "win32/Windows.h"
#include "zarn/connect/app/ConnectApp.h"

namespace zarn {
namespace {

// Falls back to kNoSession when the lookup fails, so callers need no error path of their own.
uint32_t OwnSessionId() {
  win32::DWORD session = 0;
  if (!win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session))
    return ClientIdentity::kNoSession;
  return session;
}

}  // namespace

RtcInProcessProxyLauncher::RtcInProcessProxyLauncher(const LogComponentPtr& log,
                                                     ThreadRunner* runner,
                                                     InProcessProxyClientFactory factory)
    : log_(log->CreateChild("rtc.plaunch.ip")),
      runner_(runner),
      factory_(std::move(factory)),
      connections_(runner, "rtcipl") {}

// Clients still running are not stopped; their disposal no longer runs through this object.
RtcInProcessProxyLauncher::~RtcInProcessProxyLauncher() { connections_.DisconnectAll(false); }

bool RtcInProcessProxyLauncher::LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                                            uint32_t* processId) {
  // Must pass before arguments[1] is read: a list holding just "--rtcproxy" is refused here.
  if (!CheckProxyLaunch(*log_, parameters, kRtcProxyOption)) return false;
  if (processId) *processId = win32::GetCurrentProcessId();
  StartClient(InProcessProxyClient::Kind::RtcSessionProxy, parameters.arguments[1]);
  return true;
}

bool RtcInProcessProxyLauncher::LaunchDesktopProxyClientInUserSession(
    const LaunchParameters& parameters) {
  if (!CheckProxyLaunch(*log_, parameters, kDesktopProxyOption)) return false;
  // Signalled after the check and before the client starts, so a refused launch selects no
  // session.
  DesktopProxySessionSelected(DesktopSessionId{OwnSessionId()});
  StartClient(InProcessProxyClient::Kind::DesktopProxy, parameters.arguments[1]);
  return true;
}

void RtcInProcessProxyLauncher::StartClient(InProcessProxyClient::Kind kind,
                                            const std::string& endpointName) {
  // Owned by itself from here: it goes when its Done signal has returned.
  InProcessProxyClient* client = factory_(kind, log_).release();
  // Connected before Start, so that a client finishing during Start is still disposed of. Done is
  // a member of the client and is still running its handlers here, so the deletion is deferred: to
  // the current rtc thread if there is one, otherwise to the runner.
  connections_.Add(client->Done.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [client, this] {
        if (rtc::Thread* thread = rtc::Thread::Current())
          thread->Dispose(client);
        else
          runner_->RunAsync([client] { delete client; });
      })));
  client->Start(endpointName);
}

void RtcInProcessProxyLauncher::OnAgentConnected(RemoteConnectServer_Server* server,
                                                 const ClientIdentity& peer) {
  // The peer's other fields are kept; its user and session give way to this process's own.
  ClientIdentity identity = peer;
  identity.user = CurrentUserSid();
  identity.sessionId = OwnSessionId();
  server->SetClientUser(identity, identity.sessionId);
}

std::shared_ptr<DesktopProxyLauncher::ServerPromise>
RtcInProcessProxyLauncher::GetRemoteConnectServerForSession(uint32_t) {
  auto promise = std::make_shared<ServerPromise>();
  // Resolved at once, with null when no agent server is recorded, so callers must check the value.
  promise->Resolve(agent_.Get());
  return promise;
}

bool RtcInProcessProxyLauncher::GetSessions(std::vector<SessionInfo>& sessions) {
  sessions.push_back(PseudoSession());
  return true;
}

}  // namespace zarn
