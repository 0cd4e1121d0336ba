// The main window keeps the screen-sharing link registered and follows configuration changes:
// proxy, the device id behind the link, rtcv2, the cloud environment and the update checks.
#include <cstdlib>

#include "MainWindow.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/app/UpdateChecker.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/net/HttpRequest.h"
#include "zarn/net/SharingUrl.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace {

// A failed registration is retried by the window at most this often.
constexpr int64_t kLinkRetrySeconds = 600;

}  // namespace

void MainWindow::RefreshSharingLink(bool force) {
  using Status = zarn::SharingUrl::Status;
  if (!force && isHidden()) return;
  if (server_->GetState() != zarn::IConnectServer::SignedOn) return;
  if (!config_->GetAllowScreenSharing()) return;
  const zarn::TimeVal now = zarn::TimeVal::Now();
  zarn::SharingUrl& link = *shareLink_;
  if (link.status.Get() == Status::Registered && link.Expiry() < now) link.status.Set(Status::Idle);
  if (link.status.Get() == Status::Failed &&
      now < link.LastAttempt() + zarn::TimeVal::FromSeconds(kLinkRetrySeconds))
    return;
  if (link.QuelmId().empty() || link.status.Get() == Status::Registered) return;
  link.SetLastAttempt(now);
  link.Reset();
  link.RegisterShortUrl();
}

void MainWindow::ApplyCloudEnvironment() {
  // With ZARN_ENV set, the environment chosen from it at start stays.
  if (std::getenv("ZARN_ENV")) return;
  const int environment = config_->GetCloudEnvironment();
  if (environment == cloudEnvironment_) return;
  cloudEnvironment_ = environment;
  zarn::CloudEnvironmentConfig::Instance().SetEnvironment(environment);
  shareLink_->Reset();
}

void MainWindow::OnConfigChanged() {
  zarn::HttpRequest::SetGlobalProxy(config_->GetProxySettings());
  const std::string deviceId = config_->GetServerAuthTokensEncoded().GetDeviceId();
  if (deviceId != shareLink_->QuelmId()) {
    shareLink_->SetQuelmId(deviceId);
    shareLink_->status.Set(zarn::SharingUrl::Status::Idle);
  }
  shareLink_->SetRtcV2(config_->GetRtcV2Enabled());
  ApplyCloudEnvironment();
  RefreshSharingLink(false);
  SyncPreConnectCode();
  UpdateUI();
  PlanUpdateChecks();
}

void MainWindow::PlanUpdateChecks() {
  // Planned once: turning silent installs on later does not stop it.
  if (config_->GetSilentUpdateInstall() || updateChecker_->scheduleStarted) return;
  updateChecker_->scheduleStarted = true;
  updateChecker_->CheckForUpdateWithUIInstaller();
  QTimer& timer = updateChecker_->timer();
  connect(&timer, &QTimer::timeout, updateChecker_.get(),
          &zarn::UpdateChecker::CheckForUpdateWithUIInstaller);
  timer.setSingleShot(false);
  timer.setTimerType(Qt::VeryCoarseTimer);
  // The agent checks at the period of the service's channel ("UpdateType").
  timer.start(static_cast<int>(
      zarn::UpdateChecker::TimerPeriodMs(zarn::UpdateChecker::CurrentChannel())));
}
