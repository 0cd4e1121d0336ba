#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/ChildProcessWatcher.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Promise.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/platform/win/SessionInfo.h"

namespace zarn {

// One Windows session, as the session-selected signal carries it.
struct DesktopSessionId {
  uint32_t id = 0;
  friend bool operator==(const DesktopSessionId&, const DesktopSessionId&) = default;
};

// Starts the processes of the system for the service (the agent, session services, the RTC
// session proxy and the desktop proxy) and keeps track of the agents connected to it.
// Called on the thread that owns it.
class DesktopProxyLauncher : public IDesktopProxyLauncher {
 public:
  using ServerPromise = Promise<RemoteConnectServer_Server*>;

  // `log`: the launcher's own, where the ends of the RTC session proxies and desktop proxies it
  // starts are told.
  explicit DesktopProxyLauncher(const LogComponentPtr& log = {})
      : launchLog_(log), children_(log) {}
  ~DesktopProxyLauncher() override = default;

  bool LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                   uint32_t* processId) override = 0;
  // Starts the desktop proxy ("--desktopproxy <endpoint>") in the user's session.
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override = 0;
  // Binds a newly connected agent to its session and user; `peer` is what the operating system
  // says about the pipe's client.
  virtual void OnAgentConnected(RemoteConnectServer_Server* server, const ClientIdentity& peer) = 0;
  // The agent's server of the session, now or once that agent connects; null when no agent can
  // run there.
  virtual std::shared_ptr<ServerPromise> GetRemoteConnectServerForSession(uint32_t session) = 0;
  // Appends one record per session; false when the sessions cannot be read.
  virtual bool GetSessions(std::vector<SessionInfo>& sessions) = 0;
  // The sessions of GetSessions whose user is an account (not the built-in domain of a session
  // nobody is signed in to).
  bool CountDesktopSessions(size_t& count) override;
  virtual void LaunchSessionServices(uint32_t session) = 0;
  // How many desktop proxies of one endpoint may be starting at once (MayStartDesktopProxy).
  static constexpr size_t kMaxStartingDesktopProxies = 3;
  // Ends the desktop proxies this launcher started for the endpoint (see RememberDesktopProxy).
  void EndDesktopProxyLaunches(const std::string& endpoint, uint32_t connectedProcessId) override;

  signals::signal<void(DesktopSessionId)> DesktopProxySessionSelected;

 protected:
  // Children get only the command lines the system makes for them: `option` ("--" prefixed)
  // followed by a UUID endpoint name, at an integrity level of the table. Anything else is
  // refused (logged).
  static bool CheckProxyLaunch(Logger::LogComponent& log, const LaunchParameters& parameters,
                               const char* option);
  // The one session the in-process launchers know: this process's own desktop.
  static SessionInfo PseudoSession();
  // The SID string of the user running this process.
  static std::string CurrentUserSid();
  // Keeps (logging to `log`) the desktop proxy started as `program` with the parameters (checked by
  // CheckProxyLaunch) under its endpoint, until that endpoint's launches end. Forgets those that
  // ended meanwhile.
  void RememberDesktopProxy(const LogComponentPtr& log, const LaunchParameters& parameters,
                            const std::string& program, uint32_t processId);
  // Whether another desktop proxy may start for the parameters' endpoint: false (logged) while
  // kMaxStartingDesktopProxies started for it still run without having connected. The endpoint
  // asks for a launch every second until one connects; on a machine so busy that starting takes
  // longer than that, every request would add a process (and an agent) that competes with the
  // ones already starting, without bound.
  bool MayStartDesktopProxy(const LaunchParameters& parameters);
  // Starts the RTC session proxy as a plain process of this user (checked by CheckProxyLaunch)
  // and watches how it ends.
  bool RunRtcSessionProxy(Logger::LogComponent& log, const std::string& program,
                          const LaunchParameters& parameters, uint32_t* processId);
  // Logs how the started children end (takes `process`).
  void WatchChild(win32::HANDLE process, uint32_t processId, const char* name) {
    children_.Watch(process, processId, name);
  }
  const LogComponentPtr& LaunchLog() const { return launchLog_; }
  static constexpr const char* kRtcSessionProxyName = "RTC session proxy";
  static constexpr const char* kDesktopProxyName = "Desktop proxy";

 private:
  // Each started desktop proxy: its process id and the command line that tells it from a later
  // process with the same id.
  struct StartedProcess {
    uint32_t processId = 0;
    std::u16string commandLine;
  };
  std::map<std::string, std::vector<StartedProcess>> desktopProxies_;
  LogComponentPtr desktopProxyLog_;
  const LogComponentPtr launchLog_;
  ChildProcessWatcher children_;
};

// The last agent server handed to it, forgotten as soon as that server is destroyed.
class AgentServerSlot {
 public:
  void Set(RemoteConnectServer_Server* server);
  RemoteConnectServer_Server* Get() const { return server_; }

 private:
  RemoteConnectServer_Server* server_ = nullptr;
  SignalConnections connections_;
};

}  // namespace zarn
