/*
 * Sets up libvpx's VP8 encoder for screen pictures in three stages. The configuration is filled
 * before the codec is initialised, the fixed controls follow once on the live context, and the
 * per-frame controls run before each encode. The caller keeps the configuration between stages,
 * because the per-frame step changes its quantizer range and hands the whole structure back to
 * libvpx.
 */
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"

#include <vpx/vp8cx.h>

#include <algorithm>

#include "zarn/protocol/rtc/session/video/EncoderActiveMap.h"
#include "zarn/protocol/rtc/session/video/EncoderQualityTracker.h"

namespace zarn {

bool ConfigureScreenVp8(vpx_codec_enc_cfg_t& config, uint32_t width, uint32_t height,
                        uint32_t startKbps, int32_t threads, unsigned minQuantizer) {
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) return false;
  // Timestamps and durations count 1/90000 s, so a frame at 30 fps lasts 3000 ticks.
  config.g_timebase.num = 1;
  config.g_timebase.den = 90000;
  config.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  config.g_pass = VPX_RC_ONE_PASS;
  config.g_lag_in_frames = 0;
  config.rc_dropframe_thresh = 0;
  config.rc_resize_allowed = 0;
  config.rc_end_usage = VPX_CBR;
  config.rc_undershoot_pct = 100;
  config.rc_overshoot_pct = 0;
  // The buffer sizes are milliseconds at the target bitrate: at 2000 kbps, 1000 stands for 2000
  // kilobits.
  config.rc_buf_sz = 1000;
  config.rc_buf_initial_sz = 500;
  config.rc_buf_optimal_sz = 600;
  config.rc_max_quantizer = 63;
  // Holds only until ApplyFrameVp8Controls puts the quality table's value here.
  config.rc_min_quantizer = minQuantizer;
  config.rc_target_bitrate = startKbps;
  config.kf_mode = VPX_KF_DISABLED;
  config.g_w = width;
  config.g_h = height;
  config.g_threads = static_cast<unsigned>(threads);
  return true;
}

int32_t Vp8EncoderThreads(uint32_t width, uint32_t height, uint32_t cores, uint32_t idleCores,
                          int32_t maxThreads) {
  // Widened first, so that the product cannot overflow 32 bits.
  const uint64_t pixels = uint64_t{width} * height;
  int32_t threads = 1;
  // Largest picture first. A 1920 x 1080 picture on 8 cores fails this test and gets 3 threads
  // from the next.
  if (pixels >= 1920u * 1080u && cores > 8) {
    threads = 8;
  } else if (pixels > 1280u * 960u && cores >= 6) {
    threads = 3;
  } else if (pixels > 640u * 480u && cores >= 3) {
    threads = 2;
  }
  // Half the idle cores: the others stay for the host's own capture, conversion and network
  // threads and for whatever the machine starts next, since a row that waits for a preempted
  // thread holds up the whole picture.
  threads = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(threads), idleCores / 2));
  // The outer max wins: with one idle core the half is 0, yet one thread remains, as it does for a
  // `maxThreads` of 0.
  return std::max(1, std::min(threads, maxThreads));
}

void ApplyScreenVp8Controls(vpx_codec_ctx_t& codec, int32_t tokenPartitions) {
  vpx_codec_control(&codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  // libvpx takes the base-2 logarithm of the partition count: 3 means eight partitions.
  vpx_codec_control(&codec, VP8E_SET_TOKEN_PARTITIONS, tokenPartitions);
  vpx_codec_control(&codec, VP8E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(&codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100);
}

void ApplyFrameVp8Controls(vpx_codec_ctx_t& codec, vpx_codec_enc_cfg_t& config,
                           const EncoderQualityTracker& quality, EncoderActiveMap* activeMap,
                           Logger::LogComponent& log) {
  vpx_codec_control(&codec, VP8E_SET_CPUUSED,
                    EncoderQualityTracker::CpuUsedForLevel(quality.Level()));
  if (activeMap) {
    vpx_active_map_t map{};
    map.active_map = activeMap->Data();
    // Must equal the configured picture's size in 16 x 16 macroblocks, or libvpx refuses the map.
    map.rows = static_cast<unsigned>(activeMap->BlocksDown());
    map.cols = static_cast<unsigned>(activeMap->BlocksAcross());
    if (vpx_codec_control(&codec, VP8E_SET_ACTIVEMAP, &map) != VPX_CODEC_OK) {
      log.Log(Logger::Error, "Failed to set amap");
    }
  }
  config.rc_max_quantizer = 63;
  config.rc_min_quantizer = static_cast<unsigned>(quality.ValueForLevel());
  // Passes on every field, so other changes the caller made to `config` take effect here too.
  if (vpx_codec_enc_config_set(&codec, &config) != VPX_CODEC_OK) {
    log.Log(Logger::Error, "could not set enc config qp");
  }
  if (vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD,
                        EncoderQualityTracker::StaticThresholdForLevel(quality.Level())) !=
      VPX_CODEC_OK) {
    log.Log(Logger::Error, "could not set enc config static thresh");
  }
}

}  // namespace zarn
