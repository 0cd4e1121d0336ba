#pragma once

// The host's connection to the USB server: creates it through its entry points, registers the
// event the server keeps set while it has messages, runs a message thread that hands each
// outgoing message to a callback, forwards the viewer's messages and shuts everything down.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "win32/Types.h"

namespace zarn::usb::dll::server {

class UsbServerInterface;

class UsbServerDllConnection {
 public:
  using Callback = std::function<void(const std::string&)>;

  UsbServerDllConnection() = default;
  ~UsbServerDllConnection();
  UsbServerDllConnection(const UsbServerDllConnection&) = delete;
  UsbServerDllConnection& operator=(const UsbServerDllConnection&) = delete;

  void SetCallback(Callback callback);
  bool Startup();
  void Shutdown();
  void SetAllowedDeviceTypes(bool hid, bool gamepad, bool fido);
  int HandleClientToServerMessage(const uint8_t* data, size_t size);
  std::string GetNextServerToClientMessage();
  bool HasServer();

 private:
  void RegisterUsbEventHandle();
  void ReleaseUsbEventHandle();
  void MessageLoop();

  Callback callback_;
  UsbServerInterface* context_ = nullptr;
  win32::HANDLE usbEvent_ = nullptr;
  win32::HANDLE closeEvent_ = nullptr;
  // Guards started, the callback and the server pointer: the viewer's messages are forwarded
  // under it, so Shutdown cannot free the server under a forwarding call.
  std::recursive_mutex mutex_;
  std::thread messageThread_;
  bool started_ = false;
};

}  // namespace zarn::usb::dll::server
