// The short-lived tool and configuration modes of ConnectApp and the connect-code redemption
// they and the post-install task use.

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkProxyFactory>

#include "zarn/base/CrashReporter.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/config/SharedValues.h"
#include "zarn/connect/app/ConnectApp.h"
#include "zarn/connect/app/RedeemConnectCode.h"
#include "zarn/connect/app/ToolClientFactory.h"

using zarn::Logger;
using zarn::SignalConnections;

namespace {

// Passed to the crash report flush in StartCrashReporter: 10000 ms, or 10 s.
constexpr int64_t kCrashFlushMs = 10000;
// Wait between the redemption result and the request to quit in StartRedeemConnectCode, here 2 s.
constexpr int64_t kRedeemQuitDelayMs = 2000;
constexpr int64_t kRedeemRetryDelayMs = 5000;
// Process exit code that lets a caller tell a code that was not redeemed (3) from success (0).
constexpr int kExitNotRedeemed = 3;

// The exit is queued to the application object, so it runs on that object's thread from inside the
// event loop. Called directly before exec() has started, QCoreApplication::exit would have no
// effect and the process would keep running.
void ExitEventLoop(int code) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace

// Never enters the event loop. Both branches return 0, so the exit code does not tell whether
// reports were flushed.
int ConnectApp::StartCrashReporter() {
  log_->Log(Logger::Info, "Starting in crash reporting mode");
  // Set before the flush so that Qt networking started from here on follows the system proxy
  // settings.
  QNetworkProxyFactory::setUseSystemConfiguration(true);
  if (zarn::ReadSharedBool("SendFeedback")) {
    zarn::CrashReporter::Instance().Flush(zarn::TimeVal::FromMilliseconds(kCrashFlushMs));
    return 0;
  }
  log_->Log(Logger::Info, "Crash reporting is disabled - not uploading reports");
  return 0;
}

// Shared path of the tool modes: builds the client, hands it the job and blocks in exec(). The
// return value is whatever code the event loop is ended with. Jobs reach the client through
// toolClient_, so the member must be set before RunWhenReady and must stay set while the loop
// runs.
int ConnectApp::RunToolMode(const char* infoLine, std::function<void()> job) {
  log_->Log(Logger::Info, "{}", infoLine);
  const bool localOnly = parser_.isSet(localOnly_);
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  // The old client is destroyed before its successor is made; assignment alone would build the new
  // one first and let both exist for a moment.
  toolClient_.reset();
  toolClient_ = makeToolClient_ ? makeToolClient_(log_, runner, localOnly)
                                : zarn::CreateToolClient(log_, runner, localOnly);
  toolClient_->RunWhenReady(std::move(job));
  return QCoreApplication::exec();
}

int ConnectApp::StartConfigurationSetter() {
  std::vector<std::string> texts;
  // Collects each occurrence of the option in order; with none given, the client receives an empty
  // list.
  for (const QString& value : parser_.values(serverConfig_)) texts.push_back(value.toStdString());
  return RunToolMode("Setting configuration and exiting",
                     [this, texts] { toolClient_->SetConfigValues(texts); });
}

int ConnectApp::StartInfoDumper() {
  return RunToolMode("Dumping info and exiting", [this] { toolClient_->PrintInstallationInfo(); });
}

int ConnectApp::StartCloudlessUrlDumper() {
  return RunToolMode("Dumping cloudless launch URL and exiting",
                     [this] { toolClient_->PrintCloudlessUrl(*log_); });
}

int ConnectApp::StartResetConfig() {
  return RunToolMode("Reseting configuration and exiting",
                     [this] { toolClient_->ResetAllSettings(); });
}

int ConnectApp::StartRemoveAllConfig() {
  return RunToolMode("Removing all configuration and exiting",
                     [this] { toolClient_->RemoveAllConfig(); });
}

int ConnectApp::StartPrepareSettingsForCloning() {
  return RunToolMode("Preparing configuration for cloning and exiting", [this] {
    // Stores the text "DoCloneSetupOnNextRun=true" through the same call as the configuration
    // setter; this mode does nothing else towards cloning.
    toolClient_->SetConfigValues({std::string("DoCloneSetupOnNextRun") + "=true"});
  });
}

int ConnectApp::StartRedeemConnectCode() {
  const std::string code = parser_.value(connectCode_).toStdString();
  // The code grants access to this computer: never in a log in clear.
  log_->Log(Logger::Info, "Redeeming connect code and exiting: {}", zarn::MaskConnectCode(code));
  const bool localOnly = parser_.isSet(localOnly_);
  RedeemConnectCode::Seams seams;
  // Left alone when no factory was injected, so that the default in Seams stays in force.
  if (makeToolClient_) seams.makeToolClient = makeToolClient_;
  auto promise = RedeemConnectCode::RedeemCode(log_, zarn::ThreadRunnerQt::Current(), code,
                                               localOnly, std::move(seams));
  // The handler is tied to connections_, and exec() below blocks until it has queued the exit:
  // true ends the process with 0, false with 3.
  promise->Then(
      *connections_,
      SignalConnections::AsyncWithLifetimeCheck(
          *connections_, [](bool redeemed) { ExitEventLoop(redeemed ? 0 : kExitNotRedeemed); },
          zarn::TimeVal::FromMilliseconds(kRedeemQuitDelayMs)));
  return QCoreApplication::exec();
}

// Unlike StartRedeemConnectCode this does not call exec(), so the queued exit takes effect in an
// event loop run by the caller.
void ConnectApp::RedeemWithRetryAndExit(int attempts, const std::string& code) {
  const bool localOnly = parser_.isSet(localOnly_);
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  ToolClientFactory make = makeToolClient_;
  zarn::RedeemWithRetry(
      log_, *connections_, attempts,
      [this, runner, code, localOnly, make] {
        // Built anew for each attempt, because RedeemCode is given the object by move.
        RedeemConnectCode::Seams seams;
        if (make) seams.makeToolClient = make;
        return RedeemConnectCode::RedeemCode(log_, runner, code, localOnly, std::move(seams));
      },
      [this](bool redeemed) {
        // Recorded before the exit is queued, so code that runs after the loop ends already sees
        // the result.
        redeemFailed_ = !redeemed;
        ExitEventLoop(redeemed ? 0 : kExitNotRedeemed);
      });
}
