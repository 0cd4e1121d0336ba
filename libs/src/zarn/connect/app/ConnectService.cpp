/*
 * Builds and runs the core of the service process around a connect server and its signalling
 * thread. The constructor wires the reporter, proxy launcher, client tables, watchdog and
 * configuration subscription together; Start then opens the pipes and applies the settings, and
 * Stop ends listening and signs off. Accepted pipes pass from the main thread to the client tables
 * on the signalling thread. Changes in the active connections go the other way and reach the main
 * thread as a hold on update checks. The parts hold raw pointers to one another, so the destructor
 * takes them down in a fixed order.
 */
#include "zarn/connect/app/ConnectService.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "win32/SystemInfo.h"
#include "zarn/base/FileSystem.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/connect/app/DesktopProxyLauncherWin.h"
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"
#include "zarn/connect/app/RtcSameUserProxyLauncher.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalSocketPath.h"
#include "zarn/net/HttpRequest.h"
#include "zarn/platform/win/core/OSVersion.h"
#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"

namespace zarn {
namespace {

// True when a server already answers on the pipe of that name.
bool PipeAnswers(const std::string& name) {
  // Probes by connecting, not by looking for the socket file: a file left behind by a dead process
  // refuses the connection and so counts as free. Any failure on the way also gives false.
  std::string error;
  const std::string path = LocalPipeClientPath(name, error);
  // The path must fit with its terminating zero, hence >=. With the 108-byte sun_path of Linux,
  // 107 characters is the longest accepted path, and the copy of size() + 1 bytes below stays
  // within the array.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

// The size goes in as the buffer's capacity and comes back as the length without the terminator,
// so the view built from it ends at the last real character.
std::string NetBiosName() {
  char16_t buffer[64] = {};
  win32::DWORD size = 64;
  if (!win32::GetComputerNameExW(win32::ComputerNamePhysicalNetBIOS, buffer, &size))
    return "unknown";
  return WideToUtf8(std::u16string_view(buffer, size));
}

connect::ClientInfo MakeClientInfo() {
  connect::ClientInfo info;
  info.set_client_type(connect::ClientInfo::Connect);
  info.set_version(GetAppVersionString());
  info.set_channel(connect::ClientInfo::Web);
  const OSVersionInfo os = GetOSVersion();
  connect::OSInfo* osInfo = info.mutable_os_info();
  osInfo->set_platform(connect::OSInfo::Win);
  // Joined as major.minor.build: 10, 0 and 19045 become "10.0.19045".
  osInfo->set_version(std::to_string(os.majorVersion) + "." + std::to_string(os.minorVersion) +
                      "." + std::to_string(os.buildNumber));
  osInfo->set_version_text(os.versionText);
  osInfo->set_computer_name(NetBiosName());
  osInfo->set_is_server(os.isServer);
  return info;
}

// Stands in for a proxy client that this build cannot run inside the service.
class UnavailableProxyClient : public InProcessProxyClient {
 public:
  explicit UnavailableProxyClient(LogComponentPtr log) : log_(std::move(log)) {}
  void Start(const std::string& endpointName) override {
    log_->Log(Logger::Error, "In-process proxy for {} is not available in this build",
              endpointName);
  }

 private:
  LogComponentPtr log_;
};

// The service's connect server serves remote connections with the session proxy server, unless a
// test brought its own.
ConnectServer::Parts WithSessionsServer(ConnectServer::Parts parts) {
  if (!parts.makeSessionsServer) {
    // A factory, not a finished server, because the thread and the bridges are known only when the
    // connect server calls it. The RTC thread is translated into the runner that the sessions
    // server expects.
    parts.makeSessionsServer =
        [](const LogComponentPtr& log, rtc::Thread* thread, ConnectConfig* config,
           std::vector<ConnectPeerBridge*> bridges) -> std::unique_ptr<SessionsServer> {
      return std::make_unique<RtcSessionsServer>(log, ThreadRunnerRtc::RunnerFor(thread), config,
                                                 bridges);
    };
  }
  return parts;
}

}  // namespace

// The signalling client as the event reporter reads it: the token list is copied on the
// signalling thread, never read while that thread may change it.
class ConnectService::ReporterSignalling : public ConnectEventReporter::Signalling {
 public:
  explicit ReporterSignalling(ConnectInterface& client) : client_(client) {}
  bool IsConnected() override { return client_.IsConnected(); }
  ConnectTokens GetAuthTokens() override {
    ConnectTokens copy;
    ThreadRunner* runner = client_.GetThreadRunner();
    // Already on the signalling thread, the list cannot change under the reader, so no hop is
    // needed.
    if (runner->IsCurrent()) return client_.GetAuthTokens();
    // The caller waits for the copy to finish, which is what makes capturing the local by
    // reference valid.
    runner->RunSync([&] { copy = client_.GetAuthTokens(); });
    return copy;
  }

