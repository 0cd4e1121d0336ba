#pragma once

// The host's end of the channel to the USB emulation driver: it opens the driver's interface,
// registers a named event the driver signals while it holds messages for the host, sends
// commands and reads the driver's requests, which come in chunks of at most 512 bytes.
//
// Reads run on one thread (the server's reader), sends on another; the read buffers belong to
// the reader, the response buffer and handler to the sender.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32/Types.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb::dll::server {

using win32::HANDLE;

inline constexpr win32::GUID kUsbEmulatorInterface = {
    0x86580165, 0xFB34, 0x43E4, {0x8A, 0x65, 0x48, 0x45, 0xCC, 0x29, 0xA8, 0xEF}};
inline constexpr win32::DWORD kIoctlConnect = 0x406404;
inline constexpr win32::DWORD kIoctlGetFromKernel = 0x40240C;
inline constexpr win32::DWORD kIoctlUserToKernel = 0x402410;
inline constexpr size_t kConnectInputSize = 520;
inline constexpr size_t kConnectOutputSize = 8;
inline constexpr size_t kResponseBufferSize = 4096;
inline constexpr size_t kReadBufferSize = 32000;
inline constexpr char16_t kEventNamePrefix[] = u"ZarnUsbSignal";
inline constexpr char16_t kGlobalPrefix[] = u"Global\\";

// The chunks of one kernel message laid end to end in a buffer of kReadBufferSize bytes,
// allocated once. The host counts the bytes itself: what a chunk claims (its offset, the bytes
// still to come) neither places nor sizes anything. A message whose chunks add up to more than
// the buffer is dropped whole, and nothing of it is written past the buffer.
class ChunkReassembly {
 public:
  enum class Step { kMore, kWhole, kBad };

  ChunkReassembly();
  // Forgets what came so far: a new message begins.
  void Start();
  // One chunk of the driver's answer. kMore when more follow (asked for with its messageId),
  // kWhole after the last, kBad when it lacks its id or data (the message is dropped).
  Step Add(const proto::GetFromKernelResponse& chunk);
  // The bytes received so far, the next request's offset.
  size_t Position() const { return position_; }
  // The whole message; false with an ERROR line when it was too large or does not parse.
  bool Take(proto::KernelToUserMessage& out);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t position_ = 0;
  bool tooLarge_ = false;
};

class ControlChannel {
 public:
  using ResponseHandler = std::function<void(const proto::UserToKernelResponse&)>;

  ControlChannel();
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  bool Open();
  bool Connect();
  void SetUserToKernelResponseHandler(ResponseHandler handler);
  bool ReadMessage(proto::KernelToUserMessage& out);
  bool Send(const proto::UserToKernelMessage& message, proto::UserToKernelResponse& response);
  bool SendMessage(const proto::UserToKernelMessage& message);

  HANDLE NamedEvent() const { return namedEvent_; }
  HANDLE DeviceHandle() const { return device_; }
  const std::u16string& EventName() const { return eventName_; }
  // Closes the device handle (the owner's stop); the named event stays until destruction.
  void CloseDevice();

 private:
  HANDLE device_ = nullptr;
  HANDLE namedEvent_ = nullptr;
  std::u16string eventName_;
  std::array<uint8_t, kResponseBufferSize> response_{};
  ResponseHandler handler_;
  bool handlerSet_ = false;
  // Allocated once: the reader reuses them for every chunk.
  std::unique_ptr<uint8_t[]> readBuffer_;
  ChunkReassembly reassembly_;
  // Whether the last read request failed (reader thread only).
  bool readFailing_ = false;
};

}  // namespace zarn::usb::dll::server
