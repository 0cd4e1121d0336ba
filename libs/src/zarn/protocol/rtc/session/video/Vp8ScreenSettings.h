#pragma once

#include <cstdint>

#include <vpx/vpx_encoder.h>

#include "zarn/base/Logger.h"

namespace zarn {

class EncoderActiveMap;
class EncoderQualityTracker;

// The libvpx settings the host's VP8 encoders share for desktop pictures: one pass, constant
// bitrate, no lag, no frame dropping or resizing by libvpx, key frames only on request.
// Fills `config` from libvpx's defaults; false when libvpx has none.
bool ConfigureScreenVp8(vpx_codec_enc_cfg_t& config, uint32_t width, uint32_t height,
                        uint32_t startKbps, int32_t threads, unsigned minQuantizer);
// The codec controls set once after vpx_codec_enc_init: screen content, token partitions, no
// noise reduction, intra frames up to the full target.
void ApplyScreenVp8Controls(vpx_codec_ctx_t& codec, int32_t tokenPartitions);
// Before each frame: speed, quantizer range and static threshold for the quality level, and the
// blocks to encode from `activeMap` (none given: libvpx encodes every block). Failures are
// logged; the frame is still encoded.
void ApplyFrameVp8Controls(vpx_codec_ctx_t& codec, vpx_codec_enc_cfg_t& config,
                           const EncoderQualityTracker& quality, EncoderActiveMap* activeMap,
                           Logger::LogComponent& log);

}  // namespace zarn
