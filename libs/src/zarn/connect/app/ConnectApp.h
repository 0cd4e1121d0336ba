#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sigslot/Sigslot.h"
#include "win32/Types.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"
#include "zarn/connect/app/SessionDisplayServer.h"
#include "zarn/connect/app/UpdateCheckerInterface.h"
#include "zarn/ipc/ConnectToolClient.h"
#include "zarn/ipc/DesktopProxyArguments.h"

class QCoreApplication;

namespace rtc {
class Thread;
}

namespace zarn {

// The event the service role sets once its server objects exist (stored by the host through
// the library's exports). Neither duplicated nor closed here; null when none was stored.
void SetServiceInitCompleteEvent(win32::HANDLE event);
win32::HANDLE GetServiceInitCompleteEvent();

// Lets the pipes name the account of a client's session (LocalUser::FromSessionId); the account
// look-up lives above them. Part of InitProcess.
void InstallSessionUserLookup();

}  // namespace zarn

// The application of one process: its command-line options, logging and crash reporting, the
// Qt application object and the one role the command line chooses. Made on the stack of the
// library's start export, on the thread that becomes the Qt main thread.
class ConnectApp : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // `argv` is not copied; both must outlive the object (the Qt application refers to them).
  ConnectApp(int argc, char** argv, bool perfTraceOptOut);
  ~ConnectApp() override;
  ConnectApp(const ConnectApp&) = delete;
  ConnectApp& operator=(const ConnectApp&) = delete;

  // The whole life of the process: InitProcess, Run, then the exit steps. Returns the role's
  // result, the process exit code. A command line the parser rejects ends the process with
  // exit code 1 after logging the error and printing the help text.
  int Main();

  // The process kind (service or agent) from the raw arguments; starts logging of that kind
  // and, when the shared value "SendFeedback" is true, crash reporting.
  void InitProcess();
  // True when the process needs no widgets: a QCoreApplication instead of a QApplication.
  bool UseCoreApplication() const;
  // True when the command line asks for the help text ("--help", "-h" or "-?" as an option).
  bool AsksForHelp() const;
  // True when one argument equals `text` exactly.
  bool HasArgument(const std::string& text) const;
  bool IsDesktopProxyProcess() const;
  // True for the service kind of process: logs, log rules and crash database of the service.
  bool IsServiceProcess() const;
  // Creates the application object, parses the command line and runs one role.
  int Run();

  // Parses `arguments` (the program first) with the option table. False with the parser's
  // error text on a rejected command line.
  bool ParseArguments(const QStringList& arguments);
  QString ParseErrorText() const { return parser_.errorText(); }
  QString HelpText() const { return parser_.helpText(); }
  // After a successful parse: the option of the role that runs ("crashreport" before all
  // others, then the dispatch order), or "agent" when no role option is set.
  std::string ChosenRole() const;

  // Stands in `start` for the role of `option` (tests).
  void ReplaceRole(const std::string& option, std::function<int()> start);

  const std::shared_ptr<zarn::Logger::LogComponent>& Log() const { return log_; }

  // Makes the service role's update checker; without one the service runs with none.
  void SetUpdateCheckerFactory(
      std::function<std::unique_ptr<zarn::UpdateCheckerInterface>()> make) {
    makeUpdateChecker_ = std::move(make);
  }
  zarn::UpdateCheckerInterface* UpdateChecker() const { return updateChecker_.get(); }

  // The service role: runs the connect service until "quit". Exit code 1 when another service
  // already holds the service's pipes.
  int StartService();
  // The agent role: the per-session single-instance guard, then the main window (from the Qt GUI
  // module) with its client of the service pipe; without the module, the client alone.
  int StartAgent();

  // The tool and configuration modes: one job against the service (or, with "localonly", an
  // in-process one), then exit. Exit codes: 0 done; 1 the service could not be reached; 2 a
  // setting or reset the service did not take; 3 a connect code that was not redeemed.
  int StartCrashReporter();
  int StartConfigurationSetter();
  int StartInfoDumper();
  int StartCloudlessUrlDumper();
  int StartResetConfig();
  int StartRemoveAllConfig();
  int StartPrepareSettingsForCloning();
  int StartRedeemConnectCode();
  // Redeems `code`, trying again 5 s after each failure until `attempts` are used up, then ends
  // the event loop with 0 (redeemed) or 3. Returns at once; the caller runs the loop.
  void RedeemWithRetryAndExit(int attempts, const std::string& code);

  // The install and uninstall tasks the installer runs.
  int StartPostInstall();
  int StartPreUninstall();
  int StartUninstallLegacy();
  int StartAgentInDesktop();
  bool InstallUsbDriver();
  bool UninstallUsbDriver();

  // Tests: the tool client of the modes, and how a redemption is made.
  using ToolClientFactory = std::function<std::unique_ptr<zarn::ConnectToolClient>(
      const zarn::LogComponentPtr&, zarn::ThreadRunner*, bool localOnly)>;
  void SetToolClientFactory(ToolClientFactory make) { makeToolClient_ = std::move(make); }

 private:
  struct RoleEntry;
  static const RoleEntry* DispatchOrder(size_t& count);

  int StartRole(const std::string& option);
  // Roles not part of this build: an ERROR line and a non-zero exit code.
  int StartUnavailableRole(const std::string& option);
  QCoreApplication* CreateApplication();
  void AddOptions(QCommandLineParser& parser) const;

  std::shared_ptr<zarn::Logger::LogComponent> log_;
  // The Qt application object keeps a reference to the count.
  int argc_;
  char** argv_;
  const bool perfTraceOptOut_;
  QCoreApplication* application_ = nullptr;  // lives until the process ends
  QCommandLineParser parser_;

  QCommandLineOption service_;
  QCommandLineOption crashReport_;
  QCommandLineOption localOnly_;
  QCommandLineOption minimized_;
  QCommandLineOption serverConfig_;
  QCommandLineOption desktopProxy_;
  QCommandLineOption sessionService_;
  QCommandLineOption rtcProxy_;
  QCommandLineOption postInstall_;
  QCommandLineOption preUninstall_;
  QCommandLineOption startAgentInDesktop_;
  QCommandLineOption uninstallLegacy_;
  QCommandLineOption resetConfig_;
  QCommandLineOption removeConfig_;
  QCommandLineOption prepareClone_;
  QCommandLineOption connectCode_;
  QCommandLineOption info_;
  QCommandLineOption cloudlessUrl_;

  // Slots of the roles' signal connections; bound to the main thread's runner once the
  // application object exists.
  std::unique_ptr<zarn::SignalConnections> connections_;
  std::map<std::string, std::function<int()>> replacedRoles_;
  std::function<std::unique_ptr<zarn::UpdateCheckerInterface>()> makeUpdateChecker_;
  std::unique_ptr<zarn::UpdateCheckerInterface> updateChecker_;

  // The tool modes' common steps: the INFO line, a new tool client, the job when the service is
  // ready, and the event loop.
  int RunToolMode(const char* infoLine, std::function<void()> job);
  ToolClientFactory makeToolClient_;
  std::unique_ptr<zarn::ConnectToolClient> toolClient_;
  // Whether the last redemption chain ended without redeeming.
  bool redeemFailed_ = false;

  // The proxy and session-services roles (ConnectAppRoles.cpp).
 public:
  // What these roles reach in parts of the system this library does not link. A client factory
  // that is unset (or makes nothing) gives a placeholder that reports the role as not available
  // in this build; the role then exits with code 1.
  struct RoleParts {
    // The RTC session proxy's and the desktop proxy's client; built on the rtc thread.
    zarn::InProcessProxyClientFactory makeProxyClient;
    // Waits at most `limit` for the process-wide audio control thread to run what is queued on
    // it; true when it did. Unset: the process has no such thread.
    std::function<bool(const zarn::TimeVal& limit)> drainAudioControlThread;
    // The one-time set-up of the older real-time stack; unset: InitRtcStackOnce.
    std::function<void()> initRtcStack;
    // The session's display server; unset: the interim one without displays.
    zarn::SessionDisplayServerFactory makeSessionDisplayServer;
  };
  void SetRoleParts(RoleParts parts) { parts_ = std::move(parts); }

  // The event loop as these roles use it: by default the Qt application's; tests script it.
  struct EventLoop {
    zarn::ThreadRunner* runner = nullptr;  // the main thread's: the start timer, the late quit
    std::function<int()> exec;             // runs the loop; its exit code
    std::function<void()> quit;            // asks the loop to end, queued
    // From any thread: runs `slot` on the main thread when the loop is about to end.
    std::function<void(std::function<void()> slot)> onAboutToQuit;
  };
  // Also binds the roles' signal connections to the loop's runner.
  void SetEventLoopForTesting(EventLoop loop);

  // The RTC session proxy ("rtcproxy") and the desktop proxy ("desktopproxy"): the main object
  // is built on a thread of the older real-time stack, "RtcThread", 50 ms after the loop
  // starts, and the process quits 2 s after it reports done. Exit code 1 when the thread could
  // not start or the client is a placeholder, else the loop's.
  int StartRtcSessionProxyClient();
  int StartDesktopProxyClient();
  // The session services ("sessionservice"): runs until the service connection is lost.
  int StartSessionServices();

  static constexpr zarn::TimeVal kRtcThreadStartDelay = zarn::TimeVal::FromMilliseconds(50);
  static constexpr zarn::TimeVal kQuitDelayAfterDone = zarn::TimeVal::FromSeconds(2);
  // How long the quit waits for the desktop proxy's shutdown, and then for the audio thread.
  static constexpr zarn::TimeVal kDrainLimit = zarn::TimeVal::FromSeconds(2);

 private:
  EventLoop& StartEventLoop();
  int RunProxyRole(const char* startLine, std::function<void()> buildClient);
  void SafeStartRtcThreadAndExec(std::shared_ptr<rtc::Thread>& thread,
                                 std::function<void()> buildClient);
  // Owned by nobody until it reports done.
  zarn::InProcessProxyClient* MakeProxyClient(zarn::InProcessProxyClient::Kind kind);
  void BuildRtcSessionProxyClient(const std::string& endpoint);
  void BuildDesktopProxyClient(const std::string& endpoint);
  void OnRtcSessionProxyClientDone(zarn::InProcessProxyClient* client);
  void OnDesktopProxyClientDone(zarn::InProcessProxyClient* client);
  void DrainDesktopProxyOnQuit(zarn::InProcessProxyClient* client, zarn::ThreadRunner* runner);
  void QuitAfterDone();

  RoleParts parts_;
  std::optional<EventLoop> testLoop_;
  EventLoop loop_;  // set before the loop runs; read-only while it runs
  // Written and read on the rtc thread; shared with a drain step that may outlive the wait.
  std::shared_ptr<std::atomic<bool>> desktopProxyDone_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> roleFailed_{false};
  // The desktop proxy's shutdown did not return in time: its thread is left running at exit.
  std::atomic<bool> rtcThreadStuck_{false};
};
