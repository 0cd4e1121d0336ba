#pragma once

// The USB server between the viewer's USB messages and the emulation driver: it checks offered
// devices against the device-type policy, forwards the viewer's messages to the driver, reads the
// driver's requests on a reader thread and queues everything for the viewer as encoded
// ServerToClientMessages. A registered event mirrors the queue, so a collector can sleep on it.

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "win32/Handles.h"
#include "zarn/usb/server/ControlChannel.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb::dll::server {

proto::UserToKernelMessage ToUserToKernelMessage(const proto::ClientToServerMessage& message);
proto::ServerToClientMessage ToServerToClientMessage(const proto::KernelToUserMessage& message);

class UsbServerInterface {
 public:
  UsbServerInterface() = default;
  ~UsbServerInterface();
  UsbServerInterface(const UsbServerInterface&) = delete;
  UsbServerInterface& operator=(const UsbServerInterface&) = delete;

  int Startup();
  int Stop();
  int HandleClientMessage(const std::string& bytes);
  std::string NextServerToClientMessage();
  void QueueServerToClientMessage(std::string bytes);
  void RegisterUsbHandle(HANDLE event);
  void SetAllowedDeviceTypes(bool hid, bool gamepad, bool fido);
  void OnKernelToUserMessage(const proto::KernelToUserMessage& message);
  void OnUserToKernelResponse(const proto::UserToKernelResponse& response);
  bool IsAddDevicePermitted(const proto::ClientToServerMessage& message);
  void UpdateUsbEvent();

 private:
  void ReaderLoop();
  // Answers an add the host will not carry out with a failed addDeviceResponse.
  void QueueAddRejected(const proto::ClientToServerMessage& message);

  ControlChannel channel_;
  std::deque<std::string> queue_;
  std::thread reader_;
  bool starting_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::recursive_mutex mutex_;
  HANDLE usbEvent_ = win32::INVALID_HANDLE_VALUE;
  HANDLE stopEvent_ = win32::INVALID_HANDLE_VALUE;
  bool hidAllowed_ = true;
  bool gamepadAllowed_ = true;
  bool fidoAllowed_ = true;
};

}  // namespace zarn::usb::dll::server
