// The main window's part in screen-sharing requests: what the service asks goes to the prompt
// (or is accepted for viewing while the person has said so), and every decision goes back to
// the service with the rights it grants.

#include <unistd.h>

#include "InteractiveAuthUI.h"
#include "MainWindow.h"

#include "SettingsWindow.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/platform/win/LocalUser.h"

namespace {

// The person running this agent, as the service is told who answered.
zarn::ClientIdentity AgentUser() {
  zarn::ClientIdentity user;
  user.uid = ::getuid();
  user.pid = ::getpid();
  user.user = LocalUser::CurrentUser().GetAccountName();
  return user;
}

}  // namespace

bool WithinScreenSharingAutoAccept(zarn::TimeVal until) {
  return !until.IsZero() && zarn::TimeVal::Now() < until;
}

void MainWindow::ConnectInteractiveAuth() {
  using zarn::SignalConnections;
  authPrompt_ = std::make_unique<InteractiveAuthUIQt>(log_);
  connections_.Add(
      server_->InteractiveAuthRequested.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](zarn::IConnectServer* server,
                               const zarn::IConnectServer::InteractiveAuthRequest& request) {
            OnInteractiveAuthRequest(server, request);
          })));
  connections_.Add(server_->InteractiveAuthRequestCancelled.connect(
      SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](zarn::IConnectServer* server, const std::string& requestId) {
            OnInteractiveAuthRequestCancelled(server, requestId);
          })));
  connections_.Add(authPrompt_->SignalResult.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](InteractiveAuthUI* prompt, const std::string& requestId,
                           InteractiveAuthUI::Result result, uint32_t accessMask) {
        OnInteractiveAuthResult(prompt, requestId, result, accessMask);
      })));
  connections_.Add(
      authPrompt_->SignalViewOnly.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](InteractiveAuthUI*) { OnViewOnly(); })));
}

void MainWindow::OnInteractiveAuthRequest(
    zarn::IConnectServer*, const zarn::IConnectServer::InteractiveAuthRequest& request) {
  log_->Log(zarn::Logger::Info, "Received interactive auth request for: {}", request.requestId);
  // Automatic acceptance is switched on in the settings dialog, and lasts only as long as it.
  if (!settingsWindow_ ||
      !WithinScreenSharingAutoAccept(settingsWindow_->acceptScreenSharingUntil)) {
    authPrompt_->ShowRequest(request);
    return;
  }
  log_->Log(zarn::Logger::Info, "Accepting interactive auth request");
  // Accepted without asking, so only for viewing: control is given by a person's click alone.
  const auto accept = zarn::rtcproto::ErrorMesg_InteractiveAuthResult_Accept;
  OnInteractiveAuthResult(authPrompt_.get(), request.requestId, accept,
                          InteractiveAuthAccessMask(accept, true));
}

void MainWindow::OnInteractiveAuthRequestCancelled(zarn::IConnectServer*,
                                                   const std::string& requestId) {
  log_->Log(zarn::Logger::Info, "Interactive auth request cancelled for: {}", requestId);
  authPrompt_->CancelRequest(requestId);
}

void MainWindow::OnInteractiveAuthResult(InteractiveAuthUI*, const std::string& requestId,
                                         int result, uint32_t accessMask) {
  server_->InteractiveAuthComplete(requestId, AgentUser(), result, accessMask);
}
