/*
 * Wraps UsbServerInterface in functions that pass raw pointers, byte arrays and integer results. A
 * caller creates a server, registers an event, feeds it encoded client messages and collects the
 * encoded answers, then stops and destroys it. Both the server and each collected message are heap
 * objects the caller holds until it passes them to the matching destroy or free function.
 */
#include "zarn/usb/server/UsbServerEntryPoints.h"

#include <cstring>
#include <memory>
#include <string>

#include "zarn/usb/server/UsbServerInterface.h"

namespace zarn::usb::dll::server {

int UsbServerCreate(UsbServerInterface** server) {
  auto created = std::make_unique<UsbServerInterface>();
  // When startup fails, the unique_ptr destroys the half-started server and `*server` is left
  // unwritten.
  if (created->Startup() < 0) return -1;
  *server = created.release();
  return 0;
}

int UsbServerStop(UsbServerInterface* server) {
  if (!server) return -1;
  server->Stop();
  return 0;
}

int UsbServerDestroy(UsbServerInterface* server) {
  delete server;
  return 0;
}

int UsbServerHandleClientToServerMessage(UsbServerInterface* server, const uint8_t* data,
                                         size_t size) {
  if (!server) return -1;
  // The handler's result is dropped: 0 says the bytes were handed over, not that the server
  // accepted them.
  server->HandleClientMessage(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

int UsbServerGetNextServerToClientMessage(UsbServerInterface* server, UsbServerMessage** message) {
  if (!server) return -1;
  const std::string next = server->NextServerToClientMessage();
  // An empty queue is a success with a null message, so callers must test the pointer as well as
  // the result.
  if (next.empty()) {
    *message = nullptr;
    return 0;
  }
  auto* record = new UsbServerMessage{next.size(), next.size(), new uint8_t[next.size()], true};
  std::memcpy(record->data, next.data(), next.size());
  *message = record;
  return 0;
}

int UsbServerRegisterUsbEventHandle(UsbServerInterface* server, win32::HANDLE event) {
  if (!server) return -1;
  server->RegisterUsbHandle(event);
  return 0;
}

int UsbServerSetAllowedDeviceTypes(UsbServerInterface* server, bool hid, bool gamepad, bool fido) {
  if (!server) return -1;
  server->SetAllowedDeviceTypes(hid, gamepad, fido);
  return 0;
}

int UsbServerFreeMessage(UsbServerMessage* message) {
  if (!message) return 0;
  // `owned` decides whether the byte array goes along with the record.
  if (message->owned) delete[] message->data;
  delete message;
  return 0;
}

}  // namespace zarn::usb::dll::server
