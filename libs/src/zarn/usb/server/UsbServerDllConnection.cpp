/*
 * Owns one USB server, the two events its message thread waits on, and the thread itself. Startup
 * creates the server, registers the events and starts the thread; MessageLoop then wakes on the
 * server's event, takes one message and hands it to the callback, while the viewer's messages go
 * straight to the server on the caller's thread. Shutdown runs the other way round: it ends the
 * thread first, then stops the server, closes the events and frees the server. A null context_
 * means there is no server, and the forwarding methods then do nothing.
 */
#include "zarn/usb/server/UsbServerDllConnection.h"

#include "win32/Handles.h"
#include "win32/Sync.h"
#include "zarn/base/Logger.h"
#include "zarn/usb/server/UsbServerEntryPoints.h"

namespace zarn::usb::dll::server {
namespace {

const LogComponentPtr& Log() {
  static const LogComponentPtr log =
      Logger::Instance()->CreateComponent("usb_server_dllconnection", {});
  return log;
}

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the thread has to be joined
// before the members go.
UsbServerDllConnection::~UsbServerDllConnection() {
  // The owner shuts down first; this only keeps a forgotten one from leaving a thread behind.
  if (messageThread_.joinable()) Shutdown();
}

void UsbServerDllConnection::SetCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  Log()->Log(Logger::Debug, "UsbServerDllConnection::SetCallback - callbackSet={}",
             static_cast<bool>(callback));
  // Moved only after the log line has tested it, because a moved-from function may be empty. An
  // empty callback is allowed: the loop still takes messages but drops them.
  callback_ = std::move(callback);
}

bool UsbServerDllConnection::Startup() {
  Log()->Log(Logger::Debug, "UsbServerDllConnection::Startup - requested");
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // Test and set happen under one lock, so of two concurrent calls only one creates a server. A
    // repeated call skips the creation and returns the current state.
    if (!started_) started_ = start = true;
  }
  if (start) {
    UsbServerInterface* server = nullptr;
    if (UsbServerCreate(&server) != 0 || !server) {
      Log()->Log(Logger::Error, "UsbServerDllConnection::Startup - failed to create context");
      std::lock_guard lock(mutex_);
      // Clearing the flag lets a later Startup try again and makes Shutdown return early.
      started_ = false;
    } else {
      {
        std::lock_guard lock(mutex_);
        context_ = server;
      }
      Log()->Log(Logger::Debug,
                 "UsbServerDllConnection::Startup - context created, registering event handle");
      // The events must exist before the thread starts, because MessageLoop copies both handles
      // once at its beginning.
      RegisterUsbEventHandle();
      messageThread_ = std::thread([this] { MessageLoop(); });
      Log()->Log(Logger::Debug, "UsbServerDllConnection::Startup - message thread started");
    }
  }
  std::lock_guard lock(mutex_);
  Log()->Log(Logger::Debug, "UsbServerDllConnection::Startup - complete, started={}", started_);
  return started_;
}

void UsbServerDllConnection::RegisterUsbEventHandle() {
  std::lock_guard lock(mutex_);
  if (!context_) return;
  // Both events are manual-reset and start unset, so a wait does not clear them. A set close event
  // therefore stays set until the thread has seen it.
  usbEvent_ = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  closeEvent_ = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  UsbServerRegisterUsbEventHandle(context_, usbEvent_);
  Log()->Log(Logger::Debug,
             "UsbServerDllConnection::RegisterUsbEventHandle - usbEvent={}, closeEvent={}",
             static_cast<const void*>(usbEvent_), static_cast<const void*>(closeEvent_));
}

void UsbServerDllConnection::ReleaseUsbEventHandle() {
  std::lock_guard lock(mutex_);
  if (!context_) return;
  win32::CloseHandle(usbEvent_);
  win32::CloseHandle(closeEvent_);
  usbEvent_ = closeEvent_ = nullptr;
  Log()->Log(Logger::Debug, "UsbServerDllConnection::ReleaseUsbEventHandle");
}

