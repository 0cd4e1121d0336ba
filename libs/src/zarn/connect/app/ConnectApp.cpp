#include "zarn/connect/app/ConnectApp.h"

#include <QCoreApplication>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <QNetworkProxyFactory>
#include "win32/Sync.h"
#include "zarn/base/CrashReporter.h"
#include "zarn/base/InitLogging.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/config/SharedValues.h"
#include "zarn/connect/app/AgentLinks.h"
#include "zarn/connect/app/QtConnectService_Server.h"
#include "zarn/connect/app/SessionServices.h"
#include "zarn/connect/app/UnavailableProxyRoleClient.h"
#include "zarn/display/guiparts/GuiParts.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/PipePeer.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/platform/win/SingleInstance.h"
#include "zarn/platform/win/core/OSVersion.h"
#include "zarn/trace/perfetto/PerfTracer.h"

namespace zarn {
namespace {

std::atomic<win32::HANDLE> g_serviceInitCompleteEvent{nullptr};

constexpr char kAgentRole[] = "agent";
constexpr char kCrashReportOption[] = "crashreport";
// The agent's single-instance guard (one agent per session).
constexpr char kAgentInstanceName[] = "com_tevlo_zarn_agent";

}  // namespace

void SetServiceInitCompleteEvent(win32::HANDLE event) { g_serviceInitCompleteEvent.store(event); }

win32::HANDLE GetServiceInitCompleteEvent() { return g_serviceInitCompleteEvent.load(); }

void InstallSessionUserLookup() {
  SetSessionUserLookup([](uint32_t sessionId) -> std::optional<std::string> {
    auto user = LocalUser::FromSessionId(sessionId);
    if (!user) return std::nullopt;
    return user->GetSidString();
  });
}

}  // namespace zarn

using zarn::Logger;

// One role option in the dispatch order and the operation that runs it; none for a role that
// is not part of this build.
struct ConnectApp::RoleEntry {
  const char* option;
  int (ConnectApp::*start)();
};

const ConnectApp::RoleEntry* ConnectApp::DispatchOrder(size_t& count) {
  static constexpr RoleEntry kOrder[] = {
      {"uninstalllegacy", &ConnectApp::StartUninstallLegacy},
      {"sessionservice", &ConnectApp::StartSessionServices},
      {zarn::kDesktopProxyOption, &ConnectApp::StartDesktopProxyClient},
      {zarn::kRtcProxyOption, &ConnectApp::StartRtcSessionProxyClient},
      {"serverconfig", &ConnectApp::StartConfigurationSetter},
      {"info", &ConnectApp::StartInfoDumper},
      {"cloudlessurl", &ConnectApp::StartCloudlessUrlDumper},
      {"service", &ConnectApp::StartService},
      {"postinstall", &ConnectApp::StartPostInstall},
      {"preuninstall", &ConnectApp::StartPreUninstall},
      {"startagentindesktop", &ConnectApp::StartAgentInDesktop},
      {"resetconfig", &ConnectApp::StartResetConfig},
      {"removeconfig", &ConnectApp::StartRemoveAllConfig},
      {"prepareclone", &ConnectApp::StartPrepareSettingsForCloning},
      {"connectcode", &ConnectApp::StartRedeemConnectCode},
  };
  count = std::size(kOrder);
  return kOrder;
}

