// The software encoders against their plain libraries on 300 synthetic 1080p screen frames (a
// window's text scrolling on a still desktop), same run. VP8: RtcVPXEncoder, capture composition
// included, against libvpx called directly with the same configuration, per-frame controls and
// active map; and a frame with 2 % of its area changed against a frame that changed everywhere,
// both once the encoder has settled after its key frame.
// AV1 (i420 and i444 10-bit): AV1AOMEncoder against libaom called directly with the same
// configuration and controls. Each run decodes its output afterwards and reports the luma PSNR.
#include <benchmark/benchmark.h>

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "BenchRatio.h"
#include "win32/LoaderSim.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/encoder/AV1AOMEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/session/video/EncoderActiveMap.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"
#include "zarn/protocol/rtc/session/video/testing/SyntheticScreen.h"

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 300;
constexpr int kDistinct = 16;  // screens cycled through (memory)
constexpr int64_t kBitrate = 8'000'000;
// Our encoders meter their output against the bitrate on the monotonic clock and drop frames on an
// overshoot. Frames fed as fast as they encode would overshoot and be dropped, which would make a
// run look cheaper than the reference; the clock therefore moves a frame's time (the encoders'
// default 60 fps) per frame, without sleeping.
constexpr uint64_t kFrameUs = 1'000'000 / 60;

zarn::LogComponentPtr Log() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
  return log;
}

// The kinds of change from frame to frame.
enum class Change { Scroll, Small, Full };

const zarn::Rect& SmallArea() {
  // 2 % of the frame.
  static const zarn::Rect area{600, 400, 320, 130};
  return area;
}

// Screen `index` of a change kind, in `format` (i420, or i444 10-bit from the same picture).
zarn::BitmapBuffer Screen(Change change, int index, zarn::PixelFormat format) {
  zarn::CPUMemoryBitmapStorageFactory factory;
  auto storage = factory.Create(zarn::PixelFormat::I420, {kWidth, kHeight}, {});
  const zarn::I420Access* p = storage->GetI420Access();
  const auto sy = static_cast<int32_t>(p->strideY), su = static_cast<int32_t>(p->strideU),
             sv = static_cast<int32_t>(p->strideV);
  const zarn::test::SyntheticScreen screen =
      change == Change::Full ? zarn::test::SyntheticScreen(kWidth, kHeight, {0, 0, kWidth, kHeight})
                             : zarn::test::SyntheticScreen(kWidth, kHeight);
  screen.DrawDesktop(p->dataY, sy, p->dataU, su, p->dataV, sv);
  const int32_t offset = change == Change::Small ? 0 : index * 3;
  screen.DrawText(offset, screen.Window(), p->dataY, sy, p->dataU, su, p->dataV, sv);
  if (change == Change::Small) {
    screen.DrawText(index * 3, SmallArea(), p->dataY, sy, p->dataU, su, p->dataV, sv);
  }
  if (format == zarn::PixelFormat::I420) return zarn::BitmapBuffer(storage);
  auto wide = factory.Create(format, {kWidth, kHeight}, {});
  const zarn::YuvPlanarAccess* w = wide->GetPlanarAccess();
  for (int32_t y = 0; y < kHeight; ++y) {
    auto* ly = reinterpret_cast<uint16_t*>(w->DataY() + y * w->StrideY());
    auto* lu = reinterpret_cast<uint16_t*>(w->DataU() + y * w->StrideU());
    auto* lv = reinterpret_cast<uint16_t*>(w->DataV() + y * w->StrideV());
    for (int32_t x = 0; x < kWidth; ++x) {
      ly[x] = static_cast<uint16_t>(p->dataY[y * sy + x] << 2);
      lu[x] = static_cast<uint16_t>(p->dataU[(y / 2) * su + x / 2] << 2);
      lv[x] = static_cast<uint16_t>(p->dataV[(y / 2) * sv + x / 2] << 2);
    }
  }
  return zarn::BitmapBuffer(wide);
}

std::vector<zarn::BitmapBuffer> Screens(Change change, zarn::PixelFormat format) {
  std::vector<zarn::BitmapBuffer> screens;
  for (int i = 0; i < kDistinct; ++i) screens.push_back(Screen(change, i, format));
  return screens;
}

