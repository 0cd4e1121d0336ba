#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/session_info.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"
#include "zarn/usb/server/UsbServerDllConnection.h"

namespace zarn {

// What the viewer's messages may hold while they wait for the USB server's worker; beyond either
// bound further messages are dropped until the worker catches up.
inline constexpr size_t kMaxWaitingUsbMessages = 1024;
inline constexpr size_t kMaxWaitingUsbBytes = 4 * 1024 * 1024;

// The session's USB redirection in the RTC session proxy: carries the viewer's USB messages to
// the host's USB server (on a worker thread of its own, so the synchronous driver calls never
// block the control's thread) and the server's messages back to the viewer through the control.
// At attach time it tells the viewer whether redirection works. Only a viewer with the input
// right may use it: a plugged-in keyboard types like any other.
class RtcUsbRedirServer : public RtcControlExtension {
 public:
  explicit RtcUsbRedirServer(const LogComponentPtr& parent);
  ~RtcUsbRedirServer() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  void SetConfig(const connect::ConnectDeviceConfig_USBConfig& config);
  void SessionClosing();

  const connect::ConnectDeviceConfig_USBConfig& config() const { return config_; }
  const std::shared_ptr<RtcControl>& control() const { return control_; }

 protected:
  void OnUsbMesg(const rtcproto::UsbRedirector& payload);
  ThreadRunner* worker() const { return worker_.get(); }

 private:
  void SendMsgToServer(const std::string& bytes);

  LogComponentPtr log_;
  SignalConnections connections_;
  connect::ConnectDeviceConfig_USBConfig config_;
  std::shared_ptr<RtcControl> control_;
  // Posted to from the connection's message thread while SetControl may rebind it.
  std::mutex runnerMutex_;
  TrackedRunner controlRunner_;
  bool driverAvailable_ = true;
  usb::dll::server::UsbServerDllConnection connection_;
  std::unique_ptr<ThreadRunnerStdThread> worker_;
  // Messages posted to the worker and not yet taken, and their bytes.
  std::atomic<size_t> waitingMessages_{0};
  std::atomic<size_t> waitingBytes_{0};
  // Whether messages are being dropped (one line per run of drops); control thread only.
  bool dropping_ = false;
  // Set when the session closes: messages still waiting for the worker are not carried out.
  std::atomic<bool> closing_{false};
};

}  // namespace zarn
