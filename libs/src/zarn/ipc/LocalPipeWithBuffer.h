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
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/MemoryStream.h"

namespace google::protobuf {
class MessageLite;
}

namespace zarn {

// A pipe seen as the two byte streams the message layers use: writes go straight to the pipe,
// and every received chunk is appended to a receive buffer that the owner parses framed
// messages out of (ReadMessages). Owners create it from a connected or accepted pipe, connect to
// Closed and DataAvailable, and destroy it on the pipe's thread or after its pipe has closed.
// DataAvailable comes once per received chunk; an owner on another thread that parses everything
// buffered each time does well to take it debounced (AsyncDebouncedWithLifetimeCheck without
// delay): one parse per burst of chunks instead of one thread hand-over per chunk.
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
  // Writes one framed message. A large one is serialised straight into a send buffer of the
  // pipe (reused from frames already sent) and leaves from there: no copy on the way. False
  // when no pipe is attached or the message is over 2 GiB.
  bool WriteMessage(const google::protobuf::MessageLite& message);
  // Bytes written and not yet taken by the socket (see LocalPipe::WriteLimits).
  size_t PendingWriteBytes() const { return pipe ? pipe->PendingWriteBytes() : 0; }

  // Closes the pipe, with one log line, when a frame stays incomplete for `timeout`: a client
  // cannot hold the buffer by sending part of a frame and then nothing (or a byte now and
  // then). The check runs on `timers`.
  void SetIncompleteFrameTimeout(ThreadRunner* timers, TimeVal timeout);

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

  // Connects `slot` to Closed so that it runs exactly once for the close. The pipe starts
  // reading as this object is made, on the pipe's thread; an owner on another thread may connect
  // only after the peer's close was seen (a peer that accepts and closes at once). Such a close
  // is not lost: `slot` is then called now instead, and nothing is connected.
  template <typename Slot>
  signals::connection ConnectClosed(Slot&& slot) {
    {
      std::lock_guard<std::mutex> lock(closed_mutex_);
      if (!closed_) return Closed.connect(std::forward<Slot>(slot));
    }
    slot();
    return {};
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
  // Reads the waiting bytes straight into the receive buffer.
  void OnReadyRead(const LocalPipe::ReadInto& read);
  // Under buffer_mutex: the frame tracking after new bytes; starts the incomplete-frame clock.
  void NoteFrameProgress();
  void CheckIncompleteFrame(uint64_t frame);
  // Follows the frame boundaries of the incoming bytes. Returns how many bytes of the chunk may
  // be buffered: all of them, or those before a frame that breaks the limit.
  size_t ScanFrames(const uint8_t* data, size_t length);

  std::mutex closed_mutex_;
  bool closed_ = false;  // the attached pipe closed; guarded by closed_mutex_
  const uint64_t max_frame_length_;
  // Frame tracking, on the pipe's thread only.
  uint64_t body_remaining_ = 0;  // body bytes of the current frame still to come
  uint32_t prefix_value_ = 0;
  uint32_t prefix_bytes_ = 0;  // prefix bytes of the next frame seen so far
  bool refused_ = false;       // a frame broke the limit: nothing more is buffered
  // The incomplete-frame clock, guarded by buffer_mutex.
  struct TimerToken {
    std::mutex mutex;
    LocalPipeWithBuffer* owner;  // null once the owner is gone
  };
  std::shared_ptr<TimerToken> timer_token_;
  ThreadRunner* timers_ = nullptr;
  TimeVal incomplete_timeout_;
  uint64_t frames_started_ = 0;    // frames whose first byte arrived
  uint64_t frames_completed_ = 0;  // frames whose last byte arrived
  TimeVal frame_started_at_;       // when the current incomplete frame began
  bool check_scheduled_ = false;
  bool timed_out_ = false;
};

}  // namespace zarn