zarn::Rect Changed(Change change) {
  if (change == Change::Small) return SmallArea();
  if (change == Change::Full) return {0, 0, kWidth, kHeight};
  return zarn::test::SyntheticScreen(kWidth, kHeight).Window();
}

// Luma PSNR of a decoded plane against the source, samples of `bytes` bytes at `peak`.
double Psnr(const uint8_t* plane, int stride, const zarn::BitmapBuffer& source, int bytes,
            double peak) {
  const zarn::YuvPlanarAccess* s = source.GetStorage()->GetPlanarAccess();
  double error = 0;
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      double a = 0, b = 0;
      if (bytes == 2) {
        uint16_t va = 0, vb = 0;
        std::memcpy(&va, plane + y * stride + x * 2, 2);
        std::memcpy(&vb, s->DataY() + y * s->StrideY() + x * 2, 2);
        a = va;
        b = vb;
      } else {
        a = plane[y * stride + x];
        b = s->DataY()[y * s->StrideY() + x];
      }
      error += (a - b) * (a - b);
    }
  }
  const double mse = error / (double{kWidth} * kHeight);
  return mse == 0 ? 99.0 : 10 * std::log10(peak * peak / mse);
}

// The mean PSNR of the VP8 images over the screens they encoded.
double Vp8Psnr(const std::vector<std::vector<uint8_t>>& images,
               const std::vector<zarn::BitmapBuffer>& screens) {
  vpx_codec_ctx_t decoder{};
  vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0);
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    if (vpx_codec_decode(&decoder, images[i].data(), static_cast<unsigned>(images[i].size()),
                         nullptr, 0) != VPX_CODEC_OK)
      continue;
    vpx_codec_iter_t iter = nullptr;
    if (const vpx_image_t* picture = vpx_codec_get_frame(&decoder, &iter)) {
      sum += Psnr(picture->planes[0], picture->stride[0], screens[i % kDistinct], 1, 255);
      ++n;
    }
  }
  vpx_codec_destroy(&decoder);
  return n ? sum / n : 0;
}

double Av1Psnr(const std::vector<std::vector<uint8_t>>& images,
               const std::vector<zarn::BitmapBuffer>& screens, bool wide) {
  aom_codec_ctx_t decoder{};
  aom_codec_dec_init(&decoder, aom_codec_av1_dx(), nullptr, 0);
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    if (aom_codec_decode(&decoder, images[i].data(), images[i].size(), nullptr) != AOM_CODEC_OK)
      continue;
    aom_codec_iter_t iter = nullptr;
    if (const aom_image_t* picture = aom_codec_get_frame(&decoder, &iter)) {
      sum += Psnr(picture->planes[0], picture->stride[0], screens[i % kDistinct], wide ? 2 : 1,
                  wide ? 1023 : 255);
      ++n;
    }
  }
  aom_codec_destroy(&decoder);
  return n ? sum / n : 0;
}

