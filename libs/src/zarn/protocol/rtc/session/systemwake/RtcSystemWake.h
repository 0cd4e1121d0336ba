#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/platform/win/core/SystemWake.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// While attached to a connection's control, keeps the host from sleeping (renewed every 15 s)
// and turns the display's idle timer back once per burst of the viewer's input, 3 s after the
// burst's first event and at most once every 3 s while it lasts: nobody touches the host's own
// keyboard and mouse while a viewer works on it. Used on the control's runner.
class RtcSystemWake : public RtcControlExtension {
 public:
  static constexpr TimeVal kInputDebounce = TimeVal(3, 0);

  explicit RtcSystemWake(const LogComponentPtr& logger);
  ~RtcSystemWake() override;
  RtcSystemWake(const RtcSystemWake&) = delete;
  RtcSystemWake& operator=(const RtcSystemWake&) = delete;

  // Drops the previous control's request and input slot; with a control, keeps the host awake
  // on its runner, wakes the display once and follows the control's input.
  void SetControl(std::shared_ptr<RtcControl> control) override;

 private:
  LogComponentPtr logger_;
  std::unique_ptr<SystemWake> systemWake_;
  SignalConnections connections_;
};

}  // namespace zarn
