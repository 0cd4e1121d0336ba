/*
 * Carries encoded messages between a viewer and the USB driver. Client bytes are parsed, checked
 * against the policy, the device limit and the driver's bounds, then sent through the channel; a
 * reader thread takes the driver's requests the other way. Answers, requests and refusals meet in
 * one queue, and the registered event is set while that queue holds something or the server is
 * stopping. `mutex_` guards the queue, the plugged ids and the run state, while `sendMutex_` keeps
 * a send from overlapping with the closing of the driver's handle.
 */
#include "zarn/usb/server/UsbServerInterface.h"

#include <algorithm>

#include "win32/Errors.h"
#include "win32/Sync.h"
#include "zarn/base/Logger.h"
#include "zarn/usb/DriverBounds.h"
#include "zarn/usb/UsbMessageDump.h"
#include "zarn/usb/server/DeviceTypePolicy.h"

namespace zarn::usb::dll::server {
namespace {

// The static is built on first use, and C++ makes that initialization thread-safe, so the reader
// and the callers can share it.
const LogComponentPtr& Log() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("UsbServerInterface", {});
  return log;
}

// Both forms of "no handle" count: CreateEventW reports failure with null, while the members start
// as INVALID_HANDLE_VALUE.
bool IsValid(HANDLE handle) { return handle && handle != win32::INVALID_HANDLE_VALUE; }

}  // namespace

// Each part is tested first because calling a `mutable_` accessor would mark an absent part as
// present. The client's message id is not carried over, so the driver's answers to adds and
// removes reach the viewer without one.
proto::UserToKernelMessage ToUserToKernelMessage(const proto::ClientToServerMessage& message) {
  proto::UserToKernelMessage out;
  if (message.has_adddevicemessage()) *out.mutable_adddevicemessage() = message.adddevicemessage();
  if (message.has_removedevicemessage())
    *out.mutable_removedevicemessage() = message.removedevicemessage();
  if (message.has_usbintransfermessage())
    *out.mutable_usbintransfermessage() = message.usbintransfermessage();
  if (message.has_usbtransfercompletemessage())
    *out.mutable_usbtransferresponsemessage() = message.usbtransfercompletemessage();
  return out;
}

// The id is copied unconditionally, since the viewer needs it to match its reply to the driver's
// request.
proto::ServerToClientMessage ToServerToClientMessage(const proto::KernelToUserMessage& message) {
  proto::ServerToClientMessage out;
  out.set_id(message.id());
  if (message.has_usbtransfermessage())
    *out.mutable_usbtransfermessage() = message.usbtransfermessage();
  return out;
}

// Stop joins the reader before the event is closed, because the reader waits on that handle.
UsbServerInterface::~UsbServerInterface() {
  Stop();
  if (IsValid(stopEvent_)) win32::CloseHandle(stopEvent_);
}

int UsbServerInterface::Startup() {
  // Installed before the channel opens, so no response can arrive without a handler.
  channel_.SetUserToKernelResponseHandler(
      [this](const proto::UserToKernelResponse& response) { OnUserToKernelResponse(response); });
  if (!channel_.Open() || !channel_.Connect()) return -1;
  {
    std::lock_guard lock(mutex_);
    if (starting_ || running_ || stopping_) return 0;
    starting_ = true;
    // Manual-reset, so one SetEvent stays visible to both the reader's main wait and its pause
    // between retries.
    stopEvent_ = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  }
  reader_ = std::thread([this] { ReaderLoop(); });
  std::lock_guard lock(mutex_);
  running_ = true;
  starting_ = false;
  return 0;
}