// The unit of work is a frame that came out encoded: a frame our encoders dropped (over the
// bitrate) costs its admission but yields nothing, so counting it would flatter a run.
// `images` holds one entry per frame fed, empty for a dropped one; `from` skips a warm-up.
void Finish(benchmark::State& state, double psnr, const std::vector<std::vector<uint8_t>>& images,
            size_t from = 0) {
  int64_t encoded = 0;
  size_t bytes = 0;
  for (size_t i = from; i < images.size(); ++i) {
    encoded += images[i].empty() ? 0 : 1;
    bytes += images[i].size();
  }
  state.SetItemsProcessed(encoded);
  state.counters["psnr"] = psnr;
  state.counters["dropped"] = static_cast<double>(state.iterations() - encoded);
  state.counters["bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(encoded, 1));
}

// ---- VP8 ----

// The share of the 16×16 blocks libvpx is told to encode: the blocks still active in the map
// plus those `changed` touches.
double ActiveShare(const std::vector<uint8_t>& map, const zarn::Rect& changed) {
  zarn::EncoderActiveMap marked(Log());
  marked.MarkDirtyRects({}, kWidth, kHeight);  // sized to the frame
  if (map.size() != marked.Map().size()) return 1;
  std::copy(map.begin(), map.end(), marked.Data());
  marked.MarkDirtyRects(std::span(&changed, 1), kWidth, kHeight);
  return double(std::count(marked.Map().begin(), marked.Map().end(), 1)) /
         double(marked.Map().size());
}

// `warmup` frames are encoded untimed first: the key frame, and the refinement after it in which
// every block stays active until the picture has converged. The timed frames then show what a
// frame of that kind of change costs once the encoder has settled.
// The threads our VP8 encoder chose last (by the picture and the idle cores): the plain
// reference encodes with as many, so that both do the same work.
unsigned gOurVp8Threads = 0;

void RunOurVp8(benchmark::State& state, Change change, int warmup = 0) {
  const auto screens = Screens(change, zarn::PixelFormat::I420);
  zarn::test::ManualClock clock;
  RtcVPXEncoder encoder(Log(), 16);
  ZRTC_VideoEncoderInitInfo init{};
  init.width = kWidth;
  init.height = kHeight;
  init.startBitrateKbps = kBitrate / 1024;
  init.codec = 1;
  encoder.InitEncode(init);
  gOurVp8Threads = encoder.Config().g_threads;
  state.counters["threads"] = gOurVp8Threads;
  ZRTC_RateControlParameters rates{};
  rates.bitrateBps = kBitrate;
  encoder.SetRates(rates);
  std::vector<std::vector<uint8_t>> images;
  encoder.OnEncodedFrame.connect([&](const zarn::RtcVideoEncoderInterface::RtcEncodedFrame& f) {
    images.emplace_back(f.data.data(), f.data.data() + f.data.size());
  });
  zarn::test::CompositedDesktop desktop;
  zarn::RtcVideoEncoderInterface::RtcEncodeInfo info;
  int i = 0;
  const auto encode = [&] {
    info.bitmap = desktop.Frame(screens[i % kDistinct],
                                {i == 0 ? zarn::Rect{0, 0, kWidth, kHeight} : Changed(change)});
    info.keyFrameRequested = i == 0;
    benchmark::DoNotOptimize(encoder.Encode(info));
    images.resize(i + 1);  // a dropped frame leaves its entry empty
    clock.AdvanceUs(kFrameUs);
    ++i;
  };
  while (i < warmup) encode();
  double active = 0;
  for (auto _ : state) {
    if (warmup > 0) {
      state.PauseTiming();
      active += ActiveShare(encoder.Control().ActiveMap().Map(), Changed(change));
      state.ResumeTiming();
    }
    encode();
  }
  Finish(state, Vp8Psnr(images, screens), images, static_cast<size_t>(warmup));
  if (warmup > 0) {
    state.counters["active_pct"] =
        100 * active / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  }
}

void BM_Vp8Ours(benchmark::State& state) { RunOurVp8(state, Change::Scroll); }
// The pair compares settled encoders, each after the same untimed warm-up.
constexpr int kSettleFrames = 60;
void BM_Vp8OursSmallChange(benchmark::State& state) {
  RunOurVp8(state, Change::Small, kSettleFrames);
}
void BM_Vp8OursFullChange(benchmark::State& state) {
  RunOurVp8(state, Change::Full, kSettleFrames);
}

// libvpx as a plain user would set it up for the same stream.
void BM_Vp8PlainLibvpx(benchmark::State& state) {
  const auto screens = Screens(Change::Scroll, zarn::PixelFormat::I420);
  const uint32_t threads =
      gOurVp8Threads != 0 ? gOurVp8Threads : std::min<uint32_t>(CPUInfo::GetCoreCount(), 16);
  state.counters["threads"] = threads;
  vpx_codec_enc_cfg_t config{};
  zarn::ConfigureScreenVp8(config, kWidth, kHeight, kBitrate / 1024, static_cast<int32_t>(threads),
                           0);
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, VPX_CODEC_USE_OUTPUT_PARTITION);
  zarn::ApplyScreenVp8Controls(codec, 3);
  zarn::EncoderQualityTracker quality(Log());
  quality.SetQualityTable(RtcVPXEncoder::QualityTable());
  quality.SetLevel(static_cast<uint32_t>(kBitrate));
  zarn::EncoderActiveMap map(Log());
  std::vector<std::vector<uint8_t>> images;
  vpx_image_t image;
  static uint8_t placeholder[1];
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, kWidth, kHeight, 1, placeholder);
  int64_t pts = 0;
  int i = 0;
  for (auto _ : state) {
    const zarn::BitmapBuffer& frame = screens[i % kDistinct];
    const zarn::Rect changed = i == 0 ? zarn::Rect{0, 0, kWidth, kHeight} : Changed(Change::Scroll);
    map.MarkDirtyRects(std::span<const zarn::Rect>(&changed, 1), kWidth, kHeight);
    if (i == 0) map.SetAll(1);
    vpx_codec_control(&codec, VP8E_SET_CPUUSED,
                      zarn::EncoderQualityTracker::CpuUsedForLevel(quality.Level()));
    vpx_active_map_t active{map.Data(), static_cast<unsigned>(map.BlocksDown()),
                            static_cast<unsigned>(map.BlocksAcross())};
    vpx_codec_control(&codec, VP8E_SET_ACTIVEMAP, &active);
    vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD,
                      zarn::EncoderQualityTracker::StaticThresholdForLevel(quality.Level()));
    config.rc_target_bitrate = static_cast<unsigned>(kBitrate * 0.85 / 1024);
    config.rc_min_quantizer = static_cast<unsigned>(quality.ValueForLevel());
    vpx_codec_enc_config_set(&codec, &config);
    const zarn::I420Access* p = frame.GetStorage()->GetI420Access();
    image.planes[0] = p->dataY;
    image.planes[1] = p->dataU;
    image.planes[2] = p->dataV;
    image.stride[0] = static_cast<int>(p->strideY);
    image.stride[1] = static_cast<int>(p->strideU);
    image.stride[2] = static_cast<int>(p->strideV);
    vpx_codec_encode(&codec, &image, pts, 1500, i == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    pts += 1500;
    std::vector<uint8_t> out;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const uint8_t*>(packet->data.frame.buf);
      out.insert(out.end(), data, data + packet->data.frame.sz);
    }
    images.push_back(std::move(out));
    ++i;
  }
  vpx_codec_destroy(&codec);
  Finish(state, Vp8Psnr(images, screens), images);
}

