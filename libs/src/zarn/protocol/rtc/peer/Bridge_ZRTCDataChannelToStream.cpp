/*
 * Adapts a message-based data channel to a byte stream. Library callbacks only post tasks to the
 * runner, where the handlers update the state, the read buffer and the buffered amount and raise
 * stream events. Read and GetReadData draw on that buffer, while Write sends chunks until the
 * window is full. Closing gives up the channel handle but keeps unread bytes.
 */
#include "zarn/protocol/rtc/peer/Bridge_ZRTCDataChannelToStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zarn {

Bridge_ZRTCDataChannelToStream::Bridge_ZRTCDataChannelToStream(
    std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner, zrtc::DataChannel& channel)
    : channel_(std::move(channel)), runner_(runner), log_(logger->CreateChild("dc")) {
  channel_.OnStateChange(
      [this](int state) { runner_.RunAsync([this, state] { OnState(state); }); });
  // The buffer moves into the task, so its bytes stay valid after the library's callback has
  // returned.
  channel_.OnMessage([this](zrtc::DataBuffer buffer, bool) {
    runner_.RunAsync([this, buffer = std::move(buffer)] { OnMessage(buffer); });
  });
  channel_.OnBufferedAmountChange(
      [this](uint64_t amount) { runner_.RunAsync([this, amount] { OnBufferedAmount(amount); }); });
  channel_.OnSendAsyncError([this](zrtc::Error error) {
    runner_.RunAsync([this, error = std::move(error)] { OnSendError(error.ToString()); });
  });
  // Picks up the state the channel already has. Nobody can be connected to SignalEvent yet, so a
  // creator must check GetState after connecting or it misses an open event raised here.
  OnState(ZRTC_DataChannel_GetState(channel_.handle()));
}

Bridge_ZRTCDataChannelToStream::~Bridge_ZRTCDataChannelToStream() {
  // The channel's registrations end first (a call in flight on a library thread is waited
  // for), so no callback can reach the runner binding once it goes; then the tasks still queued
  // for this stream are dropped.
  channel_ = zrtc::DataChannel();
  runner_.Cancel();
}

// Library states 2 and 3 both end up in the default case, so a channel that passes through both
// raises SE_CLOSE twice.
void Bridge_ZRTCDataChannelToStream::OnState(int state) {
  switch (state) {
    case 0:
      state_ = rtc::SS_OPENING;
      break;
    case 1:
      state_ = rtc::SS_OPEN;
      break;
    default:
      state_ = rtc::SS_CLOSED;
      break;
  }
  log_->Log(Logger::Debug, "State changed: {}", state);
  if (state_ == rtc::SS_CLOSED) {
    SignalEvent(this, rtc::SE_CLOSE, closeError_);
  } else if (state_ == rtc::SS_OPEN) {
    SignalEvent(this, rtc::SE_OPEN, 0);
  }
}

void Bridge_ZRTCDataChannelToStream::OnMessage(const zrtc::DataBuffer& buffer) {
  const uint64_t size = buffer.size();
  log_->Log(Logger::Debug, "Incomming data: {}", size);
  // Exactly 16 MiB unread is accepted; one byte more closes the channel. The message that does not
  // fit is dropped whole and raises no read event.
  if (readBuffer_.size() + size > kMaxReadBuffer) {
    log_->Log(Logger::Error,
              "Read buffer limit exceeded: {} bytes unread, {} arriving; closing the channel",
              readBuffer_.size(), size);
    CloseWithError(0);
    return;
  }
  if (size > 0) {
    readBuffer_.EnsureCapacity(readBuffer_.size() + size);
    readBuffer_.AppendData(buffer.data(), size);
  }
  SignalEvent(this, rtc::SE_READ, 0);
}

void Bridge_ZRTCDataChannelToStream::OnBufferedAmount(uint64_t amount) {
  log_->Log(Logger::Debug, "On Buffered amount changed: {}", amount);
  bufferedAmount_ = amount;
  if (amount < writableThreshold_) SignalEvent(this, rtc::SE_WRITE, 0);
}

void Bridge_ZRTCDataChannelToStream::OnSendError(const std::string& text) {
  log_->Log(Logger::Error, "Error when sending to data channel: {}", text);
}

// The output count is set only on success. A zero-length read succeeds with 0 if bytes are waiting
// and returns SR_BLOCK if none are.
rtc::StreamResult Bridge_ZRTCDataChannelToStream::Read(void* buffer, size_t buffer_len,
                                                       size_t* read, int*) {
  if (!channel_) {
    log_->Log(Logger::Error, "Read called on closed dc");
    return rtc::SR_ERROR;
  }
  if (state_ == rtc::SS_CLOSED) return rtc::SR_EOS;
  if (readBuffer_.size() == 0) return rtc::SR_BLOCK;
  const size_t n = std::min(buffer_len, readBuffer_.size());
  if (n > 0) std::memcpy(buffer, readBuffer_.data(), n);
  ConsumeReadData(n);
  *read = n;
  return rtc::SR_SUCCESS;
}

rtc::StreamResult Bridge_ZRTCDataChannelToStream::Write(const void* data, size_t data_len,
                                                        size_t* written, int* error) {
  if (!channel_) {
    log_->Log(Logger::Error, "Write called on closed dc");
    return rtc::SR_ERROR;
  }
  *written = 0;
  *error = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t remaining = data_len;
  while (remaining > 0) {
    // The window is tested before a chunk, not after, so the last one may pass it. With 4,194,204
    // bytes buffered, a full chunk of 262,144 still goes and the next is refused. SR_BLOCK can
    // therefore come with progress, and the caller must advance by the written count.
    if (*written + bufferedAmount_ >= writeWindow_) return rtc::SR_BLOCK;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(chunkSize_, remaining));
    log_->Log(Logger::Debug, "Writing data: {}", chunk);
    zrtc::DataBuffer buffer = zrtc::DataBuffer::Create(chunk);
    std::memcpy(buffer.data(), bytes, chunk);
    buffer.SetSize(chunk);
    // A send that fails comes back through the send-error callback.
    ZRTC_DataChannel_SendAsync(channel_.handle(), buffer.handle(), true);
    *written += chunk;
    bytes += chunk;
    remaining -= chunk;
  }
  return rtc::SR_SUCCESS;
}

void Bridge_ZRTCDataChannelToStream::CloseWithError(int error) {
  if (!channel_) return;
  // Stored before the close, so that the close events it leads to carry the code. Reset then
  // empties the handle, which makes a second call return early and keep the first code; the
  // callbacks stay registered for those events.
  closeError_ = error;
  ZRTC_DataChannel_Close(channel_.handle());
  channel_.Reset();
}

// The pointer is good only until the buffer changes: a new message may move the storage, and
// ConsumeReadData shifts the bytes.
const void* Bridge_ZRTCDataChannelToStream::GetReadData(size_t* data_len) {
  *data_len = readBuffer_.size();
  return readBuffer_.data();
}

void Bridge_ZRTCDataChannelToStream::ConsumeReadData(size_t used) {
  const size_t n = std::min(used, readBuffer_.size());
  const size_t left = readBuffer_.size() - n;
  // Unread bytes move to the front: consuming 6 of 11 moves 5 down from offset 6. The two ranges
  // can overlap when less is consumed, hence memmove.
  if (left > 0 && n > 0) std::memmove(readBuffer_.data(), readBuffer_.data() + n, left);
  readBuffer_.SetSize(left);
  log_->Log(Logger::Debug, "Consumed Read Data: {}, bytes left: {}", used, left);
}

}  // namespace zarn