void UsbServerInterface::ReaderLoop() {
  // The order matters: when both events are set, WaitForMultipleObjects reports the lower index,
  // the driver's. A busy driver would thus hide the stop event, which is why `stopping_` is also
  // checked after each pass.
  HANDLE events[2] = {channel_.NamedEvent(), nullptr};
  {
    std::lock_guard lock(mutex_);
    events[1] = stopEvent_;
  }
  // Failures are counted in a row. The pauses run 10, 20, 40 and so on to 640, then 1000 twice, as
  // 1280 is capped; the tenth failure gives up without pausing, after about 3.3 seconds of
  // waiting.
  int failures = 0;
  uint32_t pause = kFirstReadRetryMs;
  for (;;) {
    const win32::DWORD result =
        win32::WaitForMultipleObjects(2, events, win32::FALSE, win32::INFINITE);
    if (result == win32::WAIT_OBJECT_0) {
      proto::KernelToUserMessage message;
      if (channel_.ReadMessage(message)) {
        failures = 0;
        pause = kFirstReadRetryMs;
        OnKernelToUserMessage(message);
      } else if (++failures >= kReadFailuresBeforeGivingUp) {
        GiveUpReading();
        break;
      } else {
        // The driver keeps its event set while a message waits: retrying at once would spin.
        if (WaitBeforeRetry(pause)) break;
        // A zero timeout only polls: it tells whether the driver still has a message waiting after
        // the pause.
        if (win32::WaitForSingleObject(events[0], 0) == win32::WAIT_OBJECT_0) {
          pause = std::min(pause * 2, kLongestReadRetryMs);
        } else {
          // Nothing waits any more: whatever failed is over.
          failures = 0;
          pause = kFirstReadRetryMs;
        }
      }
    }
    std::lock_guard lock(mutex_);
    if (stopping_) break;
  }
  std::lock_guard lock(mutex_);
  running_ = false;
}

// True means the server is stopping and the reader must leave its loop.
bool UsbServerInterface::WaitBeforeRetry(uint32_t milliseconds) {
  if (retryWait_) return retryWait_(milliseconds);
  HANDLE stop;
  {
    std::lock_guard lock(mutex_);
    stop = stopEvent_;
  }
  return win32::WaitForSingleObject(stop, milliseconds) == win32::WAIT_OBJECT_0;
}

// Runs on the reader thread. The flag and the close happen under one hold of `sendMutex_`, so a
// concurrent HandleClientMessage either finishes its send first or sees the flag and sends
// nothing.
void UsbServerInterface::GiveUpReading() {
  Log()->Log(Logger::Error,
             "Reading the USB driver's queue keeps failing; USB redirection unavailable for this "
             "session");
  {
    // Closing the handle unplugs this connection's devices; nothing is sent to it any more.
    std::lock_guard send(sendMutex_);
    readingFailed_ = true;
    channel_.CloseDevice();
  }
  proto::ServerToClientMessage unavailable;
  unavailable.mutable_usbunavailablemessage()->set_reason(proto::driver_not_available);
  QueueServerToClientMessage(unavailable.SerializeAsString());
}

// Can be called repeatedly; `stopping_` is never cleared, so the queue stays closed for good.
int UsbServerInterface::Stop() {
  bool join = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (running_ || reader_.joinable()) {
      running_ = false;
      if (IsValid(stopEvent_)) win32::SetEvent(stopEvent_);
      join = reader_.joinable();
    }
  }
  // Joined with neither mutex held, because the reader takes `mutex_` on each pass and
  // `sendMutex_` when it gives up; holding either here could deadlock. Closing the channel comes
  // after the join, once the reader no longer uses it.
  if (join) reader_.join();
  std::lock_guard send(sendMutex_);
  channel_.CloseDevice();
  UpdateUsbEvent();
  return 0;
}

// Returns 0 even for refused messages. A refusal drops the whole message, including other parts it
// carries, and only a refused add is answered.
int UsbServerInterface::HandleClientMessage(const std::string& bytes) {
  proto::ClientToServerMessage message;
  if (!message.ParseFromString(bytes)) {
    Log()->Log(Logger::Error, "Rejected client message: malformed request, failed to parse");
    return 0;
  }
  if (message.has_adddevicemessage() && !IsAddDevicePermitted(message)) return 0;
  if (message.has_adddevicemessage()) {
    bool full;
    {
      std::lock_guard lock(mutex_);
      // Counts the ids that OnUserToKernelResponse recorded from successful adds, less those
      // removed.
      full = plugged_.size() >= kMaxDevicesPerConnection;
    }
    if (full) {
      Log()->Log(Logger::Error, "Rejected add device: at most {} devices per connection",
                 kMaxDevicesPerConnection);
      QueueAddRejected(message);
      return 0;
    }
  }
  const proto::UserToKernelMessage forward = ToUserToKernelMessage(message);
  // The driver decodes into fixed-size structures: what does not fit would be lost there
  // without an answer.
  if (!WithinDriverBounds(forward)) {
    Log()->Log(Logger::Error, "Rejected client message: beyond the driver's bounds");
    if (message.has_adddevicemessage()) QueueAddRejected(message);
    return 0;
  }
  if (Log()->IsEnabled(Logger::Trace))
    Log()->Log(Logger::Trace, "{}", describeClientToServerMessage(message));
  // Held across the send, so the reader cannot close the handle in the middle of it.
  std::lock_guard send(sendMutex_);
  // The viewer has been told USB is unavailable; the driver's handle is closed.
  if (readingFailed_) return 0;
  channel_.SendMessage(forward);
  return 0;
}