// ---- AV1 ----

void RunOurAv1(benchmark::State& state, zarn::PixelFormat format) {
  const auto screens = Screens(Change::Scroll, format);
  zarn::test::ManualClock clock;
  zarn::AV1AOMEncoder encoder(Log(), zarn::RtcAV1AOMEncoderFactory::kMaxThreads);
  ZRTC_VideoEncoderInitInfo init{};
  init.startBitrateKbps = kBitrate / 1024;
  encoder.InitEncode(init);
  ZRTC_RateControlParameters rates{};
  rates.bitrateBps = kBitrate;
  encoder.SetRates(rates);
  std::vector<std::vector<uint8_t>> images;
  encoder.OnEncodedFrame.connect([&](const zarn::RtcVideoEncoderInterface::RtcEncodedFrame& f) {
    images.emplace_back(f.data.data(), f.data.data() + f.data.size());
  });
  // The capture delivers i420 screens: a 10-bit 4:4:4 frame reaches the encoder as composed,
  // through the compose seam, which ignores the capture it is handed; that capture is made once,
  // outside the timing, as the reference has no composition either.
  const auto i420 = Screens(Change::Scroll, zarn::PixelFormat::I420);
  const bool composed = format != zarn::PixelFormat::I420;
  int i = 0;
  if (composed) {
    encoder.Pipeline().SetComposeFunction(
        [&](const auto&, zarn::BitmapBuffer&, zarn::BitmapStorageFactory&, zarn::ComposeStats&) {
          return zarn::CompositorFrame{screens[i % kDistinct], {Changed(Change::Scroll)}};
        });
  }
  zarn::test::CompositedDesktop desktop;
  zarn::RtcVideoEncoderInterface::RtcEncodeInfo info;
  if (composed) info.bitmap = desktop.Frame(i420[0]);
  for (auto _ : state) {
    if (!composed) {
      info.bitmap = desktop.Frame(i420[i % kDistinct], {i == 0 ? zarn::Rect{0, 0, kWidth, kHeight}
                                                               : Changed(Change::Scroll)});
    }
    info.keyFrameRequested = i == 0;
    benchmark::DoNotOptimize(encoder.Encode(info));
    images.resize(i + 1);  // a dropped frame leaves its entry empty
    clock.AdvanceUs(kFrameUs);
    ++i;
  }
  Finish(state, Av1Psnr(images, screens, format != zarn::PixelFormat::I420), images);
}

