#pragma once

// The flat entry points of the USB server: plain functions over plain pointers, byte arrays,
// handles and integers, so that the server could sit behind a module boundary. Each returns 0
// on success and -1 for a null server (UsbServerCreate: when the server cannot start).

#include <cstddef>
#include <cstdint>

#include "win32/Types.h"

namespace zarn::usb::dll::server {

class UsbServerInterface;

// A message leaving the server; freed with UsbServerFreeMessage.
struct UsbServerMessage {
  uint64_t size;
  uint64_t capacity;
  uint8_t* data;
  bool owned;
};

int UsbServerCreate(UsbServerInterface** server);
int UsbServerStop(UsbServerInterface* server);
// Frees a server; a running one is stopped first. A null server is accepted.
int UsbServerDestroy(UsbServerInterface* server);
int UsbServerHandleClientToServerMessage(UsbServerInterface* server, const uint8_t* data,
                                         size_t size);
int UsbServerGetNextServerToClientMessage(UsbServerInterface* server, UsbServerMessage** message);
int UsbServerRegisterUsbEventHandle(UsbServerInterface* server, win32::HANDLE event);
int UsbServerSetAllowedDeviceTypes(UsbServerInterface* server, bool hid, bool gamepad, bool fido);
int UsbServerFreeMessage(UsbServerMessage* message);

}  // namespace zarn::usb::dll::server
