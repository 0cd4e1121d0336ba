#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// The session's USB redirection server in the RTC session proxy: holds the redirection
// configuration and the device classes that may be redirected. No USB device is redirected by
// this host; the server only records what the service allows. Used on the session's thread.
class RtcUsbRedirServer : public RtcControlExtension {
 public:
  explicit RtcUsbRedirServer(const LogComponentPtr& parent);
  ~RtcUsbRedirServer() override;

  void SetControl(std::shared_ptr<RtcControl> control) override { control_ = std::move(control); }
  void SetConfig(const connect::ConnectDeviceConfig_USBConfig& config);

  const connect::ConnectDeviceConfig_USBConfig& config() const { return config_; }
  const std::shared_ptr<RtcControl>& control() const { return control_; }

 private:
  LogComponentPtr log_;
  std::shared_ptr<RtcControl> control_;
  connect::ConnectDeviceConfig_USBConfig config_;
};

}  // namespace zarn