 private:
  ConnectInterface& client_;
};

// Delegates with empty seams, so the real implementation is used throughout.
ConnectService::ConnectService(const LogComponentPtr& log,
                               std::unique_ptr<LocalEndpoint> agentEndpoint,
                               std::unique_ptr<LocalEndpoint> sessionEndpoint,
                               std::unique_ptr<LocalEndpoint> toolsEndpoint, ConnectConfig* config,
                               ThreadRunner* mainRunner, const std::string& logDirectory)
    : ConnectService(log, std::move(agentEndpoint), std::move(sessionEndpoint),
                     std::move(toolsEndpoint), config, mainRunner, logDirectory, Seams{}) {}

// Members are initialised in the order the header declares them, not the order of this list.
// seams_ therefore exists before server_ moves serverParts out of it, and policy_ exists before
// server_. After construction seams_.serverParts is in a moved-from state and must not be used
// again.
ConnectService::ConnectService(const LogComponentPtr& log,
                               std::unique_ptr<LocalEndpoint> agentEndpoint,
                               std::unique_ptr<LocalEndpoint> sessionEndpoint,
                               std::unique_ptr<LocalEndpoint> toolsEndpoint, ConnectConfig* config,
                               ThreadRunner* mainRunner, const std::string& logDirectory,
                               Seams seams)
    : log_(log->CreateChild("connect_service")),
      seams_(std::move(seams)),
      systemLogger_(std::make_unique<SystemLoggerWin>(SystemLoggerWin::kConnectSource,
                                                      SystemLoggerWin::kConnectEventId)),
      config_(config),
      policy_(std::make_unique<KeldsPolicy>(log_, *config)),
      server_(log_, config, WithSessionsServer(std::move(seams_.serverParts))),
      agentEndpoint_(std::move(agentEndpoint)),
      sessionEndpoint_(std::move(sessionEndpoint)),
      toolsEndpoint_(std::move(toolsEndpoint)),
      mainRunner_(mainRunner),
      css_(nullptr, "css"),
      configConnections_(nullptr, "css") {
  // The defaults are filled in here so that later code can call terminate, pause and runProcess
  // without checking them. configApplied stays optional and is checked where it is called.
  if (!seams_.terminate) seams_.terminate = [] { std::abort(); };
  if (!seams_.pause)
    seams_.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  if (!seams_.runProcess)
    seams_.runProcess = [](const std::string& program, const std::vector<std::string>& args) {
      RunProcess(program, args, false, nullptr, true);
    };
  watchdog_ = seams_.makeWatchdog ? seams_.makeWatchdog(log_) : std::make_unique<Watchdog>(log_);

  ConnectInterface& client = server_.Client();
  client.SetClientInfo(MakeClientInfo());

  reporterSignalling_ = std::make_unique<ReporterSignalling>(client);
  reporter_ = std::make_unique<ConnectEventReporter>(log_, PathJoin(logDirectory, "events.log"),
                                                     reporterSignalling_.get());
  reporter_->SetSystemLogger(systemLogger_.get());
  ConnectEventReporter* reporter = reporter_.get();
  // The slot holds a raw reporter pointer; the destructor disconnects css_ before it resets
  // reporter_.
  css_.Add(client.SignedOn.connect([reporter] { reporter->OnSignedOn(); }));
  server_.SetEventReporter(reporter);

  // As a Windows service, proxies are launched by the desktop launcher. Otherwise the same-user
  // launcher is used, with an inner launcher that runs proxy clients inside this process.
  if (IsRunningAsService()) {
    launcher_ = std::make_shared<DesktopProxyLauncherWin>(log_);
  } else {
    auto sameUser = std::make_shared<RtcSameUserProxyLauncher>(log_, mainRunner);
    InProcessProxyClientFactory factory = seams_.makeProxyClient;
    if (!factory) {
      // Ignores the kind: without an injected factory, every proxy client requested here is one
      // that just logs an error.
      factory = [](InProcessProxyClient::Kind, const LogComponentPtr& clientLog) {
        return std::make_unique<UnavailableProxyClient>(clientLog);
      };
    }
    auto inner = std::make_unique<RtcInProcessProxyLauncher>(sameUser->Log(), sameUser->Runner(),
                                                             std::move(factory));
    // Taken before ownership moves to the same-user launcher. The pointer stays usable because
    // launcher_ keeps that launcher alive; it remains null when running as a service.
    inProcessLauncher_ = inner.get();
    sameUser->SetInnerLauncher(std::move(inner));
    launcher_ = sameUser;
  }

  ThreadRunner* signalling = server_.GetRunner();
  interactiveAuth_ =
      std::make_unique<RemoteInteractiveAuth>(log_, &server_, launcher_.get(), signalling);
  server_.SetLauncher(launcher_.get());
  clients_ = std::make_unique<LocalClientConnections>(
      log_, signalling, &server_, config_, interactiveAuth_.get(), launcher_.get(), geteuid());

  css_.Add(launcher_->DesktopProxySessionSelected.connect(SignalConnections::AsyncWithLifetimeCheck(
      css_, [this](DesktopSessionId session) { LaunchSessionServices(session.id); })));

  // Done on the signalling thread, since the sigslot policy of this class, single_threaded, does
  // no locking. The constructor waits, so css_ and signallingRunner_ have their runners before the
  // watchdog starts and before Start adds the pipe listeners.
  signalling->RunSync([this, signalling] {
    server_.SignalTunnelFailed.connect(this, &ConnectService::OnTunnelFailed);
    css_.SetRunner(signalling);
    signallingRunner_.Reset(seams_.updateReleaseRunner ? seams_.updateReleaseRunner : signalling);
    css_.Add(server_.ActiveConnectionsChanged.connect(
        SignalConnections::AsyncWithLifetimeCheck(css_, [this] { OnActiveConnectionsChanged(); })));
  });

  // Connected directly, not through css_'s runner: that runner is the signalling thread, the very
  // thread that hangs when this fires.
  css_.Add(watchdog_->FailureDetected.connect([this] { OnWatchdogFailed(); }));
  watchdog_->Start(TimeVal::FromSeconds(kWatchdogIntervalSecs));
  Watchdog* watchdog = watchdog_.get();
  // Beats run on the guarded thread, so a blocked thread stops them. At 15 s against a 30 s check,
  // about two beats fall into each check interval, and a single late one does not matter.
  heartbeatPoller_.Configure(signalling, TimeVal::FromSeconds(kHeartbeatSecs),
                             [watchdog] { watchdog->Heartbeat(); });
  heartbeatPoller_.StartWithInitialDelay(TimeVal::FromSeconds(kHeartbeatSecs));

  // The first change of a burst schedules one application 200 ms later; the rest of the burst
  // adds nothing.
  configConnections_.SetRunner(seams_.configRunner ? seams_.configRunner : signalling);
  // The name of the changed value is ignored, because ApplyConfig pushes its settings whichever
  // one changed.
  configConnections_.Add(
      config_->ValueChanged.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
          configConnections_, [this](const std::string&) { ApplyConfig(); },
          TimeVal::FromMilliseconds(kConfigDebounceMs))));
}