void RunPlainLibaom(benchmark::State& state, zarn::PixelFormat format) {
  const auto screens = Screens(Change::Scroll, format);
  const bool wide = format != zarn::PixelFormat::I420;
  const int threads = std::min(32, CPUInfo::GetLogicalCoreCount());
  aom_codec_enc_cfg_t config{};
  aom_codec_enc_config_default(aom_codec_av1_cx(), &config, AOM_USAGE_REALTIME);
  config.g_threads = static_cast<unsigned>(threads);
  config.g_profile = wide ? 1 : 0;
  config.g_w = kWidth;
  config.g_h = kHeight;
  config.g_bit_depth = wide ? AOM_BITS_10 : AOM_BITS_8;
  config.g_input_bit_depth = wide ? 10 : 8;
  config.g_timebase = {1, 90000};
  config.g_error_resilient = 0;
  config.g_pass = AOM_RC_ONE_PASS;
  config.g_lag_in_frames = 0;
  config.rc_dropframe_thresh = 0;
  config.rc_end_usage = AOM_VBR;
  config.rc_target_bitrate = kBitrate / 1024;
  config.rc_min_quantizer = 12;
  config.rc_max_quantizer = 63;
  config.rc_undershoot_pct = 50;
  config.rc_overshoot_pct = 100;
  config.rc_buf_sz = 3000;
  config.rc_buf_initial_sz = 2100;
  config.rc_buf_optimal_sz = 1500;
  config.kf_mode = AOM_KF_DISABLED;
  aom_codec_ctx_t codec{};
  aom_codec_enc_init(&codec, aom_codec_av1_cx(), &config, wide ? AOM_CODEC_USE_HIGHBITDEPTH : 0);
  const auto tiles = zarn::AV1AOMEncoder::TilesFor(threads, kWidth, kHeight);
  // As the encoder does: libaom 3.6 crashes on moving high-bit-depth screen content.
  const int content = wide ? AOM_CONTENT_DEFAULT : AOM_CONTENT_SCREEN;
  const std::pair<int, int> controls[] = {{AV1E_SET_ROW_MT, 1},
                                          {AV1E_SET_TILE_COLUMNS, tiles.columns},
                                          {AV1E_SET_TILE_ROWS, tiles.rows},
                                          {AV1E_SET_COLOR_RANGE, 1},
                                          {AV1E_SET_TUNE_CONTENT, content},
                                          {AV1E_SET_AQ_MODE, 0},
                                          {AV1E_SET_ENABLE_PALETTE, 1},
                                          {AV1E_SET_ENABLE_INTRABC, 0},
                                          {AV1E_SET_ENABLE_TPL_MODEL, 0},
                                          {AV1E_SET_ENABLE_ORDER_HINT, 0},
                                          {AV1E_SET_ENABLE_OBMC, 0},
                                          {AV1E_SET_ALLOW_WARPED_MOTION, 0},
                                          {AV1E_SET_ENABLE_WARPED_MOTION, 0},
                                          {AV1E_SET_ENABLE_GLOBAL_MOTION, 0},
                                          {AV1E_SET_ENABLE_REF_FRAME_MVS, 0},
                                          {AV1E_SET_ENABLE_ANGLE_DELTA, 0},
                                          {AV1E_SET_ENABLE_FILTER_INTRA, 0},
                                          {AV1E_SET_ENABLE_PAETH_INTRA, 0},
                                          {AV1E_SET_DELTAQ_MODE, 0},
                                          {AV1E_SET_CDF_UPDATE_MODE, 2},
                                          {AV1E_SET_ENABLE_CFL_INTRA, 0},
                                          {AV1E_SET_ENABLE_SMOOTH_INTRA, wide ? 1 : 0},
                                          {AV1E_SET_INTRA_DEFAULT_TX_ONLY, wide ? 0 : 1},
                                          {AV1E_SET_ENABLE_TX64, wide ? 1 : 0},
                                          {AV1E_SET_NOISE_SENSITIVITY, 0},
                                          {AV1E_SET_ENABLE_QM, 0},
                                          {AV1E_SET_ENABLE_RECT_PARTITIONS, 0},
                                          {AV1E_SET_ENABLE_RESTORATION, 0},
                                          {AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0},
                                          {AV1E_SET_MAX_REFERENCE_FRAMES, 3},
                                          {AOME_SET_CPUUSED, kBitrate < 3145728 ? 10 : 12}};
  if (threads > 4) aom_codec_control(&codec, AV1E_SET_SUPERBLOCK_SIZE, AOM_SUPERBLOCK_SIZE_64X64);
  for (const auto& [id, value] : controls) aom_codec_control(&codec, id, value);
  zarn::EncoderActiveMap map(Log());
  std::vector<std::vector<uint8_t>> images;
  int64_t pts = 0;
  int i = 0;
  for (auto _ : state) {
    const zarn::BitmapBuffer& frame = screens[i % kDistinct];
    const zarn::Rect changed = i == 0 ? zarn::Rect{0, 0, kWidth, kHeight} : Changed(Change::Scroll);
    map.MarkDirtyRects(std::span<const zarn::Rect>(&changed, 1), kWidth, kHeight);
    if (i == 0) map.SetAll(1);
    aom_active_map_t active{map.Data(), static_cast<unsigned>(map.BlocksDown()),
                            static_cast<unsigned>(map.BlocksAcross())};
    aom_codec_control(&codec, AOME_SET_ACTIVEMAP, &active);
    const zarn::YuvPlanarAccess* p = frame.GetStorage()->GetPlanarAccess();
    aom_image_t image;
    aom_img_wrap(&image, wide ? AOM_IMG_FMT_I44416 : AOM_IMG_FMT_I420, kWidth, kHeight, 1,
                 p->DataY());
    image.planes[0] = p->DataY();
    image.planes[1] = p->DataU();
    image.planes[2] = p->DataV();
    image.stride[0] = static_cast<int>(p->StrideY());
    image.stride[1] = static_cast<int>(p->StrideU());
    image.stride[2] = static_cast<int>(p->StrideV());
    aom_codec_encode(&codec, &image, pts, 1500, i == 0 ? AOM_EFLAG_FORCE_KF : 0);
    pts += 1500;
    aom_img_free(&image);
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&codec, &iter)) {
      if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const uint8_t*>(packet->data.frame.buf);
      images.emplace_back(data, data + packet->data.frame.sz);
      break;
    }
    images.resize(i + 1);  // a frame without a packet leaves its entry empty
    ++i;
  }
  aom_codec_destroy(&codec);
  Finish(state, Av1Psnr(images, screens, wide), images);
}

