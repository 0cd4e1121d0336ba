#pragma once

#include <memory>
#include <string>

#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

namespace zarn {

// Turns the library's encoder questions for one video sender into the peer connection's video
// events. It decides nothing itself: an answer a receiver stores becomes the format handed back
// (by the codec table's name, "Unknown" for a code it does not hold, no parameters); with no
// answer the library keeps its encoder. Runs on the library thread that asks; the receivers run
// there too. The signals are shared with the peer connection, which keeps them alive.
class PC2VideoEncoderSelector : public zrtc::ZarnVideoEncoderSelectorBase {
 public:
  PC2VideoEncoderSelector(std::string trackId,
                          std::shared_ptr<RtcPeerInterface::VideoEventSignals> signals);
  ~PC2VideoEncoderSelector() override;

  const std::string& trackId() const { return trackId_; }

  void OnCurrentEncoder(ZRTC_SdpVideoFormatOpaque* format) override;
  ZRTC_SdpVideoFormatOpaque* OnAvailableBitrate(int64_t bitrateBps) override;
  ZRTC_SdpVideoFormatOpaque* OnResolutionChange(int32_t width, int32_t height) override;
  ZRTC_SdpVideoFormatOpaque* OnEncoderBroken() override;

 private:
  // The answer as a format carrying one reference for the library, or null.
  static ZRTC_SdpVideoFormatOpaque* Answer(const std::optional<VideoCodec>& codec);

  std::string trackId_;
  std::shared_ptr<RtcPeerInterface::VideoEventSignals> signals_;
};

}  // namespace zarn
