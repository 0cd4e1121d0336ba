/*
 * Bytes arriving from the channel are offered to SignalDataReceived first and otherwise appended
 * to readBuffer_, from which Read, or GetReadData followed by ConsumeReadData, takes them. The
 * unread part runs from readOffset_ to the end of the buffer, and readOffset_ never passes that
 * end. Channel state goes through MapState into state_, and OnStateChange raises open and close
 * events only when the mapped value changes. No member is locked, so calls have to stay on one
 * thread.
 */
#include "zarn/protocol/rtc/peer/DataChannelStreamInterface.h"

#include <algorithm>
#include <cstring>

namespace zarn {

DataChannelStreamInterface::DataChannelStreamInterface(
    const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel, const std::string& label,
    Logger::LogComponent& log)
    : log_(log.CreateChild("dc", {{"dcid", label}})), channel_(channel) {
  // A channel that is already open sets state_ here without an open event, so the owner has to
  // check GetState; a null channel leaves the stream closed.
  if (channel_) {
    channel_->RegisterObserver(this);
    state_ = MapState(channel_->state());
  }
}

DataChannelStreamInterface::~DataChannelStreamInterface() {
  // The channel may outlive the stream: it must not report to it any more. Events posted for
  // the stream go with the message handler.
  if (channel_) channel_->UnregisterObserver();
}

rtc::StreamState DataChannelStreamInterface::MapState(
    webrtc::DataChannelInterface::DataState state) {
  switch (state) {
    case webrtc::DataChannelInterface::kConnecting:
      return rtc::SS_OPENING;
    case webrtc::DataChannelInterface::kOpen:
      return rtc::SS_OPEN;
    // Closing already counts as closed, so the close event comes at kClosing and the later kClosed
    // changes nothing.
    default:
      return rtc::SS_CLOSED;
  }
}

void DataChannelStreamInterface::OnStateChange() {
  const rtc::StreamState state = MapState(channel_->state());
  if (state == state_) return;
  state_ = state;
  log_->Log(Logger::Debug, "State changed: {}", static_cast<int>(state));
  if (state == rtc::SS_OPEN) {
    SignalEvent(this, rtc::SE_OPEN, 0);
  } else if (state == rtc::SS_CLOSED) {
    SignalEvent(this, rtc::SE_CLOSE, closeError_);
  }
}

void DataChannelStreamInterface::OnReadyToSend() {
  log_->Log(Logger::Trace, "OnChannelReady");
  const bool unread = readBuffer_.size() > readOffset_;
  SignalEvent(this, unread ? (rtc::SE_READ | rtc::SE_WRITE) : rtc::SE_WRITE, 0);
}

void DataChannelStreamInterface::OnDataChannelMessage(const webrtc::DataBuffer& buffer) {
  log_->Log(Logger::Trace, "Read: {}", buffer.size());
  bool handled = false;
  rtc::Buffer bytes(buffer.data);
  SignalDataReceived(this, &bytes, handled);
  if (handled) return;
  const size_t unread = readBuffer_.size() - readOffset_;
  // The sum may equal the limit but not pass it: with 16,777,000 bytes unread, 216 more fit and
  // 217 close the channel. The refused message is dropped, while bytes already buffered stay
  // readable.
  if (unread + bytes.size() > kMaxReadBuffer) {
    log_->Log(Logger::Error,
              "Read buffer limit exceeded: {} bytes unread, {} arriving; closing the channel",
              unread, bytes.size());
    CloseChannel();
    return;
  }
  if (readOffset_ > 0) {
    // Drop what was consumed before growing the buffer.
    std::memmove(readBuffer_.data(), readBuffer_.data() + readOffset_, unread);
    readBuffer_.SetSize(unread);
    readOffset_ = 0;
  }
  readBuffer_.AppendData(bytes.data(), bytes.size());
  SignalEvent(this, rtc::SE_READ, 0);
}

rtc::StreamResult DataChannelStreamInterface::Read(void* buffer, size_t buffer_len, size_t* read,
                                                   int*) {
  const size_t unread = readBuffer_.size() - readOffset_;
  if (unread == 0) return rtc::SR_BLOCK;
  const size_t n = std::min(buffer_len, unread);
  if (n > 0) std::memcpy(buffer, readBuffer_.data() + readOffset_, n);
  ConsumeReadData(n);
  if (read) *read = n;
  return rtc::SR_SUCCESS;
}

rtc::StreamResult DataChannelStreamInterface::Write(const void* data, size_t data_len,
                                                    size_t* written, int*) {
  log_->Log(Logger::Trace, "Write: {} bytes", data_len);
  size_t done = 0;
  if (written) *written = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // 150,000 bytes go out as messages of 65,536, 65,536 and 18,928. If the channel refuses one, the
  // result is SR_BLOCK even when earlier pieces were sent, so the caller must resume at *written
  // or those bytes go out twice.
  while (done < data_len) {
    const size_t n = std::min(kMaxMessageSize, data_len - done);
    if (!channel_ || !channel_->Send(webrtc::DataBuffer(rtc::Buffer(bytes + done, n), true))) {
      if (written) *written = done;
      return rtc::SR_BLOCK;
    }
    done += n;
  }
  if (written) *written = done;
  return rtc::SR_SUCCESS;
}

void DataChannelStreamInterface::Close() {
  // Clears an error set earlier, so a close event that follows carries 0; CloseChannel keeps the
  // error.
  closeError_ = 0;
  if (channel_) channel_->Close();
}

void DataChannelStreamInterface::CloseChannel() {
  if (channel_ && channel_->state() != webrtc::DataChannelInterface::kClosed) channel_->Close();
}

const void* DataChannelStreamInterface::GetReadData(size_t* data_len) {
  const size_t unread = readBuffer_.size() - readOffset_;
  if (data_len) *data_len = unread;
  return unread ? readBuffer_.data() + readOffset_ : nullptr;
}

void DataChannelStreamInterface::ConsumeReadData(size_t used) {
  const size_t unread = readBuffer_.size() - readOffset_;
  // Clamping keeps readOffset_ within the buffer; otherwise the unsigned subtraction that gives
  // the unread size would wrap.
  readOffset_ += std::min(used, unread);
  if (readOffset_ == readBuffer_.size()) {
    readBuffer_.SetSize(0);
    readOffset_ = 0;
  }
}

}  // namespace zarn
