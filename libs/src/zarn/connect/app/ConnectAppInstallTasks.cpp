// The install and uninstall tasks of ConnectApp, run by the product's installer.

#include <QCoreApplication>

#include "zarn/base/ProcessHelpers.h"
#include "zarn/connect/app/ConnectApp.h"
#include "zarn/connect/app/InstallTasks.h"
#include "zarn/platform/win/core/OSVersion.h"

using zarn::Logger;

namespace {

constexpr int kRedeemAttempts = 3;
constexpr int kExitNotRedeemed = 3;

}  // namespace

// The driver tasks run first and the connect code is redeemed last, so a failed redemption,
// reported as exit code 3, leaves them finished. An empty code skips the event loop and returns 0.
int ConnectApp::StartPostInstall() {
  log_->Log(Logger::Info, "Starting post install tasks");
  auto display = zarn::MakeVirtualDisplayDriverSetup();
  zarn::InstallTaskContext context;
  context.os = zarn::GetOSVersion();
  context.executablePath = zarn::GetModuleFilePath();
  // The context holds a plain pointer, so display must stay alive until the tasks have run.
  context.display = display.get();
  zarn::RunPostInstallDriverTasks(*log_, context);

  const std::string code =
      zarn::ConnectCodeFromPostInstallValue(parser_.value(postInstall_).toStdString());
  int result = 0;
  if (!code.empty()) {
    log_->Log(Logger::Info, "Redeeming connect code");
    // Cleared before the redemption starts, because the value read after the loop decides the exit
    // code.
    redeemFailed_ = false;
    RedeemWithRetryAndExit(kRedeemAttempts, code);
    // Blocks until something quits the loop; the outcome must be in redeemFailed_ by then.
    QCoreApplication::exec();
    // The installer learns that the code was not redeemed; the other tasks are done either way.
    if (redeemFailed_) result = kExitNotRedeemed;
  }
  log_->Log(Logger::Info, "Post install tasks finished");
  return result;
}

bool ConnectApp::InstallUsbDriver() {
  return zarn::InstallUsbDriver(*log_, zarn::GetModuleFilePath());
}

bool ConnectApp::UninstallUsbDriver() { return zarn::UninstallUsbDriver(*log_); }

int ConnectApp::StartPreUninstall() {
  auto display = zarn::MakeVirtualDisplayDriverSetup();
  // The os field keeps its default here, unlike in StartPostInstall.
  zarn::InstallTaskContext context;
  context.executablePath = zarn::GetModuleFilePath();
  context.display = display.get();
  zarn::RunPreUninstallTasks(*log_, context);
  return 0;
}

int ConnectApp::StartUninstallLegacy() {
  zarn::RunUninstallLegacy(*log_);
  return 0;
}

int ConnectApp::StartAgentInDesktop() {
  zarn::StartAgentInDesktop(*log_, zarn::GetModuleFilePath());
  return 0;
}
