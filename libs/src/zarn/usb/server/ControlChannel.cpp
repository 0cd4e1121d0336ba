/*
 * Exchanges serialized protobuf messages with the driver through blocking DeviceIoControl calls.
 * Open has to succeed first, as it creates the event and the device handle; Connect then hands the
 * event's name to the driver. ReadMessage fetches one queued message by asking for chunk after
 * chunk and letting ChunkReassembly join them, while Send passes a command and parses the answer
 * returned by the same call. SendMessage adds the handler on top of Send. The two directions share
 * the device handle but use separate buffers.
 */
#include "zarn/usb/server/ControlChannel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "win32/Devices.h"
#include "win32/Errors.h"
#include "win32/Files.h"
#include "win32/Handles.h"
#include "win32/Rpc.h"
#include "win32/Sync.h"
#include "zarn/base/Logger.h"
#include "zarn/base/StringUtils.h"
#include "zarn/usb/UsbMessageDump.h"

namespace zarn::usb::dll::server {
namespace {

// The function-local static is created once, on first use, even when the reading and sending
// threads get here together.
const LogComponentPtr& Log() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("ControlChannel", {});
  return log;
}

// The first present interface of the emulator's class, opened for synchronous reads and writes;
// INVALID_HANDLE_VALUE when there is none or it cannot be opened.
HANDLE OpenFirstInterface() {
  win32::HDEVINFO set =
      win32::SetupDiGetClassDevsW(&kUsbEmulatorInterface, nullptr, nullptr,
                                  win32::DIGCF_PRESENT | win32::DIGCF_DEVICEINTERFACE);
  if (set == win32::INVALID_HANDLE_VALUE) return win32::INVALID_HANDLE_VALUE;
  HANDLE device = win32::INVALID_HANDLE_VALUE;
  // The structure's own size has to be filled in before the call, or Windows rejects it.
  win32::SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
  win32::DWORD required = 0;
  if (win32::SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbEmulatorInterface, 0, &data)) {
    // This first call is expected to fail: without a buffer it only reports the size needed. If it
    // reports nothing, required stays 0 and the device is not opened.
    win32::SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    if (required >= sizeof(win32::SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      // Elements of 8 bytes give the structure its alignment, and the division rounds up: 150
      // bytes need 157 / 8 = 19 elements, or 152 bytes.
      std::vector<uint64_t> storage((required + 7) / 8);
      auto* detail = reinterpret_cast<win32::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
      // Takes the size of the fixed structure, not of the buffer with the path; the static_assert
      // below ties the 8 to the real type.
      detail->cbSize = 8;
      if (win32::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
        device = win32::CreateFileW(detail->DevicePath, win32::GENERIC_READ | win32::GENERIC_WRITE,
                                    win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                    win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    }
  }
  // Saved across the cleanup, which may overwrite it, because Open logs the last error after this
  // returns.
  const win32::DWORD error = win32::GetLastError();
  win32::SetupDiDestroyDeviceInfoList(set);
  win32::SetLastError(error);
  return device;
}

}  // namespace

static_assert(sizeof(win32::SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

ChunkReassembly::ChunkReassembly() : buffer_(new uint8_t[kReadBufferSize]) {}

// Has to run before each message, since a too large one leaves tooLarge_ set. The old bytes may
// stay: only the first position_ bytes are ever parsed.
void ChunkReassembly::Start() {
  position_ = 0;
  tooLarge_ = false;
}

ChunkReassembly::Step ChunkReassembly::Add(const proto::GetFromKernelResponse& chunk) {
  // Id 0 is what the first request sends to ask for any message, so a chunk has to name another
  // one. Data that is present but empty is accepted.
  if (!chunk.has_messageid() || !chunk.has_data() || chunk.messageid() == 0) return Step::kBad;
  const std::string& data = chunk.data();
  // tooLarge_ is tested first because position_ may then exceed the buffer and the subtraction
  // would wrap. With 31744 bytes stored, 256 are left, so a chunk of 512 marks the message as too
  // large.
  if (tooLarge_ || data.size() > kReadBufferSize - position_) {
    // The rest is still read, so that the driver lets go of the message; none of it is kept.
    tooLarge_ = true;
  } else {
    std::memcpy(buffer_.get() + position_, data.data(), data.size());
  }
  // Counts dropped bytes too, as the sum is both the next request's offset and the size that Take
  // logs.
  position_ += data.size();
  // A chunk that does not state what remains counts as the last one.
  return chunk.has_remaining() && chunk.remaining() > 0 ? Step::kMore : Step::kWhole;
}

// Meant to be called once Add has returned kWhole. After false, out must not be used: a failed
// parse can leave it partly filled.
bool ChunkReassembly::Take(proto::KernelToUserMessage& out) {
  if (tooLarge_) {
    Log()->Log(Logger::Error, "Dropping queue message of {} bytes: larger than {}", position_,
               kReadBufferSize);
    return false;
  }
  if (!out.ParseFromArray(buffer_.get(), static_cast<int>(position_))) {
    Log()->Log(Logger::Error, "Failed to parse queue message");
    return false;
  }
  Log()->Log(Logger::Debug, "Read message from queue");
  return true;
}

ControlChannel::ControlChannel() : readBuffer_(new uint8_t[kReadBufferSize]) {}

ControlChannel::~ControlChannel() {
  CloseDevice();
  if (namedEvent_) win32::CloseHandle(namedEvent_);
}

// Null and INVALID_HANDLE_VALUE both mean there is nothing to close. Resetting to null lets the
// destructor call this again after the owner's stop without closing the handle twice.
void ControlChannel::CloseDevice() {
  if (device_ && device_ != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(device_);
  device_ = nullptr;
}

bool ControlChannel::Open() {
  eventName_ += kEventNamePrefix;
  device_ = win32::INVALID_HANDLE_VALUE;
  win32::UUID uuid{};
  win32::RPC_WSTR text = nullptr;
  if (win32::UuidCreate(&uuid) == win32::RPC_S_OK &&
      win32::UuidToStringW(&uuid, &text) == win32::RPC_S_OK) {
    eventName_ += text;
    win32::RpcStringFreeW(&text);
    const std::u16string global = kGlobalPrefix + eventName_;
    // Manual reset and initially not signaled: a wait does not clear the event.
    namedEvent_ = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, global.c_str());
    // Read at once and even on success, because CreateEventW returns a valid handle to an existing
    // object and reveals that only through this code.
    const win32::DWORD error = win32::GetLastError();
    if (namedEvent_ && error == win32::ERROR_ALREADY_EXISTS) {
      // Another process made this object: the driver would signal someone else's event.
      win32::CloseHandle(namedEvent_);
      namedEvent_ = nullptr;
    }
    if (!namedEvent_) {
      Log()->Log(Logger::Error,
                 "Failed to create event " + WideToUtf8(global) + " " + std::to_string(error));
      // Closing the handle and logging may have changed the last error; the log line at the end
      // reads it again.
      win32::SetLastError(error);
    } else {
      device_ = OpenFirstInterface();
      if (device_ != win32::INVALID_HANDLE_VALUE) return true;
    }
  }
  Log()->Log(Logger::Error, "CreateFileError {0:#x}", win32::GetLastError());
  device_ = nullptr;
  return false;
}

bool ControlChannel::Connect() {
  // Zeroed, and the copy stops one char16_t short of the end, so the name is terminated. The 13
  // characters of the prefix and 36 of the UUID take 98 of the 520 bytes.
  uint8_t input[kConnectInputSize] = {};
  std::memcpy(input, eventName_.data(),
              std::min(eventName_.size() * sizeof(char16_t), kConnectInputSize - sizeof(char16_t)));
  uint8_t output[kConnectOutputSize] = {};
  win32::DWORD returned = 0;
  return win32::DeviceIoControl(device_, kIoctlConnect, input, sizeof input, output, sizeof output,
                                &returned, nullptr);
}

// An empty function is allowed: SendMessage checks the handler itself as well as the flag.
void ControlChannel::SetUserToKernelResponseHandler(ResponseHandler handler) {
  handler_ = std::move(handler);
  handlerSet_ = true;
}

// Returns true only with a whole, parsed message; false covers a failed request, an empty queue
// and a bad or oversized message alike.
bool ControlChannel::ReadMessage(proto::KernelToUserMessage& out) {
  proto::GetFromKernelMessage request;
  // Both zeros are set explicitly so that they are written; the driver gives no answer to a
  // request without messageId.
  request.set_messageid(0);
  request.set_offset(0);
  reassembly_.Start();
  std::string encoded;
  for (;;) {
    request.SerializeToString(&encoded);
    win32::DWORD returned = 0;
    if (!win32::DeviceIoControl(device_, kIoctlGetFromKernel, encoded.data(),
                                static_cast<win32::DWORD>(encoded.size()), readBuffer_.get(),
                                kReadBufferSize, &returned, nullptr)) {
      // The reader retries a failing driver: the first failure of a run is the error, the
      // repeats would only flood the log.
      Log()->Log(readFailing_ ? Logger::Debug : Logger::Error,
                 "DeviceIoControl Error " + std::to_string(win32::GetLastError()));
      readFailing_ = true;
      return false;
    }
    readFailing_ = false;
    if (returned == 0) return false;
    proto::GetFromKernelResponse response;
    if (!response.ParseFromArray(readBuffer_.get(), static_cast<int>(returned))) return false;
    switch (reassembly_.Add(response)) {
      case ChunkReassembly::Step::kBad:
        return false;
      case ChunkReassembly::Step::kWhole:
        return reassembly_.Take(out);
      case ChunkReassembly::Step::kMore:
        break;
    }
    // Continues the same message: after a first chunk of 512 bytes the next request carries offset
    // 512, counted here, and the id the driver just gave.
    request.set_offset(static_cast<int32_t>(reassembly_.Position()));
    request.set_messageid(response.messageid());
  }
}

bool ControlChannel::Send(const proto::UserToKernelMessage& message,
                          proto::UserToKernelResponse& response) {
  // Asked first so that the dump text is built only when it will be logged.
  if (Log()->IsEnabled(Logger::Trace))
    Log()->Log(Logger::Trace, describeUserToKernelMessage(message));
  std::string encoded = message.SerializeAsString();
  std::fputs(fmt::format("Buffer Size: {}\n", encoded.size()).c_str(), stdout);
  win32::DWORD returned = 0;
  if (!win32::DeviceIoControl(device_, kIoctlUserToKernel, encoded.data(),
                              static_cast<win32::DWORD>(encoded.size()), response_.data(),
                              static_cast<win32::DWORD>(response_.size()), &returned, nullptr)) {
    Log()->Log(Logger::Error, "DeviceIoControl Error {0:#x}", win32::GetLastError());
    return false;
  }
  // An answer of zero bytes parses as an empty response and counts as success.
  return response.ParseFromArray(response_.data(), static_cast<int>(returned));
}

bool ControlChannel::SendMessage(const proto::UserToKernelMessage& message) {
  proto::UserToKernelResponse response;
  const bool sent = Send(message, response);
  // The handler runs on the calling thread before this returns, and only for answers to add and
  // remove commands. When the request itself fails, response stays empty and the handler is not
  // called.
  if ((response.has_adddeviceresponse() || response.has_removedeviceresponse()) && handlerSet_ &&
      handler_)
    handler_(response);
  return sent;
}

}  // namespace zarn::usb::dll::server
