#pragma once

#include <functional>
#include <memory>

#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/desktop.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Windows ignores Ctrl+Alt+Del that arrives as injected keys; only the secure attention
// sequence opens the secure screen. This extension watches the viewer's key events (which the
// hub passes on only with the input right) and raises the sequence while left Ctrl, left Alt
// and Delete are all down: on the event that completes the chord and on every further key event
// while it is held. The keys themselves still reach the desktop's own input injector.
class SasInputInjector : public RtcControlExtension {
 public:
  static constexpr uint32_t kUsageDelete = 0x7004C;
  static constexpr uint32_t kUsageLeftControl = 0x700E0;
  static constexpr uint32_t kUsageLeftAlt = 0x700E2;

  using Sender = std::function<void()>;

  // `sender` raises the sequence; RaiseSecureAttentionSequence by default.
  explicit SasInputInjector(Sender sender = nullptr);
  ~SasInputInjector() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  void OnInputEvent(const rtcproto::InputEvent& event);

 private:
  std::shared_ptr<RtcControl> control_;
  bool altDown_ = false;
  bool ctrlDown_ = false;
  bool deleteDown_ = false;
  Sender sender_;
  SignalConnections connections_;
};

// Raises the secure attention sequence the way the running Windows allows: through sas.dll
// from Windows Vista on, through the Winlogon hot key before it.
void RaiseSecureAttentionSequence();
// Raises the sequence through the system's sas.dll, allowing services to do so
// ("SoftwareSASGeneration" 1) for the moment of the call only.
void SendSecureAttentionSequence();
// Before Windows Vista: broadcasts the Ctrl+Alt+Del hot key on the Winlogon desktop.
void SendSasThroughWinlogonHotkey();

}  // namespace zarn
