/*
 * Starts desktop proxies as child processes of the user running the service, and RTC session
 * proxies the same way unless an inner launcher takes them over. A desktop launch passes the
 * argument check, the check for launches already under way and the user check before a process is
 * started and watched. Requests for the agent server are queued, and a request made while an agent
 * is recorded resolves the whole queue.
 */
#include "zarn/connect/app/RtcSameUserProxyLauncher.h"

#include "zarn/base/ProcessHelpers.h"
#include "zarn/connect/app/ConnectApp.h"

namespace zarn {

RtcSameUserProxyLauncher::RtcSameUserProxyLauncher(const LogComponentPtr& log, ThreadRunner* runner,
                                                   std::string program)
    : DesktopProxyLauncher(log->CreateChild("rtc.plaunch.usr")),
      log_(LaunchLog()),
      runner_(runner),
      program_(program.empty() ? GetModuleFilePath() : std::move(program)) {}

// Destroys the inner launcher while the other members still exist; by declaration order, agent_
// and pending_ would go before it.
RtcSameUserProxyLauncher::~RtcSameUserProxyLauncher() { inner_.reset(); }

void RtcSameUserProxyLauncher::SetInnerLauncher(std::unique_ptr<DesktopProxyLauncher> inner) {
  inner_ = std::move(inner);
}

bool RtcSameUserProxyLauncher::LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                                           uint32_t* processId) {
  if (inner_) return inner_->LaunchRtcSessionProxyClient(parameters, processId);
  return RunRtcSessionProxy(*log_, program_, parameters, processId);
}

bool RtcSameUserProxyLauncher::LaunchDesktopProxyClientInUserSession(
    const LaunchParameters& parameters) {
  if (!CheckProxyLaunch(*log_, parameters, kDesktopProxyOption)) return false;
  // The request waits for those already starting.
  if (!MayStartDesktopProxy(parameters)) return true;
  // An empty user passes and gets a process of the service's own user; another user's SID is
  // refused.
  if (!parameters.user.user.empty() && parameters.user.user != CurrentUserSid()) {
    log_->Log(Logger::Error,
              "Can not use local desktop proxy launcher to launch session from another user");
    return false;
  }
  // Comes after the checks, so a refused launch selects nothing, but before the process is
  // started, so it is signalled even if that start fails.
  DesktopProxySessionSelected(DesktopSessionId{ClientIdentity::kNoSession});
  uint32_t processId = 0;
  win32::HANDLE process = nullptr;
  if (!RunProcess(program_, parameters.arguments, false, nullptr, true, &processId, &process))
    return false;
  // Reached after a successful start, when both the handle and the id are filled in.
  WatchChild(process, processId, kDesktopProxyName);
  RememberDesktopProxy(log_, parameters, program_, processId);
  return true;
}

void RtcSameUserProxyLauncher::OnAgentConnected(RemoteConnectServer_Server* server,
                                                const ClientIdentity& peer) {
  ClientIdentity identity = peer;
  identity.user = CurrentUserSid();
  identity.sessionId = ClientIdentity::kNoSession;
  server->SetClientUser(identity, ClientIdentity::kNoSession);
  // Recording the agent does not resolve the queue; earlier requests wait for the next
  // GetRemoteConnectServerForSession call.
  agent_.Set(server);
}

std::shared_ptr<DesktopProxyLauncher::ServerPromise>
RtcSameUserProxyLauncher::GetRemoteConnectServerForSession(uint32_t) {
  auto promise = std::make_shared<ServerPromise>();
  // Queued before the agent is looked up, so that one loop serves old and new requests: with two
  // waiting, a third call resolves all three, and its own promise is returned already resolved.
  pending_.push_back(promise);
  if (RemoteConnectServer_Server* server = agent_.Get()) {
    // Continuations may call back into the launcher: take the list first.
    auto ready = std::exchange(pending_, {});
    for (const auto& request : ready) request->Resolve(server);
  }
  return promise;
}

bool RtcSameUserProxyLauncher::GetSessions(std::vector<SessionInfo>& sessions) {
  sessions.push_back(PseudoSession());
  return true;
}

}  // namespace zarn
