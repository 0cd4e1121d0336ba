#pragma once

#include <memory>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/input/CoordinateMapper.h"
#include "zarn/protocol/rtc/input/PartnerCoordinateMapperInterface.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class RtcControl;

// The partner coordinate mapper of a session: keeps a CoordinateMapper on the display
// configuration that the capture side publishes through the session's control. A configuration
// without a primary display is ignored and the previous mapping stays. The control itself is
// not kept; the configuration signal and the mapping calls come on the control's thread.
class RtcMapPartnerCordsWin : public PartnerCoordinateMapperInterface,
                              public RtcControlExtension,
                              public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Logs on a child "rtc_cordmapper" of `logger`.
  explicit RtcMapPartnerCordsWin(const LogComponentPtr& logger);
  // One attached to `control`; the caller owns it.
  static std::unique_ptr<RtcMapPartnerCordsWin> Create(const LogComponentPtr& logger,
                                                       std::shared_ptr<RtcControl> control);

  // Drops the connections to any previous control; with a control, follows its display
  // configuration and applies the one it already keeps (with at least one display) at once.
  void SetControl(std::shared_ptr<RtcControl> control) override;
  void OnDisplayConfig(RtcControl* control, const rtcproto::DisplayConfigMesg& config);

  DoublePoint MapToLocal(const DoublePoint& partner) override;
  DoublePoint MapToPartner(const DoublePoint& local) override;

 private:
  LogComponentPtr log_;
  CoordinateMapper mapper_;
};

}  // namespace zarn
