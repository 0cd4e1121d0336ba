/*
 * Keeps a CoordinateMapper in step with the display configurations a control announces and passes
 * the mapping calls on to it. Attaching subscribes first and then feeds the configuration the
 * control already keeps through the same handler, so both ways in meet the same checks. A rejected
 * configuration is logged and goes no further.
 */
#include "zarn/protocol/rtc/input/RtcMapPartnerCordsWin.h"

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

// mapper_ is built from log_, so log_ must stay declared before it in the class.
RtcMapPartnerCordsWin::RtcMapPartnerCordsWin(const LogComponentPtr& logger)
    : log_(logger->CreateChild("rtc_cordmapper")), mapper_(log_) {}

std::unique_ptr<RtcMapPartnerCordsWin> RtcMapPartnerCordsWin::Create(
    const LogComponentPtr& logger, std::shared_ptr<RtcControl> control) {
  auto mapper = std::make_unique<RtcMapPartnerCordsWin>(logger);
  mapper->SetControl(std::move(control));
  return mapper;
}

void RtcMapPartnerCordsWin::SetControl(std::shared_ptr<RtcControl> control) {
  disconnect_all();
  // A null control ends here: no configuration is followed, and the last mapping still answers.
  if (!control) return;
  control->SignalDisplayConfigChanged.connect(this, &RtcMapPartnerCordsWin::OnDisplayConfig);
  const auto& kept = control->GetKeptState();
  if (kept.has_display_config() && kept.display_config().displays_size() > 0)
    OnDisplayConfig(control.get(), kept.display_config());
}

void RtcMapPartnerCordsWin::OnDisplayConfig(RtcControl* /*control*/,
                                            const rtcproto::DisplayConfigMesg& config) {
  if (!CoordinateMapper::FindPrimaryDisplay(config)) {
    log_->Log(Logger::Error, "Ignoring display config with no primary display");
    return;
  }
  if (!mapper_.SetDisplayConfig(config))
    log_->Log(Logger::Error, "Ignoring invalid display config");
}

DoublePoint RtcMapPartnerCordsWin::MapToLocal(const DoublePoint& partner) {
  return mapper_.MapToLocal(partner);
}

DoublePoint RtcMapPartnerCordsWin::MapToPartner(const DoublePoint& local) {
  return mapper_.MapToPartner(local);
}

}  // namespace zarn
