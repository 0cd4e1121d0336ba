/*
 * Each callback from the library is forwarded as a signal tagged with trackId_, and codec names
 * and ids are translated through EncoderIdRegistry on the way. The three questions share one path:
 * an empty optional goes out by reference, receivers may fill it, and Answer converts the result.
 * OnCurrentEncoder only reports and returns nothing.
 */
#include "zarn/protocol/rtc/peer/PC2VideoEncoderSelector.h"

#include <utility>

namespace zarn {

PC2VideoEncoderSelector::PC2VideoEncoderSelector(
    std::string trackId, std::shared_ptr<RtcPeerInterface::VideoEventSignals> signals)
    : trackId_(std::move(trackId)), signals_(std::move(signals)) {}

PC2VideoEncoderSelector::~PC2VideoEncoderSelector() = default;

void PC2VideoEncoderSelector::OnCurrentEncoder(ZRTC_SdpVideoFormatOpaque* format) {
  const std::string name = zrtc::SdpVideoFormat(format, true).GetName();
  if (signals_) signals_->currentEncoder(trackId_, EncoderIdRegistry::IdForName(name));
}

ZRTC_SdpVideoFormatOpaque* PC2VideoEncoderSelector::OnAvailableBitrate(int64_t bitrateBps) {
  // Stays empty when there are no signals or no receiver fills it, and Answer then returns null.
  std::optional<VideoCodec> answer;
  if (signals_) signals_->availableBitrate(trackId_, static_cast<long long>(bitrateBps), answer);
  return Answer(answer);
}

ZRTC_SdpVideoFormatOpaque* PC2VideoEncoderSelector::OnResolutionChange(int32_t width,
                                                                       int32_t height) {
  std::optional<VideoCodec> answer;
  if (signals_) signals_->resolutionChange(trackId_, ZSizeT<int>{width, height}, answer);
  return Answer(answer);
}

ZRTC_SdpVideoFormatOpaque* PC2VideoEncoderSelector::OnEncoderBroken() {
  std::optional<VideoCodec> answer;
  if (signals_) signals_->encoderBroken(trackId_, answer);
  return Answer(answer);
}

ZRTC_SdpVideoFormatOpaque* PC2VideoEncoderSelector::Answer(const std::optional<VideoCodec>& codec) {
  if (!codec) return nullptr;
  // Detach gives up the temporary's reference; without it the temporary's destructor would release
  // the format being returned.
  return zrtc::SdpVideoFormat(EncoderIdRegistry::NameForId(*codec), {}).Detach();
}

}  // namespace zarn
