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
// The encoder threads for a `width` x `height` picture on `cores` physical cores of which
// `idleCores` are idle lately (CPUInfo::GetIdleCoreCount), at most `maxThreads` and at least 1.
// libvpx's VP8 threads share a picture by rows of macroblocks and wait for each other by
// spinning: threads that the picture cannot keep busy add nothing, and on cores that other work
// keeps busy the spinning ones take the time slices the working ones need (a 1080p frame took
// seventeen times as long with 16 threads as with one). The count grows with the picture as the
// real-time guidance for libvpx's VP8 has it (1 up to 640 x 480, 2 up to 1280 x 960 on 3 cores
// or more, 3 above on 6 or more, 8 from 1920 x 1080 on more than 8), and never passes half the
// idle cores (a screen update often changes a few rows only, whose threads then spin on the rest
// whenever one of them waits for a core).
int32_t Vp8EncoderThreads(uint32_t width, uint32_t height, uint32_t cores, uint32_t idleCores,
                          int32_t maxThreads);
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