// Each wake-up takes at most one message; if more are waiting, the server's event is still set and
// the next wait returns at once.
void UsbServerDllConnection::MessageLoop() {
  // Read without the lock: the handles are set before this thread starts and closed only after
  // Shutdown has joined it.
  const win32::HANDLE events[2] = {usbEvent_, closeEvent_};
  for (;;) {
    const win32::DWORD result =
        win32::WaitForMultipleObjects(2, events, win32::FALSE, win32::INFINITE);
    Log()->Log(Logger::Debug, "UsbServerDllConnection::MessageLoop - wait result={}", result);
    if (result == win32::WAIT_OBJECT_0) {
      const std::string message = GetNextServerToClientMessage();
      if (!message.empty()) {
        Callback callback;
        {
          std::lock_guard lock(mutex_);
          // The callback is copied under the lock and called outside it, so a slow callback does
          // not hold up forwarding. A callback being replaced may still receive the message in
          // progress.
          callback = callback_;
        }
        Log()->Log(Logger::Debug,
                   "UsbServerDllConnection::MessageLoop - dispatching callback, bytes={}",
                   message.size());
        if (callback) callback(message);
      }
    }
    // Checked after every wake-up, whichever event caused it. If both events are set, the wait
    // reports index 0, so the close event alone could not end the loop while messages keep coming.
    std::lock_guard lock(mutex_);
    if (!started_) break;
  }
  Log()->Log(Logger::Debug, "UsbServerDllConnection::MessageLoop - exiting");
}

std::string UsbServerDllConnection::GetNextServerToClientMessage() {
  std::lock_guard lock(mutex_);
  if (!context_) return {};
  UsbServerMessage* record = nullptr;
  if (UsbServerGetNextServerToClientMessage(context_, &record) != 0 || !record) return {};
  // Copied with its explicit size, so zero bytes in the message survive, and before the record
  // goes back to the server's free function.
  std::string bytes(reinterpret_cast<const char*>(record->data), record->size);
  Log()->Log(Logger::Debug, "UsbServerDllConnection::GetNextServerToClientMessage - bytes={}",
             bytes.size());
  UsbServerFreeMessage(record);
  return bytes;
}

// Returns 0 when there is no server, the message being ignored; otherwise the result is the entry
// point's own.
int UsbServerDllConnection::HandleClientToServerMessage(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  if (!context_) {
    Log()->Log(
        Logger::Debug,
        "UsbServerDllConnection::HandleClientToServerMessage - ignoring, no context, bytes={}",
        size);
    return 0;
  }
  Log()->Log(Logger::Debug,
             "UsbServerDllConnection::HandleClientToServerMessage - forwarding bytes={}", size);
  return UsbServerHandleClientToServerMessage(context_, data, size);
}

bool UsbServerDllConnection::HasServer() {
  std::lock_guard lock(mutex_);
  return context_ != nullptr;
}

void UsbServerDllConnection::SetAllowedDeviceTypes(bool hid, bool gamepad, bool fido) {
  std::lock_guard lock(mutex_);
  if (!context_) {
    Log()->Log(Logger::Debug,
               "UsbServerDllConnection::SetAllowedDeviceTypes - ignoring, no context");
    return;
  }
  UsbServerSetAllowedDeviceTypes(context_, hid, gamepad, fido);
}

// Joins the message thread, so it must be called from a different thread and not from the
// callback.
void UsbServerDllConnection::Shutdown() {
  Log()->Log(Logger::Debug, "UsbServerDllConnection::Shutdown - requested");
  {
    std::lock_guard lock(mutex_);
    if (!started_) {
      Log()->Log(Logger::Debug, "UsbServerDllConnection::Shutdown - already stopped");
      return;
    }
    // Cleared before the close event is set, so the woken thread finds it false and leaves the
    // loop.
    started_ = false;
  }
  Log()->Log(Logger::Debug, "UsbServerDllConnection::Shutdown - stopping message thread");
  win32::SetEvent(closeEvent_);
  // The lock is not held here, since the thread needs it to take a message and to read started_;
  // joining under it would deadlock.
  if (messageThread_.joinable()) messageThread_.join();
  std::lock_guard lock(mutex_);
  UsbServerStop(context_);
  // Takes the same mutex again, which works because it is recursive. It must run while context_ is
  // still set, as it returns early without one and the handles would stay open.
  ReleaseUsbEventHandle();
  // A stopped server is used no more: free it here, under the lock a forwarding call holds.
  UsbServerDestroy(context_);
  context_ = nullptr;
  Log()->Log(Logger::Debug, "UsbServerDllConnection::Shutdown - complete");
}

}  // namespace zarn::usb::dll::server
