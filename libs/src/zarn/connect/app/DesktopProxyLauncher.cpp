/*
 * Checks launch requests for child processes, remembers per endpoint which desktop proxies were
 * started, and ends the leftovers. MayStartDesktopProxy and RememberDesktopProxy read arguments[1]
 * unchecked, so a derived launcher has to pass CheckProxyLaunch first. Both drop processes that
 * have ended, so a place becomes free without any notice from outside. EndDesktopProxyLaunches
 * then closes the endpoint's list, sparing the process that connected. AgentServerSlot stands
 * apart and follows the lifetime of a server it does not own.
 */
#include "zarn/connect/app/DesktopProxyLauncher.h"

#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/Uuid.h"
#include "zarn/ipc/DesktopProxyArguments.h"

namespace zarn {

bool DesktopProxyLauncher::CheckProxyLaunch(Logger::LogComponent& log,
                                            const LaunchParameters& parameters,
                                            const char* option) {
  const auto& arguments = parameters.arguments;
  // The size test has to come first: it keeps the two index accesses from running on a shorter
  // list.
  if (arguments.size() != 2 || arguments[0] != std::string("--") + option ||
      !IsUuidString(arguments[1])) {
    log.Log(Logger::Error, "Refusing to launch a child with unexpected arguments");
    return false;
  }
  if (parameters.integrityLevel < kIntegritySystem || parameters.integrityLevel > kIntegrityKeep) {
    log.Log(Logger::Error, "Refusing to launch a child at integrity level index {}",
            parameters.integrityLevel);
    return false;
  }
  return true;
}

bool DesktopProxyLauncher::CountDesktopSessions(size_t& count) {
  std::vector<SessionInfo> sessions;
  if (!GetSessions(sessions)) return false;
  // Written only after the sessions were read, so on failure the caller's value stays as it was.
  count = 0;
  for (const SessionInfo& session : sessions) {
    const std::string& sid = session.user.GetSidString();
    if (!sid.empty() && !session.user.IsBuiltinDomain()) ++count;
  }
  return true;
}

SessionInfo DesktopProxyLauncher::PseudoSession() {
  SessionInfo session;
  session.id = ClientIdentity::kNoSession;
  session.console = true;
  session.active = true;
  return session;
}

std::string DesktopProxyLauncher::CurrentUserSid() {
  return LocalUser::CurrentUser().GetSidString();
}

void DesktopProxyLauncher::RememberDesktopProxy(const LogComponentPtr& log,
                                                const LaunchParameters& parameters,
                                                const std::string& program, uint32_t processId) {
  desktopProxyLog_ = log;
  for (auto it = desktopProxies_.begin(); it != desktopProxies_.end();) {
    auto& started = it->second;
    // A process id can be reused, so an entry counts as running only while that id still shows the
    // recorded command line.
    std::erase_if(started, [](const StartedProcess& process) {
      return ProcessCommandLine(process.processId) != process.commandLine;
    });
    it = started.empty() ? desktopProxies_.erase(it) : std::next(it);
  }
  // With id 0 the call only stores the log and prunes the lists.
  if (processId == 0) return;
  desktopProxies_[parameters.arguments[1]].push_back(
      {processId, BuildCommandLine(program, parameters.arguments).commandLine});
}

bool DesktopProxyLauncher::MayStartDesktopProxy(const LaunchParameters& parameters) {
  const auto it = desktopProxies_.find(parameters.arguments[1]);
  if (it == desktopProxies_.end()) return true;
  // Prunes before counting: with three started and one of them ended, two remain and another may
  // start.
  std::erase_if(it->second, [](const StartedProcess& process) {
    return ProcessCommandLine(process.processId) != process.commandLine;
  });
  if (it->second.size() < kMaxStartingDesktopProxies) return true;
  if (launchLog_)
    launchLog_->Log(Logger::Debug,
                    "Not starting another desktop proxy: {} started for the endpoint are still "
                    "starting",
                    it->second.size());
  return false;
}

bool DesktopProxyLauncher::RunRtcSessionProxy(Logger::LogComponent& log, const std::string& program,
                                              const LaunchParameters& parameters,
                                              uint32_t* processId) {
  if (!CheckProxyLaunch(log, parameters, kRtcProxyOption)) return false;
  uint32_t id = 0;
  win32::HANDLE process = nullptr;
  if (!RunProcess(program, parameters.arguments, false, nullptr, true, &id, &process)) return false;
  // The watcher takes over the process handle, so it must not be closed here.
  WatchChild(process, id, kRtcSessionProxyName);
  if (processId) *processId = id;
  return true;
}

void DesktopProxyLauncher::EndDesktopProxyLaunches(const std::string& endpoint,
                                                   uint32_t connectedProcessId) {
  const auto it = desktopProxies_.find(endpoint);
  if (it == desktopProxies_.end()) return;
  // The list leaves the map before anything is ended, so a second call for the endpoint finds
  // nothing, and the connected process is forgotten too.
  const std::vector<StartedProcess> started = std::move(it->second);
  desktopProxies_.erase(it);
  size_t ended = 0;
  for (const StartedProcess& process : started) {
    if (process.processId == connectedProcessId) continue;
    // Announced before the process is ended, so that the watcher can tell this end from an
    // unexpected one.
    children_.ExpectEnd(process.processId);
    if (TerminateProcessWithCommandLine(process.processId, process.commandLine, 1)) ++ended;
  }
  if (ended && desktopProxyLog_)
    desktopProxyLog_->Log(Logger::Info, "Ended {} desktop proxies that had not connected", ended);
}

void AgentServerSlot::Set(RemoteConnectServer_Server* server) {
  // Drops the subscription to the previous server, whose end no longer matters to this slot.
  connections_.DisconnectAll(false);
  server_ = server;
  if (!server) return;
  connections_.Add(server->Destroyed.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](RemoteConnectServer_Server* destroyed) {
        if (destroyed == server_) server_ = nullptr;
      })));
}

}  // namespace zarn