void BM_Av1OursI420(benchmark::State& state) { RunOurAv1(state, zarn::PixelFormat::I420); }
void BM_Av1PlainLibaomI420(benchmark::State& state) {
  RunPlainLibaom(state, zarn::PixelFormat::I420);
}
void BM_Av1OursI444x10(benchmark::State& state) { RunOurAv1(state, zarn::PixelFormat::I444_10bit); }
void BM_Av1PlainLibaomI444x10(benchmark::State& state) {
  RunPlainLibaom(state, zarn::PixelFormat::I444_10bit);
}

BENCHMARK(BM_Vp8Ours)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vp8PlainLibvpx)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vp8OursSmallChange)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vp8OursFullChange)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1OursI420)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1PlainLibaomI420)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1OursI444x10)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1PlainLibaomI444x10)
    ->Iterations(kFrames)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The AV1 encoder loads libaom from the core's folder by full path, as in the host.
  win32::sim::MapRealLibrary("aom.dll", "libaom.so.3", zarn::WideToUtf8(zarn::GetCoreFolder()));
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_Vp8Ours", "BM_Vp8PlainLibvpx", "time", 1.1},
       {"BM_Vp8Ours", "BM_Vp8PlainLibvpx", "psnr", 0},
       {"BM_Vp8Ours", "BM_Vp8PlainLibvpx", "bytes_per_frame", 1.1},
       {"BM_Vp8OursSmallChange", "BM_Vp8OursFullChange", "time", 0.34},
       {"BM_Av1OursI420", "BM_Av1PlainLibaomI420", "time", 1.1},
       {"BM_Av1OursI420", "BM_Av1PlainLibaomI420", "psnr", 0},
       {"BM_Av1OursI420", "BM_Av1PlainLibaomI420", "bytes_per_frame", 1.1},
       {"BM_Av1OursI444x10", "BM_Av1PlainLibaomI444x10", "time", 1.1},
       {"BM_Av1OursI444x10", "BM_Av1PlainLibaomI444x10", "psnr", 0},
       {"BM_Av1OursI444x10", "BM_Av1PlainLibaomI444x10", "bytes_per_frame", 1.1}});
}
