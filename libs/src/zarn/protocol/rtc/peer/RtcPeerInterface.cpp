/*
 * Gives the optional operations their base answers, those of an older-stack connection: not zrtc,
 * the legacy stack kind, codec switches refused with false, no encoder or decoder factory, and
 * gateway hints ignored.
 */
#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"

namespace zarn {

RtcPeerInterface::~RtcPeerInterface() = default;

void RtcPeerInterface::SetGatewayHint(const HostEndpoint&) {}

bool RtcPeerInterface::IsZrtcConnection() { return false; }

bool RtcPeerInterface::SetSendingCodec(std::string, VideoCodec) { return false; }

bool RtcPeerInterface::SetSendingCodec(std::string, int32_t) { return false; }

int32_t RtcPeerInterface::GetStackKind() { return kLegacyStackKind; }

zrtc::ZarnVideoEncoderFactory* RtcPeerInterface::GetVideoEncoderFactory() { return nullptr; }

zrtc::ZarnVideoDecoderFactory* RtcPeerInterface::GetVideoDecoderFactory() { return nullptr; }

}  // namespace zarn
