/*
 * Connects the engine's encoder selection to the host's callbacks. The engine owns one adapter per
 * sender, and the adapter reads the current selector and any pending codec switch from the shared
 * SenderState. A pending switch is answered directly; otherwise the question goes to the host's
 * selector, if there is one. Host callbacks run without the state's mutex, on a selector kept
 * alive by a temporary reference.
 */
#include "SelectorObject.h"

#include "EncoderAdapter.h"
#include "Export.h"
#include "Journal.h"

namespace zrtcimpl {
namespace {

class SelectorAdapter final : public webrtc::VideoEncoderFactory::EncoderSelectorInterface {
 public:
  explicit SelectorAdapter(std::shared_ptr<SenderState> state) : state_(std::move(state)) {}

  void OnCurrentEncoder(const webrtc::SdpVideoFormat& format) override {
    SelectorObject* selector = Take();
    {
      std::lock_guard lock(state_->mutex);
      // The switch is finished only once the engine reports an encoder of the wanted codec; a
      // report of another codec leaves it pending.
      if (state_->pendingSwitch && state_->pendingSwitch->IsSameCodec(format)) {
        JournalLine("zrtc codec switch done: " + format.name);
        state_->pendingSwitch.reset();
      }
    }
    if (selector != nullptr) {
      // Lent to the callback: the reference from creation is dropped right after Invoke returns.
      auto* lent = new FormatObject(format);
      selector->current->Invoke(Give<ZRTC_SdpVideoFormatOpaque>(lent));
      lent->Release();
      selector->Release();
    }
  }

  // A rate that is not finite reaches the host as 0.
  absl::optional<webrtc::SdpVideoFormat> OnAvailableBitrate(const webrtc::DataRate& rate) override {
    return Answer(0, rate.bps_or(0), 0);
  }
  absl::optional<webrtc::SdpVideoFormat> OnResolutionChange(
      const webrtc::RenderResolution& resolution) override {
    return Answer(1, resolution.Width(), resolution.Height());
  }
  absl::optional<webrtc::SdpVideoFormat> OnEncoderBroken() override { return Answer(2, 0, 0); }

 private:
  // The selector with a reference for the call, or null.
  SelectorObject* Take() {
    // The reference is added under the lock, so a host replacing the selector at that moment
    // cannot free it before the call. The caller must release it.
    std::lock_guard lock(state_->mutex);
    if (state_->selector != nullptr) state_->selector->AddRef();
    return state_->selector;
  }

  absl::optional<webrtc::SdpVideoFormat> Answer(int question, int64_t a, int64_t b) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->pendingSwitch) {
        return state_->pendingSwitch;  // the host's chosen codec goes first
      }
    }
    SelectorObject* selector = Take();
    if (selector == nullptr) {
      return absl::nullopt;
    }
    // Called unlocked, so the callback may itself set another selector on this sender.
    auto answer = selector->Ask(question, a, b);
    selector->Release();
    return answer;
  }

  const std::shared_ptr<SenderState> state_;
};

}  // namespace

// Turns a question number into the matching host callback: 0 is bitrate with a in bits per second,
// 1 is resolution with a as width and b as height, and the rest is a broken encoder. No answer, or
// a handle that is not a format, gives nullopt.
absl::optional<webrtc::SdpVideoFormat> SelectorObject::Ask(int question, int64_t a, int64_t b) {
  ZRTC_SdpVideoFormatOpaque* out = nullptr;
  switch (question) {
    case 0:
      bitrate->Invoke(a, &out);
      break;
    case 1:
      resolution->Invoke(static_cast<int32_t>(a), static_cast<int32_t>(b), &out);
      break;
    default:
      broken->Invoke(&out);
      break;
  }
  if (out == nullptr) {
    return absl::nullopt;
  }
  auto* format = As<FormatObject>(out, "ZarnVideoEncoderSelector answer");
  if (format == nullptr) {
    return absl::nullopt;
  }
  // Copied before the release, which may destroy the object.
  absl::optional<webrtc::SdpVideoFormat> answer = format->format;
  format->Release();  // the answer carried one reference
  return answer;
}

std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> MakeSelectorAdapter(
    std::shared_ptr<SenderState> state) {
  return std::make_unique<SelectorAdapter>(std::move(state));
}

// Defined here because the header only declares SelectorObject, and Release needs the full type.
SenderState::~SenderState() {
  if (selector != nullptr) selector->Release();
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_ZarnVideoEncoderSelectorOpaque* ZRTC_ZarnVideoEncoderSelector_Create(void) {
  if (ShouldFail("ZRTC_ZarnVideoEncoderSelector_Create")) {
    return nullptr;
  }
  return Give<ZRTC_ZarnVideoEncoderSelectorOpaque>(new SelectorObject);
}

// Defines one exported registration function per event. It returns what Register gives, or null
// for a bad handle or a null function.
#define ZRTC_SELECTOR_CALLBACK(Event, member, Fn)                                                \
  ZRTC_EXPORT void* ZRTC_AddCallback_ZarnVideoEncoderSelector_##Event(                           \
      ZRTC_ZarnVideoEncoderSelectorOpaque* selector, void* context, Fn fn) {                     \
    auto* s = As<SelectorObject>(selector, "ZRTC_AddCallback_ZarnVideoEncoderSelector_" #Event); \
    return s == nullptr || fn == nullptr ? nullptr : s->member->Register(context, fn);           \
  }
ZRTC_SELECTOR_CALLBACK(OnCurrentEncoder, current, ZRTC_ZarnVideoEncoderSelector_OnCurrentEncoder)
ZRTC_SELECTOR_CALLBACK(OnAvailableBitrate, bitrate,
                       ZRTC_ZarnVideoEncoderSelector_OnAvailableBitrate)
ZRTC_SELECTOR_CALLBACK(OnResolutionChange, resolution,
                       ZRTC_ZarnVideoEncoderSelector_OnResolutionChange)
ZRTC_SELECTOR_CALLBACK(OnEncoderBroken, broken, ZRTC_ZarnVideoEncoderSelector_OnEncoderBroken)
#undef ZRTC_SELECTOR_CALLBACK
