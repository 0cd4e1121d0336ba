/*
 * Bridges viewer and host USB traffic as opaque bytes. Viewer messages arrive on the control's
 * thread in OnUsbMesg, which checks the input right and the backlog, then pass through worker_
 * into connection_; the server's messages come back through the callback and are posted to the
 * control's runner. SetControl builds this path and sends the opening message, so nothing is
 * carried before it. Teardown keeps one order: closing_ is set, the worker ends, then the
 * connection shuts down.
 */
#include "zarn/protocol/rtc/proxy/client/RtcUsbRedirServer.h"

#include "zarn/protocol/messages/DesktopMessages.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn {

using Slot = SignalConnections;

RtcUsbRedirServer::RtcUsbRedirServer(const LogComponentPtr& parent)
    : log_(parent->CreateChild("usb_server_redirector")), connections_(nullptr, "unknown") {
  log_->Log(Logger::Debug, "RtcUsbRedirServer::RtcUsbRedirServer - constructing");
  connection_.SetCallback([this](const std::string& bytes) { SendMsgToServer(bytes); });
  if (connection_.Startup()) {
    log_->Log(Logger::Debug,
              "RtcUsbRedirServer::RtcUsbRedirServer - Windows server connection started");
  } else {
    // Not fatal: SetControl reads the flag later to pick the opening message.
    driverAvailable_ = false;
    log_->Log(Logger::Error,
              "Failed to start USB server connection: ZarnUsbUde driver not reachable; USB "
              "redirection unavailable for this session");
  }
}

RtcUsbRedirServer::~RtcUsbRedirServer() {
  closing_ = true;
  log_->Log(Logger::Debug, "RtcUsbRedirServer::~RtcUsbRedirServer - shutting down");
  // The worker goes first: none of its tasks may reach the server once it is stopped.
  worker_.reset();
  connection_.Shutdown();
  connections_.DisconnectAll(false);
  // SendMsgToServer posts under this mutex too, and its tasks capture this, so they are cancelled
  // before the members go.
  std::lock_guard lock(runnerMutex_);
  controlRunner_.Cancel();
}

void RtcUsbRedirServer::SetConfig(const connect::ConnectDeviceConfig_USBConfig& config) {
  config_ = config;
  log_->Log(Logger::Debug,
            "RtcUsbRedirServer::SetConfig - usbRedirectEnabled={}, hid={}, gamepad={}, fido={}",
            config.usb_redirect_enabled(), config.hid(), config.gamepad(), config.fido());
  connection_.SetAllowedDeviceTypes(config.hid(), config.gamepad(), config.fido());
}