ConnectApp::ConnectApp(int argc, char** argv, bool perfTraceOptOut)
    : log_(Logger::Instance()->CreateComponent("connect_app", {})),
      argc_(argc),
      argv_(argv),
      perfTraceOptOut_(perfTraceOptOut),
      service_("service", "Starts in service mode - default is to start in client mode"),
      crashReport_(zarn::kCrashReportOption,
                   "Starts in crash reporting mode and uploads all reports it can find"),
      localOnly_("localonly",
                 "Starts a local server instead of connecting to the one running as system"),
      minimized_("minimized", "Start the agent in minimized mode"),
      serverConfig_("serverconfig", "Sets the server's configuration. Can be used multiple times.",
                    "Config value is in key=value format."),
      desktopProxy_(zarn::kDesktopProxyOption, "Start in desktop proxy mode",
                    "args to pass to proxy"),
      sessionService_("sessionservice", "Start in session services mode"),
      rtcProxy_(zarn::kRtcProxyOption, "Start in rtc proxy mode", "args to pass to proxy"),
      postInstall_("postinstall", "Executes post install tasks - should be run as admin",
                   "postinstall"),
      preUninstall_("preuninstall", "Executes pre uninstall tasks - should be run as preuninstall"),
      startAgentInDesktop_("startagentindesktop",
                           "Relaunches the agent as the current user (win only)"),
      uninstallLegacy_("uninstalllegacy",
                       "Uninstalls legacy versions of Zarn Desktop (must be run as admin)"),
      resetConfig_("resetconfig", "Resets Zarn Desktop's configuration to factory defaults"),
      removeConfig_("removeconfig",
                    "Deletes all configuration data (this is different from reseting to factory "
                    "defaults)"),
      prepareClone_("prepareclone",
                    "Prepares configuration for cloning. On the next reboot, Zarn Rezuziv Irizora "
                    "will assume it's running on a new computer"),
      connectCode_("connectcode", "Add a remote access user using their connect code", "code"),
      info_("info", "Dumps installation info as JSON to stdout"),
      cloudlessUrl_("cloudlessurl", "Prints the cloudless launch URL to stdout"),
      connections_(std::make_unique<zarn::SignalConnections>()) {
  // No polling of network interfaces: the process watches its own connections.
  qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(-1));
  QCoreApplication::setOrganizationName("Zarn Desktop");
  QCoreApplication::setOrganizationDomain("zarn-desktop.example");
  QCoreApplication::setApplicationName("Connect");
  AddOptions(parser_);
}

void ConnectApp::AddOptions(QCommandLineParser& parser) const {
  for (const QCommandLineOption* option :
       {&service_, &crashReport_, &localOnly_, &minimized_, &serverConfig_, &desktopProxy_,
        &sessionService_, &rtcProxy_, &postInstall_, &preUninstall_, &startAgentInDesktop_,
        &uninstallLegacy_, &resetConfig_, &removeConfig_, &prepareClone_, &connectCode_, &info_,
        &cloudlessUrl_})
    parser.addOption(*option);
}

ConnectApp::~ConnectApp() {
  toolClient_.reset();
  connections_.reset();
  log_.reset();
}

bool ConnectApp::HasArgument(const std::string& text) const {
  for (int i = 0; i < argc_; ++i)
    if (argv_[i] && text == argv_[i]) return true;
  return false;
}

bool ConnectApp::IsDesktopProxyProcess() const {
  return HasArgument(std::string("--") + zarn::kDesktopProxyOption);
}

bool ConnectApp::IsServiceProcess() const {
  return HasArgument("--service") || IsDesktopProxyProcess() || HasArgument("--postinstall") ||
         HasArgument("--preuninstall") || HasArgument(std::string("--") + zarn::kRtcProxyOption) ||
         HasArgument("--sessionservice");
}

bool ConnectApp::UseCoreApplication() const {
  return HasArgument("--service") || HasArgument("--crashreport") ||
         HasArgument("--serverconfig") || HasArgument("--sessionservice") ||
         HasArgument(std::string("--") + zarn::kRtcProxyOption) || AsksForHelp();
}

bool ConnectApp::AsksForHelp() const {
  // The table has no help option: a command line naming one is rejected whatever the Qt
  // application object takes away from it, and the process only prints the help text and ends.
  // Such a process loads no widgets and no display plugin. A help spelling taken as an option's
  // value is not asking for help.
  static constexpr std::pair<const char*, const char*> kSpellings[] = {
      {"--help", "help"}, {"-h", "h"}, {"-?", "?"}};
  bool named = false;
  for (const auto& [argument, name] : kSpellings) named = named || HasArgument(argument);
  if (!named) return false;
  QStringList arguments;
  for (int i = 0; i < argc_; ++i)
    arguments.push_back(QString::fromLocal8Bit(argv_[i] ? argv_[i] : ""));
  QCommandLineParser probe;
  AddOptions(probe);
  if (probe.parse(arguments)) return false;
  const QStringList unknown = probe.unknownOptionNames();
  for (const auto& [argument, name] : kSpellings)
    if (HasArgument(argument) && unknown.contains(QLatin1String(name))) return true;
  return false;
}

