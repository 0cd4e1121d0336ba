#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zarn/base/ByteStream.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/MemoryStream.h"

namespace zarn {

// A pipe seen as the two byte streams the message layers use: writes go straight to the pipe,
// and every received chunk is appended to a receive buffer that the owner parses framed
// messages out of (ReadMessages). Owners create it from a connected or accepted pipe, connect to
// Closed and DataAvailable, and destroy it on the pipe's thread or after its pipe has closed.
//
// The bytes on every pipe are length-prefixed frames. The buffer refuses to grow for a frame
// longer than the channel's limit: the prefix is checked as it arrives, and a frame over the
// limit (or a broken prefix) closes the pipe with a log line instead of being buffered.
class LocalPipeWithBuffer : public ByteOutputStream {
 public:
  // The largest message a channel carries is a relayed control message, which the control
  // stream caps at 32 MiB; one MiB on top leaves room for its envelope.
  static constexpr uint64_t kDefaultMaxFrameLength = (32 + 1) * 1024 * 1024;

  explicit LocalPipeWithBuffer(std::shared_ptr<LocalPipe> pipe,
                               uint64_t max_frame_length = kDefaultMaxFrameLength);
  ~LocalPipeWithBuffer() override;
  LocalPipeWithBuffer(const LocalPipeWithBuffer&) = delete;
  LocalPipeWithBuffer& operator=(const LocalPipeWithBuffer&) = delete;

  // Passes the bytes to the pipe in one call: true means queued, not delivered. False only when
  // no pipe is attached.
  bool Write(const void* data, uint64_t length) override;

  // The owner's read: under the buffer mutex, parses every complete frame of the receive buffer
  // into a Message and hands it to `handle`, leaving an incomplete frame for the next
  // DataAvailable. A frame that does not parse is logged and skipped, and the frames behind it
  // are read on. `handle` may write to the pipe but must not destroy this object.
  template <typename Message, typename Handler>
  void ReadMessages(Logger::LogComponent& log, Handler&& handle) {
    std::lock_guard<std::recursive_mutex> lock(buffer_mutex);
    Message message;
    while (ReadDelimitedMessage(log, receive_buffer, message)) handle(message);
  }

  std::shared_ptr<LocalPipe> pipe;
  // Unread received bytes; guarded by buffer_mutex.
  MemoryStream receive_buffer;
  std::recursive_mutex buffer_mutex;
  SignalConnections connections{nullptr, "unknown"};
  // The attached pipe closed (on the pipe's thread).
  signals::signal<void()> Closed;
  // Bytes were appended to the receive buffer (on the pipe's thread, the mutex released).
  signals::signal<void()> DataAvailable;

 protected:
  void SetLocalPipe(std::shared_ptr<LocalPipe> new_pipe);

 private:
  void OnData(const void* data, size_t length);
  // Follows the frame boundaries of the incoming bytes. Returns how many bytes of the chunk may
  // be buffered: all of them, or those before a frame that breaks the limit.
  size_t ScanFrames(const uint8_t* data, size_t length);

  const uint64_t max_frame_length_;
  // Frame tracking, on the pipe's thread only.
  uint64_t body_remaining_ = 0;  // body bytes of the current frame still to come
  uint32_t prefix_value_ = 0;
  uint32_t prefix_bytes_ = 0;  // prefix bytes of the next frame seen so far
  bool refused_ = false;       // a frame broke the limit: nothing more is buffered
};

}  // namespace zarn
