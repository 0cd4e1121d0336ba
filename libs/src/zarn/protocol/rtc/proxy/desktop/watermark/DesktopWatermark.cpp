#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"

#include <utility>

namespace zarn {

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