// Teardown runs from the outside in: no new pipes, no timers, no slots, then the server's raw
// pointers cleared, and last the objects themselves. Callbacks capture this, so they must be cut
// off before the members they use are reset.
ConnectService::~ConnectService() {
  Stop();
  // The poller's callback holds a raw watchdog pointer and stops first. The watchdog follows at
  // once, as it would otherwise take the missing beats for a hang.
  heartbeatPoller_.Stop();
  watchdog_->Stop();
  css_.DisconnectAll(true);
  configConnections_.DisconnectAll(true);
  server_.SignalTunnelFailed.disconnect(this);
  // The launcher and the reporter go before the connect server.
  server_.SetLauncher(nullptr);
  // The server was given a raw pointer to the reporter, so it must be cleared before reporter_ is
  // reset below.
  server_.SetEventReporter(nullptr);
  // Drops a release of the update-check hold that may still be waiting out its 60 s; its callback
  // captures this.
  signallingRunner_.Cancel();
  mainRunner_.Cancel();
  // Connections and their servers go on the thread that used them.
  server_.GetRunner()->RunSync([this] { clients_.reset(); });
  toolsServer_.reset();
  sessionServer_.reset();
  agentServer_.reset();
  interactiveAuth_.reset();
  // Reset explicitly while the server and its runner still exist. policy_ is declared before
  // server_, so ordinary member destruction would reach it only after the server was gone.
  server_.GetRunner()->RunSync([this] { policy_.reset(); });
  reporter_.reset();
}

