#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

RtcVideoEncoderInterface::~RtcVideoEncoderInterface() = default;

}  // namespace zarn
