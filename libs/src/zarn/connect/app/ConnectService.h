#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/app/DesktopProxyLauncher.h"
#include "zarn/connect/app/LocalClientConnections.h"
#include "zarn/connect/app/RemoteInteractiveAuth.h"
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/connect/cloud/KeldsPolicy.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/ServicePipeListener.h"
#include "zarn/net/ConnectEventReporter.h"
#include "zarn/net/SystemLoggerWin.h"
#include "zarn/platform/win/Watchdog.h"

namespace zarn {

// The core of the service process: owns the connect server (cloud presence, LAN server,
// session proxies), the launcher of the service's children, the interactive-authorisation
// router, the event reporter and the device policy; serves the three service pipes; guards
// the signalling thread with a watchdog; follows configuration changes; and holds back update
// checks while remote connections are active.
class ConnectService : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // What tests replace. Every member left empty takes the real one.
  struct Seams {
    // Ends the process after the watchdog fired. Default: abort, without orderly shutdown.
    std::function<void()> terminate;
    // Waits on the watchdog's thread before terminating, and on the signalling thread after
    // starting the VNC service. Default: sleeps.
    std::function<void(int milliseconds)> pause;
    // Starts a program without waiting. Default: RunProcess.
    std::function<void(const std::string&, const std::vector<std::string>&)> runProcess;
    // A watchdog of the test's (for instance on a manual clock).
    std::function<std::unique_ptr<Watchdog>(const LogComponentPtr&)> makeWatchdog;
    ConnectServer::Parts serverParts;
    // Where the debounced configuration changes are applied (for instance a manual runner).
    // Default: the signalling thread.
    ThreadRunner* configRunner = nullptr;
    // Where the release of the update-check hold is timed (for instance a manual runner).
    // Default: the signalling thread.
    ThreadRunner* updateReleaseRunner = nullptr;
    // Told after every ApplyConfig, on its thread.
    std::function<void()> configApplied;
    // Makes the proxy clients that run inside this process when it is not a Windows service.
    // Unset: none can run here, and a launch only logs that.
    InProcessProxyClientFactory makeProxyClient;
  };

  static constexpr int kWatchdogIntervalSecs = 30;
  static constexpr int kHeartbeatSecs = 15;
  static constexpr int kConfigDebounceMs = 200;
  static constexpr int kUpdateReleaseSecs = 60;
  static constexpr int kWatchdogGraceMs = 1000;
  static constexpr int kVncStartWaitMs = 5000;

  ConnectService(const LogComponentPtr& log, std::unique_ptr<LocalEndpoint> agentEndpoint,
                 std::unique_ptr<LocalEndpoint> sessionEndpoint,
                 std::unique_ptr<LocalEndpoint> toolsEndpoint, ConnectConfig* config,
                 ThreadRunner* mainRunner, const std::string& logDirectory);
  ConnectService(const LogComponentPtr& log, std::unique_ptr<LocalEndpoint> agentEndpoint,
                 std::unique_ptr<LocalEndpoint> sessionEndpoint,
                 std::unique_ptr<LocalEndpoint> toolsEndpoint, ConnectConfig* config,
                 ThreadRunner* mainRunner, const std::string& logDirectory, Seams seams);
  ~ConnectService() override;
  ConnectService(const ConnectService&) = delete;
  ConnectService& operator=(const ConnectService&) = delete;

  // Listens on the pipes, applies the settings and signs in when "AutoStart" is on. False (with
  // an ERROR line) when the agent pipe cannot be listened on: another service holds it.
  bool Start();
  void Stop();

  void SuppressUpdateChecking(bool suppress);
  void OnActiveConnectionsChanged();
  void ApplyConfig();
  void OnTunnelFailed(const ConnectServer* server, const std::string& name, bool& handled);
  void OnWatchdogFailed();

  ConnectServer& Server() { return server_; }
  ConnectEventReporter& Reporter() { return *reporter_; }
  const std::string& AgentPipeName() const { return agentPipeName_; }

  // Emitted on the main thread.
  signals::signal<void(bool)> SuppressUpdateCheckingChanged;

 private:
  class ReporterSignalling;

  void LaunchSessionServices(uint32_t sessionId);

  LogComponentPtr log_;
  Seams seams_;
  std::unique_ptr<SystemLoggerWin> systemLogger_;
  ConnectConfig* config_;
  // Made before the connect server: the server's first steps (keep-awake, LAN server) already
  // read the values the team configuration overrides.
  std::unique_ptr<KeldsPolicy> policy_;
  ConnectServer server_;
  std::unique_ptr<ReporterSignalling> reporterSignalling_;
  std::unique_ptr<ConnectEventReporter> reporter_;
  std::shared_ptr<DesktopProxyLauncher> launcher_;
  // The same-user launcher's inner launcher, when there is one (owned by it); told of every
  // agent this service accepts.
  RtcInProcessProxyLauncher* inProcessLauncher_ = nullptr;
  std::unique_ptr<RemoteInteractiveAuth> interactiveAuth_;
  std::unique_ptr<LocalEndpoint> agentEndpoint_;
  std::unique_ptr<LocalEndpoint> sessionEndpoint_;
  std::unique_ptr<LocalEndpoint> toolsEndpoint_;
  std::unique_ptr<ServicePipeListener> agentServer_;
  std::unique_ptr<ServicePipeListener> sessionServer_;
  std::unique_ptr<ServicePipeListener> toolsServer_;
  std::string agentPipeName_;
  std::unique_ptr<Watchdog> watchdog_;
  RunnerPoller heartbeatPoller_;
  TrackedRunner mainRunner_;
  TrackedRunner signallingRunner_;
  std::unique_ptr<LocalClientConnections> clients_;
  SignalConnections css_;
  // The debounced configuration subscription; on the signalling thread like "css" unless a test
  // names another runner.
  SignalConnections configConnections_;
};

}  // namespace zarn
