#pragma once

#include <memory>
#include <string>

#include "rtc/Buffer.h"
#include "rtc/ScopedRefPtr.h"
#include "webrtc/DataChannelInterface.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/peer/ConnectStreamInterface.h"

namespace zarn {

// The data-channel observer with its message callback renamed, since a stream is also a message
// handler whose callback has the same name.
class DataChannelObserverWithRenamedOnMessage : public webrtc::DataChannelObserver {
 public:
  void OnMessage(const webrtc::DataBuffer& buffer) final { OnDataChannelMessage(buffer); }

 protected:
  ~DataChannelObserverWithRenamedOnMessage() override = default;
  virtual void OnDataChannelMessage(const webrtc::DataBuffer& buffer) = 0;
};

// An older-stack data channel as a byte stream. Writes are cut into messages of at most 64 KiB
// that the channel queues; received messages are buffered for Read. Events are raised on the
// channel's callbacks, which come on the connection's thread; every operation belongs there.
// Created as rtc::RefCountedObject<DataChannelStreamInterface>.
class DataChannelStreamInterface : public ConnectStreamInterface,
                                   public DataChannelObserverWithRenamedOnMessage {
 public:
  static constexpr size_t kMaxMessageSize = 65536;
  // Unread bytes the stream holds at most; a message beyond it closes the channel.
  static constexpr size_t kMaxReadBuffer = 16 * 1024 * 1024;

  DataChannelStreamInterface(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel,
                             const std::string& label, Logger::LogComponent& log);

  rtc::StreamState GetState() const override { return state_; }
  rtc::StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  rtc::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override;
  const void* GetReadData(size_t* data_len) override;
  void ConsumeReadData(size_t used) override;

  // The error the close event carries once the channel reports closed.
  void SetCloseError(int error) { closeError_ = error; }
  // Closes the channel unless it is closed already.
  void CloseChannel();
  webrtc::DataChannelInterface* channel() const { return channel_.get(); }

  void OnStateChange() override;
  void OnReadyToSend() override;

 protected:
  ~DataChannelStreamInterface() override;
  void OnDataChannelMessage(const webrtc::DataBuffer& buffer) override;

 private:
  static rtc::StreamState MapState(webrtc::DataChannelInterface::DataState state);

  std::shared_ptr<Logger::LogComponent> log_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  rtc::Buffer readBuffer_;
  size_t readOffset_ = 0;  // consumed bytes at the front of readBuffer_
  rtc::StreamState state_ = rtc::SS_CLOSED;
  int closeError_ = 0;
};

}  // namespace zarn
