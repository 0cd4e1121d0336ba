// The older stack's incoming-packet call: a pass-through frame transformer on the audio
// receivers of a connection that raises the connection's audio-payload callback once per payload
// and hands the payload on unchanged.

#include <map>
#include <mutex>

#include "Export.h"
#include "PeerConnectionObject.h"
#include "api/frame_transformer_interface.h"
#include "zrtc/ZrtcLegacy.h"

namespace zrtcimpl {
namespace {

// Each tapped receiver gets its own tap, while all taps of a connection share one callback slot.
// The engine registers where frames go on, and the mutex guards those targets against frames
// passing at the same time.
class PayloadTap : public webrtc::FrameTransformerInterface {
 public:
  explicit PayloadTap(std::shared_ptr<CallbackSlot<>> slot) : slot_(std::move(slot)) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    // Raised before the target is looked up, so a payload counts even when no target is registered
    // and the frame is dropped.
    slot_->Invoke();
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      // A target registered for the frame's SSRC wins over the general one. The lock covers only
      // the lookup: the local reference keeps the target alive, and the engine's code runs without
      // the mutex held.
      std::lock_guard lock(mutex_);
      auto it = sinks_.find(frame->GetSsrc());
      callback = it != sinks_.end() ? it->second : callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(
      rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(
      rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_.erase(ssrc);
  }

 private:
  const std::shared_ptr<CallbackSlot<>> slot_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

}  // namespace

// Does nothing for a null or non-audio receiver, so callers can pass every receiver they have.
void TapAudioPayloads(const std::shared_ptr<CallbackSlot<>>& slot,
                      const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver) {
  if (!receiver || receiver->media_type() != cricket::MEDIA_TYPE_AUDIO) return;
  receiver->SetDepacketizerToDecoderFrameTransformer(rtc::make_ref_counted<PayloadTap>(slot));
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT void* ZRTC_Legacy_AddCallback_PeerConnection_OnAudioPayload(
    ZRTC_PeerConnectionOpaque* pc, void* context, ZRTC_Legacy_PeerConnection_OnAudioPayload fn) {
  auto* p = As<PeerConnectionObject>(pc, "ZRTC_Legacy_AddCallback_PeerConnection_OnAudioPayload");
  if (p == nullptr || fn == nullptr || !p->pc) return nullptr;
  // Registered before any tap is installed, so the first tapped payload already finds this
  // callback.
  void* registration = p->onAudioPayload->Register(context, fn);
  bool first = false;
  {
    // The flag flips under the lock, so of several concurrent registrations just one walks the
    // existing receivers; a second walk would replace their taps. The lock is released before
    // GetReceivers, which may wait for the signalling thread.
    std::lock_guard lock(p->audioTapMutex);
    first = !p->audioTapped;
    p->audioTapped = true;
  }
  // Receivers that exist already; later ones are tapped as they arrive.
  if (first) {
    for (const auto& receiver : p->pc->GetReceivers())
      TapAudioPayloads(p->onAudioPayload, receiver);
  }
  return registration;
}
