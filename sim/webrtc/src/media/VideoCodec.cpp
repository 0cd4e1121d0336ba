/*
 * Sizes the four per-fragment arrays together, so one index is valid in each, and records the
 * count.
 */
#include "webrtc/VideoCodec.h"

namespace webrtc {

void RTPFragmentationHeader::VerifyAndAllocateFragmentationHeader(size_t size) {
  fragmentationOffset.resize(size);
  fragmentationLength.resize(size);
  fragmentationTimeDiff.resize(size);
  fragmentationPlType.resize(size);
  fragmentationVectorSize = static_cast<uint16_t>(size);
}

}  // namespace webrtc