void ConnectApp::InitProcess() {
  const bool service = IsServiceProcess();
  zarn::InitLogging(service, "Connect", service ? "Service" : "Agent");
  zarn::StartCrashReporting(zarn::ReadSharedBool("SendFeedback"), zarn::GetAppVersionString());
  zarn::InstallSessionUserLookup();
}

bool ConnectApp::ParseArguments(const QStringList& arguments) { return parser_.parse(arguments); }

std::string ConnectApp::ChosenRole() const {
  if (parser_.isSet(zarn::kCrashReportOption)) return zarn::kCrashReportOption;
  size_t count = 0;
  const RoleEntry* order = DispatchOrder(count);
  for (size_t i = 0; i < count; ++i)
    if (parser_.isSet(order[i].option)) return order[i].option;
  return zarn::kAgentRole;
}

void ConnectApp::ReplaceRole(const std::string& option, std::function<int()> start) {
  replacedRoles_[option] = std::move(start);
}

QCoreApplication* ConnectApp::CreateApplication() {
  if (UseCoreApplication()) return new QCoreApplication(argc_, argv_);
  // Without a display (a server, a container, CI) widgets draw into memory.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // The widgets come with Qt's GUI libraries, which only the roles that show windows load.
  const zarn::GuiParts* gui = zarn::GetGuiParts();
  if (gui && gui->makeApplication) return gui->makeApplication(argc_, argv_);
  log_->Log(Logger::Error, "No Qt GUI module: starting without windows");
  return new QCoreApplication(argc_, argv_);
}

int ConnectApp::Run() {
  QCoreApplication::setSetuidAllowed(true);
  application_ = CreateApplication();
  zarn::ThreadRunnerQt* runner = zarn::ThreadRunnerQt::Current();

  if (!ParseArguments(QCoreApplication::arguments())) {
    log_->Log(Logger::Error, "{}", ParseErrorText().toStdString());
    zarn::AsyncLogger::Instance().Flush();
    parser_.showHelp(1);  // ends the process
  }

  if (parser_.isSet(crashReport_)) return StartRole(zarn::kCrashReportOption);

  connections_->SetRunner(runner);
  log_->Log(Logger::Info, "Connect Version: {} {}", zarn::GetAppVersionString(), "");
  if (!perfTraceOptOut_) zarn::PerfTracer::Instance().StartIfWanted();
  return StartRole(ChosenRole());
}

int ConnectApp::StartRole(const std::string& option) {
  if (auto replaced = replacedRoles_.find(option); replaced != replacedRoles_.end())
    return replaced->second();
  size_t count = 0;
  const RoleEntry* order = DispatchOrder(count);
  for (size_t i = 0; i < count; ++i)
    if (option == order[i].option && order[i].start) return (this->*order[i].start)();
  if (option == zarn::kAgentRole) return StartAgent();
  if (option == zarn::kCrashReportOption) return StartCrashReporter();
  return StartUnavailableRole(option);
}

int ConnectApp::StartUnavailableRole(const std::string& option) {
  zarn::LogUnavailableRole(*log_, option);
  return 1;
}

int ConnectApp::Main() {
  InitProcess();
  const int result = Run();
  log_->Log(Logger::Info, "Exiting process");
  // Every line logged so far is in the log files before the process ends, and no later.
  zarn::AsyncLogger::Instance().Flush();
  zarn::CrashReporter::Instance().Close();
  return result;
}

int ConnectApp::StartService() {
  log_->Log(Logger::Info, "Starting in service mode");
  zarn::RaiseProcessPriority();
  if (!updateChecker_ && makeUpdateChecker_) {
    updateChecker_ = makeUpdateChecker_();
    if (updateChecker_) updateChecker_->Start();
  }
  auto* server = new QtConnectService_Server();
  server->updateChecker = updateChecker_.get();
  server->serviceSeams.makeProxyClient = parts_.makeProxyClient;
  if (!server->Start()) {
    // Another service serves the pipes; this one must not run beside it.
    delete server;
    return 1;
  }
  if (win32::HANDLE event = zarn::GetServiceInitCompleteEvent()) win32::SetEvent(event);
  const int result = QCoreApplication::exec();
  delete server;
  return result;
}