bool ConnectService::Start() {
  log_->Log(Logger::Info, "Starting now...");
  // A missing endpoint, or one of another type, makes the cast null; the name then stays empty and
  // the probe below is skipped.
  if (auto* qt = dynamic_cast<LocalEndpointQt*>(agentEndpoint_.get())) agentPipeName_ = qt->Name();
  // Checked before any listener is made, so a refused start leaves nothing to undo.
  if (!agentPipeName_.empty() && PipeAnswers(agentPipeName_)) {
    log_->Log(Logger::Error, "Cannot listen on {}: another service is already running",
              agentPipeName_);
    return false;
  }

  ThreadRunner* main = mainRunner_.runner();
  ThreadRunner* signalling = server_.GetRunner();
  // Makes one listener and routes its clients to the given table method. The outer lambda may
  // capture by reference because it is used only within Start; the slot outlives Start and so
  // captures this and the method pointer by value.
  auto listen = [&](LocalEndpoint* endpoint,
                    void (LocalClientConnections::*accept)(std::shared_ptr<LocalPipeWithBuffer>,
                                                           const ClientIdentity&)) {
    auto listener = std::make_unique<ServicePipeListener>(endpoint, ServicePipeLimits{}, log_, main,
                                                          signalling);
    // Accepted on the main thread; the tables live on the signalling thread.
    css_.Add(listener->Accepted.connect(SignalConnections::AsyncWithLifetimeCheck(
        css_, [this, accept](std::shared_ptr<LocalPipeWithBuffer> pipe, const ClientIdentity& who) {
          (clients_.get()->*accept)(std::move(pipe), who);
          // The in-process proxies reach the agent this service recorded last.
          if (accept == &LocalClientConnections::OnNewAgentConnection && inProcessLauncher_)
            inProcessLauncher_->SetAgentServer(clients_->LatestAgent());
        })));
    return listener;
  };
  agentServer_ = listen(agentEndpoint_.get(), &LocalClientConnections::OnNewAgentConnection);
  sessionServer_ =
      listen(sessionEndpoint_.get(), &LocalClientConnections::OnNewSessionServicesConnection);
  if (toolsEndpoint_)
    toolsServer_ = listen(toolsEndpoint_.get(), &LocalClientConnections::OnNewToolConnection);
  // Started only now, when each listener has its Accepted slot, so that the first client cannot
  // arrive unheard.
  agentServer_->Start();
  sessionServer_->Start();
  if (toolsServer_) toolsServer_->Start();
  log_->Log(Logger::Info, "Now listening on: {}", agentPipeName_);

  ApplyConfig();
  // Comes after ApplyConfig so that the global proxy is set before signing in. With auto-start off
  // the pipes are served all the same, just without a sign-in.
  if (config_->GetAutoStart()) server_.Connect();
  return true;
}

// Also called by the destructor, so it can run twice, and the listeners are null if Start failed
// or was never called. It leaves the objects in place; the destructor frees them.
void ConnectService::Stop() {
  server_.Disconnect();
  if (agentServer_) agentServer_->Stop();
  if (sessionServer_) sessionServer_->Stop();
  if (toolsServer_) toolsServer_->Stop();
}

// May be called from another thread: the signal is emitted from a task on the main runner, which
// the destructor cancels.
void ConnectService::SuppressUpdateChecking(bool suppress) {
  mainRunner_.RunAsync([this, suppress] { SuppressUpdateCheckingChanged(suppress); });
}

// Cancelling first keeps at most one release pending. If the last connection ends at 0 s, the
// release is due at 60 s; a new connection at 59 s cancels it and announces the hold again.
// Listeners must accept repeated true values, as each change with connections present emits one.
void ConnectService::OnActiveConnectionsChanged() {
  signallingRunner_.Cancel();
  if (server_.GetActiveConnections().empty()) {
    signallingRunner_.RunAsync([this] { SuppressUpdateChecking(false); },
                               TimeVal::FromSeconds(kUpdateReleaseSecs));
  } else {
    SuppressUpdateChecking(true);
  }
}

// Start calls this on its own thread, later changes arrive on the configuration runner. The proxy
// setting is global to HttpRequest, not limited to this service.
void ConnectService::ApplyConfig() {
  HttpRequest::SetGlobalProxy(config_->GetProxySettings());
  reporter_->SetDeliverCloudReports(config_->GetCloudEventReporting());
  if (seams_.configApplied) seams_.configApplied();
}

// The result goes out through handled, which is overwritten on every path: "rdp" gives false and
// starts nothing, "vnc" gives true after the start request and the pause.
void ConnectService::OnTunnelFailed(const ConnectServer*, const std::string& name, bool& handled) {
  handled = false;
  if (name != "vnc") return;
  seams_.runProcess("sc.exe", {"start", "tvnserver"});
  // Gives the VNC service time to come up, since runProcess does not wait for it. This blocks the
  // signalling thread for 5 s, well under the 30 s watchdog interval; a pause near that interval
  // would cost heartbeats.
  seams_.pause(kVncStartWaitMs);
  handled = true;
}

void ConnectService::OnWatchdogFailed() {
  log_->Log(Logger::Error, "Watchdog failed - killing server");
  // The default terminate is an abort, which runs no orderly shutdown, so buffered log lines,
  // including the one above, must be written out first.
  AsyncLogger::Instance().Flush();
  seams_.pause(kWatchdogGraceMs);
  seams_.terminate();
}

void ConnectService::LaunchSessionServices(uint32_t sessionId) {
  clients_->LaunchSessionServices(sessionId);
}

}  // namespace zarn
