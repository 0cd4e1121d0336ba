#pragma once

// The USB server between the viewer's USB messages and the emulation driver: it checks offered
// devices against the device-type policy, forwards the viewer's messages to the driver, reads the
// driver's requests on a reader thread and queues everything for the viewer as encoded
// ServerToClientMessages. A registered event mirrors the queue, so a collector can sleep on it.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "win32/Handles.h"
#include "zarn/usb/server/ControlChannel.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb::dll::server {

proto::UserToKernelMessage ToUserToKernelMessage(const proto::ClientToServerMessage& message);
proto::ServerToClientMessage ToServerToClientMessage(const proto::KernelToUserMessage& message);

// The devices one connection may have plugged in at once: a viewer must not take every port of
// the host's emulated controller from the other sessions.
inline constexpr size_t kMaxDevicesPerConnection = 4;
// A failed read of the driver's queue is retried after a pause that starts here and doubles up
// to the longest; after this many failures in a row the server stops reading and tells the
// viewer USB redirection is unavailable.
inline constexpr uint32_t kFirstReadRetryMs = 10;
inline constexpr uint32_t kLongestReadRetryMs = 1000;
inline constexpr int kReadFailuresBeforeGivingUp = 10;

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

  // How the reader pauses before retrying a failed read: waits up to `milliseconds` and returns
  // true when the server is stopping. By default it waits on the stop event; a test replaces it
  // (before Startup) to run the pauses on its own clock.
  using RetryWait = std::function<bool(uint32_t milliseconds)>;
  void SetRetryWait(RetryWait wait) { retryWait_ = std::move(wait); }

 private:
  void ReaderLoop();
  bool WaitBeforeRetry(uint32_t milliseconds);
  // The driver's queue cannot be read: stop using the driver and tell the viewer.
  void GiveUpReading();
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
  // Ids of the devices the driver reported plugged in for this connection; under mutex_.
  std::set<int32_t> plugged_;
  // Orders sends to the driver with closing its handle; readingFailed_ is written under it.
  std::mutex sendMutex_;
  bool readingFailed_ = false;
  RetryWait retryWait_;
};

}  // namespace zarn::usb::dll::server
