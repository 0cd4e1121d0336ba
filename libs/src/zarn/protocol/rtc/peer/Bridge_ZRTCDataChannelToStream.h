#pragma once

#include <cstdint>
#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/rtc/peer/ConnectStreamInterface.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zarn {

// A zrtc data channel as a byte stream: received messages are buffered for Read, writes are cut
// into chunks within a window over the channel's buffered amount, and every stream event is
// raised on the given runner. Channel callbacks only post there; Read, Write, the read-data pair
// and Close belong on that runner too.
class Bridge_ZRTCDataChannelToStream : public ConnectStreamInterface {
 public:
  static constexpr uint64_t kWritableThreshold = 0x80000;  // 524,288
  static constexpr uint64_t kWriteWindow = 0x400000;       // 4,194,304
  static constexpr uint64_t kChunkSize = 0x40000;          // 262,144
  // Unread bytes the stream holds at most; a message beyond it closes the channel.
  static constexpr uint64_t kMaxReadBuffer = 16 * 1024 * 1024;

  // Takes the channel over.
  Bridge_ZRTCDataChannelToStream(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner,
                                 zrtc::DataChannel& channel);
  ~Bridge_ZRTCDataChannelToStream() override;

  rtc::StreamState GetState() const override { return state_; }
  rtc::StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  rtc::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override { CloseWithError(0); }
  // Closes the channel; the later close event carries `error`.
  void CloseWithError(int error);
  const void* GetReadData(size_t* data_len) override;
  void ConsumeReadData(size_t used) override;

 private:
  void OnState(int state);
  void OnMessage(const zrtc::DataBuffer& buffer);
  void OnBufferedAmount(uint64_t amount);
  void OnSendError(const std::string& text);

  zrtc::DataChannel channel_;
  rtc::StreamState state_ = rtc::SS_OPENING;
  TrackedRunner runner_;
  std::shared_ptr<Logger::LogComponent> log_;
  uint64_t bufferedAmount_ = 0;
  int closeError_ = 0;
  rtc::Buffer readBuffer_;
  uint64_t writableThreshold_ = kWritableThreshold;
  uint64_t writeWindow_ = kWriteWindow;
  uint64_t chunkSize_ = kChunkSize;
};

}  // namespace zarn
