#pragma once

#include <cstdint>

#include <vpx/vpx_encoder.h>

namespace zarn {

// The libvpx settings the host's VP8 encoders share for desktop pictures: one pass, constant
// bitrate, no lag, no frame dropping or resizing by libvpx, key frames only on request.
// Fills `config` from libvpx's defaults; false when libvpx has none.
bool ConfigureScreenVp8(vpx_codec_enc_cfg_t& config, uint32_t width, uint32_t height,
                        uint32_t startKbps, int32_t threads, unsigned minQuantizer);
// The codec controls set once after vpx_codec_enc_init: screen content, token partitions, no
// noise reduction, intra frames up to the full target.
void ApplyScreenVp8Controls(vpx_codec_ctx_t& codec, int32_t tokenPartitions);

}  // namespace zarn
