#include "zarn/protocol/rtc/session/systemwake/RtcSystemWake.h"

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

RtcSystemWake::RtcSystemWake(const LogComponentPtr& logger)
    : logger_(logger->CreateChild("rtc_wake")), connections_(nullptr, "rtc_wake") {}

RtcSystemWake::~RtcSystemWake() {
  connections_.DisconnectAll(false);
  systemWake_.reset();
}

void RtcSystemWake::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  systemWake_.reset();
  if (!control) return;

  ThreadRunner* runner = control->GetRunner();
  systemWake_ = SystemWake::Create(logger_, runner);
  systemWake_->SetKeepAwake(true);
  systemWake_->WakeDisplay();

  connections_.SetRunner(runner);
  // A slot posted before a later SetControl finds the new (or no) SystemWake: a call already
  // posted to a detached extension does nothing.
  connections_.Add(control->OnInput.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
      connections_,
      [this](const rtcproto::InputEvent&) {
        if (systemWake_) systemWake_->WakeDisplay();
      },
      kInputDebounce)));
}

}  // namespace zarn
