// The router proxy's cost per frame: the pending-settings check, the encoder check and the
// re-emitted image, around an encoder that does nothing (it answers each frame with the same few
// bytes), against the same encoder called directly (target: within 1.5x), and, for scale, beside
// a plain libvpx VP8 encode of a 1920x1080 desktop frame in the same run (shown without a target:
// against a whole encode any wrapper looks free).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "BenchRatio.h"
#include "NullVideoEncoder.h"
#include "VpxImage.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/encoder/EncoderRouter.h"
#include "zarn/protocol/rtc/session/video/testing/SyntheticScreen.h"

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;

zarn::LogComponentPtr Log() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
  return log;
}

// A desktop frame whose window text has scrolled by `offset` lines of pixels.
zarn::BitmapBuffer Screen(int32_t offset) {
  zarn::CPUMemoryBitmapStorageFactory factory;
  auto storage = factory.Create(zarn::PixelFormat::I420, {kWidth, kHeight}, {});
  const zarn::I420Access* p = storage->GetI420Access();
  const zarn::test::SyntheticScreen screen(kWidth, kHeight);
  const auto sy = static_cast<int32_t>(p->strideY), su = static_cast<int32_t>(p->strideU),
             sv = static_cast<int32_t>(p->strideV);
  screen.DrawDesktop(p->dataY, sy, p->dataU, su, p->dataV, sv);
  screen.DrawText(offset, screen.Window(), p->dataY, sy, p->dataU, su, p->dataV, sv);
  return zarn::BitmapBuffer(storage);
}

using NullEncoder = zarn::bench::NullVideoEncoder;

// Frames through `encoder`; every 30th frame comes with new rates, as the library sends them.
void EncodeFrames(benchmark::State& state, zarn::RtcVideoEncoderInterface& encoder) {
  ZRTC_VideoEncoderInitInfo init{};
  init.width = kWidth;
  init.height = kHeight;
  init.startBitrateKbps = 4000;
  init.codec = 1;
  encoder.InitEncode(init);
  size_t images = 0;
  auto counting = encoder.OnEncodedFrame.connect(
      [&](const zarn::RtcVideoEncoderInterface::RtcEncodedFrame&) { ++images; });
  zarn::RtcVideoEncoderInterface::RtcEncodeInfo info;
  info.bitmap = Screen(0);
  info.keyFrameRequested = false;
  ZRTC_RateControlParameters rates{};
  int n = 0;
  for (auto _ : state) {
    if (++n % 30 == 0) {
      rates.bitrateBps = 4'000'000u + static_cast<uint64_t>(n);
      encoder.SetRates(rates);
    }
    benchmark::DoNotOptimize(encoder.Encode(info));
  }
  if (images != static_cast<size_t>(state.iterations())) state.SkipWithError("frames lost");
  state.SetItemsProcessed(state.iterations());
}

void BM_ProxyAroundNullEncoder(benchmark::State& state) {
  zarn::EncoderRouter router(Log(),
                             {{zarn::VideoCodec::VP8, 1, "null", "", {zarn::PixelFormat::I420}}},
                             [](const std::string&) { return std::make_unique<NullEncoder>(); });
  auto proxy = router.CreateProxy(zarn::VideoCodec::VP8);
  EncodeFrames(state, *proxy);
}

void BM_NullEncoderDirect(benchmark::State& state) {
  NullEncoder encoder;
  EncodeFrames(state, encoder);
}

// libvpx as a peer would use it for a screen: real-time, constant bitrate, its own threads.
void BM_PlainVpxEncode1080p(benchmark::State& state) {
  vpx_codec_enc_cfg_t config;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0);
  config.g_w = kWidth;
  config.g_h = kHeight;
  config.g_timebase = {1, 90000};
  config.g_lag_in_frames = 0;
  config.rc_end_usage = VPX_CBR;
  config.rc_target_bitrate = 4000;
  config.g_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) {
    state.SkipWithError("init failed");
    return;
  }
  vpx_codec_control(&codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, -6);
  const zarn::BitmapBuffer frames[2] = {Screen(0), Screen(2)};
  vpx_image_t images[2] = {zarn::bench::WrapI420(frames[0]), zarn::bench::WrapI420(frames[1])};
  vpx_codec_pts_t pts = 0;
  for (auto _ : state) {
    vpx_codec_encode(&codec, &images[pts & 1], pts, 1, 0, VPX_DL_REALTIME);
    ++pts;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
      benchmark::DoNotOptimize(packet->data.frame.sz);
    }
  }
  vpx_codec_destroy(&codec);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ProxyAroundNullEncoder);
BENCHMARK(BM_NullEncoderDirect);
BENCHMARK(BM_PlainVpxEncode1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_ProxyAroundNullEncoder", "BM_NullEncoderDirect", "time", 1.5},
       {"BM_ProxyAroundNullEncoder", "BM_PlainVpxEncode1080p", "time", 0}});
}
