#include "zarn/protocol/rtc/session/SasInputInjector.h"

#include "win32/Windows.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

Logger::LogComponent& SasLog() {
  static const std::shared_ptr<Logger::LogComponent> log =
      Logger::Instance()->CreateComponent("sas", {});
  return *log;
}

}  // namespace

SasInputInjector::SasInputInjector(Sender sender)
    : sender_(sender ? std::move(sender) : Sender(&SendSecureAttentionSequence)),
      connections_(nullptr, "sas") {}

SasInputInjector::~SasInputInjector() { connections_.DisconnectAll(false); }

void SasInputInjector::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnInput.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::InputEvent& event) { OnInputEvent(event); })));
}

void SasInputInjector::OnInputEvent(const rtcproto::InputEvent& event) {
  if (!event.has_key()) return;
  const bool pressed = event.key().pressed();
  switch (event.key().usb_usage()) {
    case kUsageDelete:
      deleteDown_ = pressed;
      break;
    case kUsageLeftControl:
      ctrlDown_ = pressed;
      break;
    case kUsageLeftAlt:
      altDown_ = pressed;
      break;
    default:
      break;
  }
  if (altDown_ && ctrlDown_ && deleteDown_) sender_();
}

void SendSecureAttentionSequence() {
  const win32::HMODULE library = win32::LoadLibraryW(u"sas.dll");
  if (!library) {
    SasLog().Log(Logger::Error, "Could not load sas.dll");
    return;
  }
  using SendSasFunction = void (*)(win32::BOOL);
  auto* send = reinterpret_cast<SendSasFunction>(win32::GetProcAddress(library, "SendSAS"));
  if (send) {
    send(0);  // the caller is a service, not a user application
  } else {
    SasLog().Log(Logger::Error, "Could not load sasfunc");
  }
  win32::FreeLibrary(library);
}

}  // namespace zarn