int ConnectApp::StartAgent() {
  log_->Log(Logger::Info, "Starting in agent mode");
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  QNetworkProxyFactory::setUseSystemConfiguration(true);
  const bool minimized = parser_.isSet(minimized_);
  const bool localOnly = parser_.isSet(localOnly_);

  // One agent per session: a second one wakes the first (whose window comes to the front) and
  // ends, before it starts anything of its own. The window keeps the guard once it is taken.
  // "zdc" links the platform started the program with.
  const std::vector<std::string> links = zarn::AgentLinksIn(parser_.positionalArguments());
  auto guard = std::make_unique<SingleInstance>(zarn::kAgentInstanceName);
  if (!guard->TryLock()) {
    if (!links.empty()) zarn::HandLinksToRunningAgent(log_, zarn::AgentLinkPipeName(), links);
    if (!minimized) {
      const std::u16string name = u"Local\\" + zarn::Utf8ToWide(zarn::kAgentInstanceName);
      win32::HANDLE event = win32::OpenEventW(win32::EVENT_MODIFY_STATE, false, name.c_str());
      if (!event) event = win32::CreateEventW(nullptr, false, false, name.c_str());
      if (event) {
        win32::SetEvent(event);
        win32::CloseHandle(event);
      }
    }
    log_->Log(Logger::Info, "Quiting because another instance is already running");
    return 0;
  }

  // A local-only agent runs a private service of its own on three fresh pipes and talks to that
  // one instead of the system's. It starts only once this agent holds the session's guard, so a
  // second agent never signs the host in beside the first.
  QtConnectService_Server::InProcess local;
  std::unique_ptr<zarn::SessionServices> sessionServices;
  std::unique_ptr<zarn::LocalEndpoint> agentEndpoint =
      std::make_unique<zarn::LocalEndpointQt>(zarn::kAgentServiceEndpoint, true);
  if (localOnly) {
    local = QtConnectService_Server::StartInProcess(log_, parts_.makeProxyClient);
    if (!local.started) return 1;
    agentEndpoint = std::make_unique<zarn::LocalEndpointQt>(local.agentPipe, false);
    // The session's own services talk to the private service as well.
    sessionServices = std::make_unique<zarn::SessionServices>(
        log_, std::make_unique<zarn::LocalEndpointQt>(local.sessionServicesPipe, false),
        zarn::ThreadRunnerQt::Current(), parts_.makeSessionDisplayServer);
    sessionServices->Start();
  }

  const zarn::GuiParts* gui = zarn::GetGuiParts();
  if (!gui || !gui->makeAgentWindow) {
    log_->Log(Logger::Error, "No Qt GUI module: the agent runs without its window");
    zarn::RemoteConnectServer_AutoClient client(log_, zarn::ThreadRunnerQt::Current(),
                                                std::move(agentEndpoint));
    client.adapter()->Connect();
    return QCoreApplication::exec();
  }
  std::unique_ptr<zarn::AgentWindow> window =
      gui->makeAgentWindow(log_, std::move(agentEndpoint), std::move(guard), minimized);
  // Links of later starts come over the agent's own pipe; the account's desktop sends "zdc"
  // links to this program.
  zarn::AgentLinkListener linkListener(
      log_, zarn::ThreadRunnerQt::Current(), zarn::AgentLinkPipeName(),
      [&window](const std::string& link) { window->OpenLink(link); });
  zarn::RegisterAgentLinkScheme(*log_, zarn::GetModuleFilePath());
  window->ConnectToService();
  for (const auto& link : links) window->OpenLink(link);
  const int result = QCoreApplication::exec();
  window.reset();
  // The window's last request (the sign-off of an agent that does not start with Windows)
  // leaves on the next pass of the loop, which also lets its client go: run that pass before
  // the process ends.
  QCoreApplication::processEvents();
  return result;
}