// Queues the refusal itself, so a caller that gets false has nothing left to answer.
bool UsbServerInterface::IsAddDevicePermitted(const proto::ClientToServerMessage& message) {
  const proto::DeviceDefinition& definition = message.adddevicemessage().device().definition();
  if (!IsDeviceTypeRejected(definition, hidAllowed_, gamepadAllowed_, fidoAllowed_)) return true;
  Log()->Log(Logger::Error, "Rejected add device: type not permitted by policy");
  QueueAddRejected(message);
  return false;
}

void UsbServerInterface::QueueAddRejected(const proto::ClientToServerMessage& message) {
  proto::ServerToClientMessage answer;
  // Set even when the client gave no id; the answer then carries an explicit 0.
  answer.set_id(message.id());
  auto* response = answer.mutable_adddeviceresponse();
  response->set_deviceid(
      message.adddevicemessage().has_device() ? message.adddevicemessage().device().id() : 0);
  response->set_success(false);
  QueueServerToClientMessage(answer.SerializeAsString());
}

void UsbServerInterface::OnKernelToUserMessage(const proto::KernelToUserMessage& message) {
  const proto::ServerToClientMessage out = ToServerToClientMessage(message);
  if (Log()->IsEnabled(Logger::Trace))
    Log()->Log(Logger::Trace, "{}", describeServerToClientMessage(out));
  QueueServerToClientMessage(out.SerializeAsString());
}

void UsbServerInterface::OnUserToKernelResponse(const proto::UserToKernelResponse& response) {
  {
    std::lock_guard lock(mutex_);
    // No presence check is needed: an absent protobuf part reads as its default, whose `success`
    // is false.
    if (response.adddeviceresponse().success())
      plugged_.insert(response.adddeviceresponse().deviceid());
    if (response.removedeviceresponse().success())
      plugged_.erase(response.removedeviceresponse().deviceid());
  }
  proto::ServerToClientMessage out;
  if (response.has_adddeviceresponse())
    *out.mutable_adddeviceresponse() = response.adddeviceresponse();
  if (response.has_removedeviceresponse())
    *out.mutable_removedeviceresponse() = response.removedeviceresponse();
  if (Log()->IsEnabled(Logger::Trace))
    Log()->Log(Logger::Trace, "{}", describeServerToClientMessage(out));
  QueueServerToClientMessage(out.SerializeAsString());
}

// Messages arriving after Stop are dropped, but the event is still refreshed.
void UsbServerInterface::QueueServerToClientMessage(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) queue_.push_back(std::move(bytes));
  }
  UpdateUsbEvent();
}

// An empty string means there is nothing to collect, or that the server is stopping.
std::string UsbServerInterface::NextServerToClientMessage() {
  std::string next;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.empty()) return {};
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  UpdateUsbEvent();
  return next;
}

void UsbServerInterface::UpdateUsbEvent() {
  HANDLE event;
  bool set;
  {
    std::lock_guard lock(mutex_);
    event = usbEvent_;
    if (!IsValid(event)) return;
    // Stopping counts as a reason to wake, so a collector asleep on the event is released even
    // though it will find no message.
    set = !queue_.empty() || stopping_;
  }
  if (set)
    win32::SetEvent(event);
  else
    win32::ResetEvent(event);
}

void UsbServerInterface::RegisterUsbHandle(HANDLE event) {
  Log()->Log(Logger::Info, "Usb Handle Registered");
  std::lock_guard lock(mutex_);
  // The server sets and resets this handle but does not close it; that stays with whoever
  // registered it.
  usbEvent_ = event;
}

void UsbServerInterface::SetAllowedDeviceTypes(bool hid, bool gamepad, bool fido) {
  Log()->Log(Logger::Info, "Allowed device types updated: hid={}, gamepad={}, fido={}", hid,
             gamepad, fido);
  // Checked when an add arrives, so a change does not unplug devices that are already in.
  hidAllowed_ = hid;
  gamepadAllowed_ = gamepad;
  fidoAllowed_ = fido;
}

}  // namespace zarn::usb::dll::server