void RtcUsbRedirServer::SetControl(std::shared_ptr<RtcControl> control) {
  log_->Log(Logger::Debug, "RtcUsbRedirServer::SetControl - controlSet={}, oldControlSet={}",
            control != nullptr, control_ != nullptr);
  control_ = std::move(control);
  ThreadRunner* runner = control_ ? control_->GetRunner() : nullptr;
  // Attaching the same control twice would otherwise leave two handlers, and each viewer message
  // would be handled twice.
  connections_.DisconnectAll(false);
  connections_.SetRunner(runner);
  {
    std::lock_guard lock(runnerMutex_);
    controlRunner_.Reset(runner);
  }
  if (!control_) return;

  log_->Log(Logger::Debug, "RtcUsbRedirServer::SetControl - connecting USB redirector signals");
  connections_.Add(control_->OnUsbRedirector.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::UsbRedirector& payload) { OnUsbMesg(payload); })));
  connections_.Add(control_->OnSessionClosing.connect(
      Slot::SameThreadWithLifetimeCheck(connections_, [this] { SessionClosing(); })));

  worker_.reset();  // what it still held is discarded with it
  // Discarded tasks never give back their share, so the counts are zeroed here, and only once the
  // worker is gone: a late subtraction from 0 would wrap and block later messages.
  waitingMessages_ = 0;
  waitingBytes_ = 0;
  worker_ = ThreadRunnerStdThread::Create("RtcUsbRedirServerWorker", ThreadPriority::Normal);
  log_->Log(Logger::Debug, "RtcUsbRedirServer::SetControl - Windows worker thread created");

  usb::proto::ServerToClientMessage opening;
  // Checked before the driver, so a viewer without the right is told "unspecified" even when the
  // driver is missing too.
  if (!control_->GetAccessMask().Has(kAccessInput)) {
    opening.mutable_usbunavailablemessage()->set_reason(usb::proto::unspecified);
    log_->Log(Logger::Info,
              "RtcUsbRedirServer::SetControl - sending USB unavailable message, "
              "reason=no_input_access");
  } else if (driverAvailable_) {
    opening.mutable_serverreadymessage()->set_status(0);
    log_->Log(Logger::Debug, "RtcUsbRedirServer::SetControl - sending initial ready message");
  } else {
    opening.mutable_usbunavailablemessage()->set_reason(usb::proto::driver_not_available);
    log_->Log(Logger::Info,
              "RtcUsbRedirServer::SetControl - sending USB unavailable message, "
              "reason=driver_not_available");
  }
  SendMsgToServer(opening.SerializeAsString());
}

void RtcUsbRedirServer::SendMsgToServer(const std::string& bytes) {
  rtcproto::ControlPeer message;
  message.mutable_usb_redirector()->set_data(bytes);
  std::lock_guard lock(runnerMutex_);
  if (!controlRunner_.runner()) return;
  controlRunner_.RunAsync([this, message = std::move(message)] {
    // Runs on the control's runner, where control_ may have become null since the post.
    if (control_) control_->SendPeerMessage(message, true);
  });
}

void RtcUsbRedirServer::OnUsbMesg(const rtcproto::UsbRedirector& payload) {
  if (!worker_) return;
  // A viewer that may not send input may not plug in devices that send it.
  if (!control_ || !control_->GetAccessMask().Has(kAccessInput)) {
    log_->Log(Logger::Error,
              "Dropping usb redirection because client does not have control access");
    return;
  }
  // A viewer can send faster than the driver takes messages: what waits is bounded.
  const size_t size = payload.data().size();
  // Only this thread adds and the worker only subtracts, so the bounds hold between check and add.
  // With 2 MiB messages, two fit exactly and a third is dropped.
  if (waitingMessages_.load() >= kMaxWaitingUsbMessages ||
      waitingBytes_.load() + size > kMaxWaitingUsbBytes) {
    if (!dropping_)
      log_->Log(Logger::Warn,
                "Dropping USB redirection messages: {} messages already wait for the USB server",
                waitingMessages_.load());
    dropping_ = true;
    return;
  }
  dropping_ = false;
  // Counted before posting, or the worker could subtract first and wrap the count below zero.
  waitingMessages_ += 1;
  waitingBytes_ += size;
  worker_->RunAsync([this, bytes = payload.data()] {
    // Given back before the early return, so skipped messages free their room too; the one being
    // handled no longer counts.
    waitingMessages_ -= 1;
    waitingBytes_ -= bytes.size();
    if (closing_.load() || !connection_.HasServer()) return;
    connection_.HandleClientToServerMessage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size());
  });
}

// Leaves worker_ null, which makes OnUsbMesg return without logging from then on.
void RtcUsbRedirServer::SessionClosing() {
  // Messages still waiting are dropped: closing must not wait for a backlog to reach the driver.
  closing_ = true;
  log_->Log(Logger::Debug, "RtcUsbRedirServer::SessionClosing - shutting down USB server");
  // The worker ends first, so that no task of it is inside the server when it goes.
  if (worker_) {
    worker_->Quit();
    worker_.reset();
  }
  connection_.Shutdown();
}

}  // namespace zarn
