#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/connect/cloud/ByteInputStreamStreamBuff.h"
#include "zarn/net/AsyncSocketASIO.h"

namespace zarn {

// Why a message socket closed its connection on its own.
enum class InboundFrameError {
  kFrameTooLarge = 1,    // a length prefix above the socket's inbound limit
  kMalformedPrefix = 2,  // a length prefix that does not end within five bytes
};
const std::error_category& InboundFrameCategory();
std::error_code MakeErrorCode(InboundFrameError error);

// The frame at the front of `data`: `bytes` is its size with its prefix, 0 while it is
// incomplete, and `error` is set when its prefix must close the connection (a malformed prefix,
// or one announcing more than `maxInboundFrame`).
struct InboundFramePeek {
  uint64_t bytes = 0;
  std::error_code error;
};
inline InboundFramePeek PeekInboundFrame(const uint8_t* data, uint64_t available,
                                         uint32_t maxInboundFrame) {
  // The varint32 prefix, peeked so that an incomplete frame is left whole.
  uint32_t length = 0;
  for (uint64_t i = 0; i < 5; ++i) {
    if (i == available) return {};
    length |= static_cast<uint32_t>(data[i] & 0x7f) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      if (length > maxInboundFrame) return {0, MakeErrorCode(InboundFrameError::kFrameTooLarge)};
      const uint64_t bytes = i + 1 + length;
      return {bytes <= available ? bytes : 0, {}};
    }
  }
  return {0, MakeErrorCode(InboundFrameError::kMalformedPrefix)};
}

// The inbound frame reader of a message socket: reads the complete frames at the front of
// `input` into `message` and hands each parsed one to `deliver`, which returns false to stop.
// A frame that does not parse is logged and skipped, and the frames behind it are read in the
// same pass; an incomplete frame stays in `input`. Returns the error that must close the
// connection (a malformed prefix, or one announcing more than `maxInboundFrame`), else none.
template <typename In, typename Deliver>
std::error_code ReadInboundFrames(Logger::LogComponent& log, ByteInputStream& input,
                                  uint32_t maxInboundFrame, In& message, Deliver&& deliver) {
  for (;;) {
    const uint64_t available = input.Available();
    if (available == 0) return {};
    const InboundFramePeek frame = PeekInboundFrame(input.Data(), available, maxInboundFrame);
    if (frame.error) return frame.error;
    if (frame.bytes == 0) return {};  // the frame is still incomplete
    if (ReadDelimitedMessage(log, input, message)) {
      if (!deliver(message)) return {};
    } else if (input.Available() == available) {
      return {};
    }
  }
}

// A TLS socket that carries length-prefixed messages (the varint32 frame of
// DelimitedMessage.h): `In` inbound, `Out` outbound. Like its base, it lives on its I/O thread:
// Send, the Message signal and OnData run there. Create it with std::make_shared.
//
// Inbound, every complete frame is parsed once and emitted in order; a frame that does not parse
// is logged and skipped, and the frames behind it are read in the same pass. A prefix that is
// malformed or announces more than the inbound limit closes the connection through the base's
// Error signal (InboundFrameCategory), so a peer cannot make the buffer grow without bound.
template <typename In, typename Out>
class AsyncSocketASIOProtobuff : public AsyncSocketASIO {
 public:
  static constexpr uint32_t kDefaultMaxInboundFrame = 256 * 1024;
  static constexpr uint64_t kMaxOutboundFrame = GrowableMemoryStream::kDefaultMaximum;  // 2 MiB

  AsyncSocketASIOProtobuff(std::shared_ptr<Logger::LogComponent> log, asio::ip::tcp::socket socket,
                           asio::ssl::context& context,
                           uint32_t maxInboundFrame = kDefaultMaxInboundFrame)
      : AsyncSocketASIO(std::move(socket), context),
        log_(std::move(log)),
        maxInboundFrame_(maxInboundFrame) {}

  using AsyncSocketASIO::Send;
  // Frames the message and queues it; a frame over 2 MiB is logged ("Could not serialize") and
  // dropped, and later messages still go out.
  void Send(const Out& message) {
    std::string frame;
    if (AppendFrame(*log_, message, frame)) Send(std::move(frame));
  }

  // Appends the message's frame to `bytes`, as Send would queue it; a frame over 2 MiB is
  // logged ("Could not serialize") and false, leaving `bytes` as it was.
  static bool AppendFrame(Logger::LogComponent& log, const Out& message, std::string& bytes) {
    GrowableMemoryStream frame(kMaxOutboundFrame);
    if (!WriteDelimitedMessage(frame, message)) {
      log.Log(Logger::Error, "Could not serialize");
      return false;
    }
    bytes.append(reinterpret_cast<const char*>(frame.Data()), frame.Length());
    return true;
  }

  // Emitted once per parsed inbound message. The message object is reused for the next frame:
  // a listener copies what it keeps.
  signals::signal<void(In&)> Message;

 protected:
  void OnData(asio::streambuf& buffer) override {
    ByteInputStreamStreamBuff view(buffer);
    const std::error_code error =
        ReadInboundFrames(*log_, view, maxInboundFrame_, message_, [this](In& message) {
          Message(message);
          return !Failed();  // a listener may close the socket
        });
    if (error) Fail(error);
  }

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  const uint32_t maxInboundFrame_;
  In message_;
};

}  // namespace zarn
