#pragma once

#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/pointer.pb.h"
#include "zarn/protocol/rtc/input/AsyncSystemMouseCapturer.h"
#include "zarn/protocol/rtc/input/RtcMapPartnerCordsWin.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Tells the viewer what the host's pointer looks like and where it is, as the viewer asks with
// PointerUpdatesRequest: the picture's id and the visibility whenever they change, the picture
// itself only for an id the viewer asks for, and the position in the viewer's coordinates
// whenever it changes. Used on the control's runner.
class RtcPointerUpdates : public RtcControlExtension {
 public:
  static constexpr TimeVal kInputDebounce = TimeVal(0, 50000);

  // Logs on a child "rtc_pointer" of `log`. `captureRunner`, for tests, runs the poller's
  // captures instead of a thread of its own (not owned; it outlives this object).
  explicit RtcPointerUpdates(const LogComponentPtr& log, ThreadRunner* captureRunner = nullptr);
  ~RtcPointerUpdates() override;
  RtcPointerUpdates(const RtcPointerUpdates&) = delete;
  RtcPointerUpdates& operator=(const RtcPointerUpdates&) = delete;

  // Drops the previous control's connections and mapper and stops both pollers (the viewer's
  // choices stay as they were); with a control, makes the poller on the first attachment and
  // follows the control's requests, kept state and input.
  void SetControl(std::shared_ptr<RtcControl> control) override;

  void OnPointerUpdatesRequest(const rtcproto::PointerUpdatesRequest& request);
  void OnCaptureInfo(const AsyncSystemMouseCapturer::AsyncSystemMouseCaptureInfo& info);

  // The viewer's input while shape updates are on: one extra capture 50 ms after the first
  // event of a burst.
  signals::signal<void()> InputActivity;

 private:
  void Send(const rtcproto::PointerUpdateMesg& update);

  LogComponentPtr log_;
  ThreadRunner* captureRunner_ = nullptr;
  std::unique_ptr<AsyncSystemMouseCapturer> poller_;
  std::unique_ptr<RtcMapPartnerCordsWin> mapper_;
  std::shared_ptr<RtcControl> control_;
  bool shapeUpdates_ = false;
  bool positionUpdates_ = false;
  std::string requestedId_;
  std::string lastSentId_;
  double lastSentX_ = 0.0;
  double lastSentY_ = 0.0;
  bool lastSentVisible_ = true;
  bool visibilityKnown_ = false;
  SignalConnections connections_{nullptr, "rtc_pointer"};
};

}  // namespace zarn
