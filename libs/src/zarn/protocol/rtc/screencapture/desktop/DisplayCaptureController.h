#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/screencapture/desktop/DesktopScreenCaptureControl.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class RtcControl;

// Turns the viewer's display requests into actions in the desktop proxy: capture settings go to
// the capture control it owns (the encoding format only while the policy allows), display
// layout requests become display-capture-controller commands for the display subsystem. A
// set-display command goes out 50 ms after its request and is held while virtual displays are
// reconfigured; the last request is replayed once they settle. Used on the control's runner.
class DisplayCaptureController : public RtcControlExtension {
 public:
  static constexpr TimeVal kSetDisplayDelay{0, 50000};

  explicit DisplayCaptureController(const LogComponentPtr& parent);
  ~DisplayCaptureController() override;
  DisplayCaptureController(const DisplayCaptureController&) = delete;
  DisplayCaptureController& operator=(const DisplayCaptureController&) = delete;

  // Replaces every connection; with a control, replays its kept state at once. An empty control
  // leaves the controller inert: set-display sends still pending then send nothing.
  void SetControl(std::shared_ptr<RtcControl> control) override;
  void OnPeerSetDisplayMesg(const rtcproto::SetDisplayMesg& message);

  const std::shared_ptr<DesktopScreenCaptureControl>& GetCaptureControl() const {
    return captureControl_;
  }
  // Set by the creator before SetControl ("RtcAllowPeerToChangeVideoPixelFormat").
  bool allowPixelFormatChange = true;

 private:
  void ApplyControlState();
  void SendVirtualDisplayControl(const rtcproto::VirtualDisplayControlMesg& message);
  void OnSetDesktopCaptureDisplayMesg(const rtcproto::SetDesktopCaptureDisplayMesg& message);
  bool RequestVirtualDisplayUpdates(const rtcproto::SetDisplayMesg& message);
  void SendSetDisplayCommands(const rtcproto::SetDisplayMesg& message);
  void OnVirtualDisplaysReconfiguration(bool reconfiguring);

  bool virtualDisplaysReconfiguring_ = false;
  std::shared_ptr<RtcControl> control_;
  TrackedRunner delayedSender_;
  std::shared_ptr<DesktopScreenCaptureControl> captureControl_;
  LogComponentPtr log_;
  SignalConnections connections_;
};

}  // namespace zarn
