#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"

#include "zarn/protocol/rtc/input/RtcPhysicalScreenControl.h"

#include <utility>

namespace zarn {
namespace {

// Privacy mode behind the client's seam; the lock is shared by every desktop proxy of the
// Windows session.
class RolePhysicalScreenControl : public desktopproxy::PhysicalScreenControl {
 public:
  explicit RolePhysicalScreenControl(const LogComponentPtr& log)
      : control_(log, "physicalscreencontrol") {}
  void SetControl(std::shared_ptr<RtcControl> control) override {
    control_.SetControl(std::move(control));
  }
  void EnforcePrivacyMode() override { control_.EnforcePrivacyMode(); }
  void RestoreForSessionEnd(TimeVal lockConfirm) override { control_.OnSessionEnd(lockConfirm); }

 private:
  RtcPhysicalScreenControl control_;
};

}  // namespace

std::unique_ptr<desktopproxy::PhysicalScreenControl> RoleDesktopParts::CreatePhysicalScreenControl(
    const LogComponentPtr& log) {
  return std::make_unique<RolePhysicalScreenControl>(log);
}

void DesktopWatermark::SetControl(std::shared_ptr<RtcControl> control) {
  watermark_.SetControl(std::move(control));
}

void DesktopWatermark::SetPlaceholders(const std::string& computerName,
                                       const std::string& deviceId) {
  watermark_.SetProductHostName(computerName);
  watermark_.UpdatePlaceholders();
  watermark_.SetComputerId(deviceId);
  watermark_.UpdatePlaceholders();
}

void DesktopWatermark::ApplyConfig(const connect::ConnectDeviceConfig_WatermarkConfig& config) {
  watermark_.SetPolicy(config);
  watermark_.UpdateWatermark();
}

}  // namespace zarn
