#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "CallbackSlot.h"
#include "Object.h"
#include "PeerConnectionObject.h"
#include "api/data_channel_interface.h"
#include "api/rtc_error.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

class DataChannelObject final : public Object, public webrtc::DataChannelObserver {
 public:
  static constexpr Kind kKind = Kind::DataChannel;
  DataChannelObject(std::shared_ptr<ChannelMap> map,
                    rtc::scoped_refptr<webrtc::DataChannelInterface> channel);

  const rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::shared_ptr<CallbackSlot<int>> onStateChange = CallbackSlot<int>::Make();
  std::shared_ptr<CallbackSlot<ZRTC_DataBufferOpaque*, bool>> onMessage =
      CallbackSlot<ZRTC_DataBufferOpaque*, bool>::Make();
  std::shared_ptr<CallbackSlot<uint64_t>> onBufferedAmountChange = CallbackSlot<uint64_t>::Make();
  std::shared_ptr<CallbackSlot<ZRTC_ErrorRefOpaque*>> onSendAsyncError =
      CallbackSlot<ZRTC_ErrorRefOpaque*>::Make();

  // Sends on the signalling thread; a refused send (or `fail`) raises onSendAsyncError there.
  void SendAsync(rtc::CopyOnWriteBuffer data, bool binary, bool fail);
  // Raises onSendAsyncError with `error`, lent for the call.
  void RaiseSendError(webrtc::RTCError error);

  // Attaches the engine observer, once; the engine keeps messages until then and hands them over
  // on the signalling thread before this returns. Messages the test driver fired meanwhile
  // (Arrive) are handed over the same way.
  void Observe();
  // A message the test driver fires as if the engine had received it, on the signalling thread:
  // like the engine's, it waits for the observer.
  void Arrive(const webrtc::DataBuffer& buffer);

  // webrtc::DataChannelObserver, on the signalling thread.
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sentDataSize) override;

 private:
  ~DataChannelObject() override;
  void LastReleased() override;

  std::shared_ptr<ChannelMap> map_;
  std::once_flag observed_;
  bool observing_ = false;
  // Signalling thread only.
  bool delivering_ = false;
  std::vector<webrtc::DataBuffer> early_;
};

}  // namespace zrtcimpl
