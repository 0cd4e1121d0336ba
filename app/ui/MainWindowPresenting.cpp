// The main window's part in presenting this screen to remote partners: the multi-partner server
// and its windows, set up once, and the elevated injector and event pump, which run only while
// partners take part.
#include <QCoreApplication>
#include <QEventLoop>

#include "InteractiveAuthUI.h"
#include "MainWindow.h"
#include "MultiPartnerPresenterUI.h"
#include "PointerOverlayQt.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/MultiPartnerMessages.h"
#include "zarn/protocol/rtc/input/MousePointerCapturer.h"
#include "zarn/protocol/rtc/input/RtcMapPartnerCordsWin.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerServer.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace {

constexpr int kEventPumpIntervalMs = 33;
constexpr uint32_t kAllRights = 0xffffffffu;

// The priority is raised at the first presentation and stays raised for the process's life.
bool priorityRaised = false;

// The injector carries the partners' input; no picture, sound or clipboard is asked of it.
zarn::RtcDesktopProxy_Server::DesktopProxyClientOptions InjectorOptions() {
  zarn::RtcDesktopProxy_Server::DesktopProxyClientOptions options;
  options.input = true;
  options.maxAudioChannels = 8;
  return options;
}

}  // namespace

void MainWindow::SetUpPresenting() {
  eventPumpTimer_.setInterval(kEventPumpIntervalMs);
  connect(&eventPumpTimer_, &QTimer::timeout, this,
          [] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
  router_ = std::make_unique<zarn::RtcControlRouter>(log_, zarn::ThreadRunnerQt::Current(),
                                                     std::string(zarn::kRouterRcsc));
  zarn::FollowServiceClient(*router_, *server_, connections_);
}

void MainWindow::TearDownPresenting() {
  eventPumpTimer_.stop();
  windowsInjector_.reset();
  presenterWindow_.reset();
  multiPartnerServer_.reset();
  presenterControl_.reset();
  pointerOverlay_.reset();
  router_.reset();
}

void MainWindow::InitializeMultiPartnerServer() {
  if (multiPartnerServer_) return;
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  pointerOverlay_ = std::make_unique<PointerOverlayQt>(runner);
  multiPartnerServer_ = std::make_unique<zarn::MultiPartnerServer>(
      log_, runner, router_.get(), pointerOverlay_.get(), zarn::CreateMousePointerCapturer(log_));

  // The presenter's own hub may do everything: it is the local user's.
  presenterControl_ = std::make_shared<zarn::RtcControl>(log_, std::string(zarn::kHubMpic));
  presenterControl_->GetAccessMask().Set(kAllRights, true);
  presenterControl_->SetRunner(runner);

  zarn::MultiPartnerControl& control = multiPartnerServer_->GetControl();
  control.localControl = presenterControl_;
  control.localMapper = zarn::RtcMapPartnerCordsWin::Create(log_, presenterControl_);
  control.GetLocalMouse().SetControl(presenterControl_);

  const auto& session = control.GetSessionInfo();
  presenterWindow_ = std::make_unique<MultiPartnerPresenterUI>(log_, session, nullptr, runner);
  using zarn::SignalConnections;
  // The bar goes when the last partner left, or when the presenter pressed its stop: only the
  // first is news to the presenter.
  connections_.Add(presenterWindow_->visibilityChanged.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this](bool visible) {
        if (!visible && presenterWindow_ && !presenterWindow_->stopRequested)
          authPrompt_->ShowSharingEnded();
      })));
  OnPartnersChanged(session->partners.Get());
  connections_.Add(session->partners.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](const zarn::MultiPartnerControl::PartnerMap& partners) {
        OnPartnersChanged(partners);
      })));
}

void MainWindow::OnPartnersChanged(const zarn::MultiPartnerControl::PartnerMap& partners) {
  const bool othersTakePart = partners.size() > 1;
  if (!othersTakePart) {
    StopWindowsInjector();
  } else {
    StartWindowsInjector();
    if (!priorityRaised) {
      priorityRaised = true;
      zarn::RaiseProcessPriority();
    }
  }
  if (othersTakePart)
    eventPumpTimer_.start();
  else
    eventPumpTimer_.stop();
  UpdateUI();
}

void MainWindow::StartWindowsInjector() {
  if (windowsInjector_) return;
  windowsInjector_ = std::make_unique<zarn::RtcDesktopProxy_Server>(
      log_, zarn::ThreadRunnerQt::Current(), InjectorOptions(), config_);
  windowsInjector_->SetControl(presenterControl_);
  // The service starts the desktop proxy elevated in this session, and only while partners take
  // part; it is asked once per injector.
  server_->LaunchElevatedDesktopProxyClient(windowsInjector_->EndpointName());
}

void MainWindow::StopWindowsInjector() {
  if (!windowsInjector_) return;
  if (Presenting()) return;
  log_->Log(zarn::Logger::Debug, "Shutting down windows injector");
  windowsInjector_.reset();
}

bool MainWindow::Presenting() const {
  return multiPartnerServer_ &&
         multiPartnerServer_->GetControl().GetSessionInfo()->partners.Get().size() > 1;
}

bool MainWindow::PartnerHoldsFocus() const {
  return multiPartnerServer_ &&
         multiPartnerServer_->GetControl().GetSessionInfo()->focusHolderId.Get() !=
             zarn::kPresenterPartnerId;
}

void MainWindow::OnViewOnly() {
  if (!multiPartnerServer_) return;
  // Through the control, which also takes the pointer from its holder and lets go of the
  // holder's buttons; setting the flag alone would leave a dragging partner in charge.
  multiPartnerServer_->GetControl().SetAllowControl(false);
}
