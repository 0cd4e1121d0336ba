#include "zarn/protocol/rtc/proxy/client/RtcUsbRedirServer.h"

namespace zarn {

RtcUsbRedirServer::RtcUsbRedirServer(const LogComponentPtr& parent)
    : log_(parent->CreateChild("rtc_usb")) {}

RtcUsbRedirServer::~RtcUsbRedirServer() = default;

void RtcUsbRedirServer::SetConfig(const connect::ConnectDeviceConfig_USBConfig& config) {
  log_->Log(Logger::Debug,
            "RtcUsbRedirServer::SetConfig - usbRedirectEnabled={}, hid={}, gamepad={}, fido={}",
            config.usb_redirect_enabled(), config.hid(), config.gamepad(), config.fido());
  config_ = config;
}

}  // namespace zarn
