// The older stack's VP8 codecs on synthetic 1920x1080 screen frames (text scrolling in a window
// over a still desktop, 300 frames, real-time deadline, the same bitrate):
//  - RtcVP8Encoder beside plain libvpx with the same configuration, the same per-frame controls
//    and active maps on the same frames, the two encoding each frame in turn in one benchmark:
//    time per frame within 1.1x, and a PSNR deficit of at most 0.1 dB, with the bytes per frame
//    of each printed beside its PSNR (and their ratio in the table);
//  - RtcVP8Encoder on frames with 2% of the blocks changed against frames that change wholly:
//    at most a third of the time;
//  - RtcVP8Decoder (decode plus the copy into a BitmapBuffer) beside vpx_codec_decode,
//    vpx_codec_get_frame and one copy of the planes: within 1.2x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "BenchRatio.h"
#include "rtc/RefCountedObject.h"
#include "win32/SystemInfoSim.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"
#include "zarn/protocol/rtc/session/video/EncoderQualityTracker.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Decoder.h"
#include "zarn/protocol/rtc/session/video/RtcVP8Encoder.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"
#include "zarn/protocol/rtc/session/video/testing/SyntheticScreen.h"
#include "zarn/protocol/rtc/session/video/testing/Vp8TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 300;
constexpr uint32_t kBitrateKbps = 4000;
constexpr int32_t kScrollPerFrame = 2;

zarn::LogComponentPtr Log() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
  return log;
}

enum class Scene { Window, Sparse, Full };

zarn::test::SyntheticScreen ScreenFor(Scene scene) {
  switch (scene) {
    case Scene::Sparse:  // 16 x 10 of the 120 x 68 blocks: 2%
      return zarn::test::SyntheticScreen(kWidth, kHeight, {512, 320, 256, 160});
    case Scene::Full:
      return zarn::test::SyntheticScreen(kWidth, kHeight, {0, 0, kWidth, kHeight});
    case Scene::Window:
      break;
  }
  return zarn::test::SyntheticScreen(kWidth, kHeight);
}

// One shared-memory frame the scene is drawn into, as the desktop proxy would.
struct SharedScreen {
  explicit SharedScreen(Scene scene) : screen(ScreenFor(scene)) {
    zarn::SharedMemoryVideoFrameBufferFactory factory(Log());
    frame = factory.Create(zarn::kPixelFormatI420, {kWidth, kHeight}, {64, 0});
    const auto& p = frame->Planes();
    screen.DrawDesktop(p.data[0], int32_t(p.stride[0]), p.data[1], int32_t(p.stride[1]), p.data[2],
                       int32_t(p.stride[2]));
    Draw(0);
  }
  // Frame n: the text scrolled further; its rectangle is announced in the ring.
  zarn::Rect Draw(int n) {
    const auto& p = frame->Planes();
    screen.DrawText(n * kScrollPerFrame, screen.Window(), p.data[0], int32_t(p.stride[0]),
                    p.data[1], int32_t(p.stride[1]), p.data[2], int32_t(p.stride[2]));
    const zarn::Rect rects[] = {screen.Window()};
    frame->AppendDirtyRects(rects);
    return screen.Window();
  }
  std::vector<uint8_t> Packed() const {
    const auto& p = frame->Planes();
    const uint8_t* planes[3] = {p.data[0], p.data[1], p.data[2]};
    const int32_t s[3] = {int32_t(p.stride[0]), int32_t(p.stride[1]), int32_t(p.stride[2])};
    return zarn::test::PackI420(planes, s, kWidth, kHeight);
  }

  zarn::test::SyntheticScreen screen;
  std::shared_ptr<zarn::SharedMemoryVideoFrameBuffer> frame;
};

// Decodes an encoder's output with plain libvpx and sums the PSNR against the source.
struct QualityMeter {
  void Add(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& source) {
    if (bytes.empty()) return;
    last = decoder.Decode(bytes);
    total += zarn::test::Psnr(last, source);
    ++count;
  }
  // A frame that produced no bytes shows the last picture again.
  void Repeat(const std::vector<uint8_t>& source) {
    if (last.empty()) return;
    total += zarn::test::Psnr(last, source);
    ++count;
  }
  double Average() const { return count ? total / count : 0; }
  zarn::test::PlainVp8Decoder decoder;
  std::vector<uint8_t> last;
  double total = 0;
  int count = 0;
};

constexpr int32_t kAcross = (kWidth + 15) / 16, kDown = (kHeight + 15) / 16;

void MarkBlocks(std::vector<uint8_t>& map, const zarn::Rect& r) {
  for (int32_t by = r.y / 16; by < (r.y + r.height + 15) / 16; ++by) {
    std::fill_n(map.begin() + by * kAcross + r.x / 16, (r.x + r.width + 15) / 16 - r.x / 16, 1);
  }
}

// RtcVP8Encoder on the shared frame of a scene, with what it gave libvpx as the active map.
struct OurEncoder {
  explicit OurEncoder(SharedScreen& shared)
      : handle(shared.frame),
        encoder(Log(), nullptr, 16),
        buffer(new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(&handle, kWidth, kHeight)) {
    encoder.RegisterEncodeCompleteCallback(&collector);
    webrtc::VideoCodec settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.startBitrate = kBitrateKbps;
    ok = encoder.InitEncode(&settings, 1, 1200) == 0 && encoder.SetRates(kBitrateKbps, 60) == 0;
  }
  // Encodes frame n; false when the encoder refused it.
  bool Encode(int n) {
    const std::vector<webrtc::FrameType> types{n == 0 ? webrtc::kKeyFrame : webrtc::kDeltaFrame};
    collector.frames.clear();
    return encoder.Encode(
               webrtc::VideoFrame(buffer, uint32_t(n) * 1500, 0, webrtc::kVideoRotation_0), nullptr,
               &types) == 0;
  }
  const std::vector<uint8_t>* Bytes() const {
    return collector.frames.empty() ? nullptr : &collector.frames[0].bytes;
  }

  zarn::BitmapBuffer handle;
  zarn::RtcVP8Encoder encoder;
  zarn::test::EncodedCollector collector;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
  bool ok = false;
};

// Plain libvpx set up and driven as RtcVP8Encoder drives it: the same configuration, and per
// frame the same controls and the active map it is given.
struct PlainEncoder {
  explicit PlainEncoder(SharedScreen& shared) {
    // The configuration and the codec controls RtcVP8Encoder starts with.
    const int32_t threads = std::min<int32_t>(16, int32_t(CPUInfo::GetCoreCount()));
    ok = zarn::ConfigureScreenVp8(config, kWidth, kHeight, kBitrateKbps * 85 / 100, threads, 6) &&
         vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, VPX_CODEC_USE_OUTPUT_PARTITION) ==
             VPX_CODEC_OK;
    if (!ok) return;
    zarn::ApplyScreenVp8Controls(codec, 3);
    vpx_codec_control(&codec, VP8E_SET_CPUUSED,
                      zarn::EncoderQualityTracker::CpuUsedForLevel(kLevel));
    vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD,
                      zarn::EncoderQualityTracker::StaticThresholdForLevel(kLevel));
    const auto& p = shared.frame->Planes();
    static uint8_t placeholder[1];
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, kWidth, kHeight, 1, placeholder);
    for (int i = 0; i < 3; ++i) {
      image.planes[i] = p.data[i];
      image.stride[i] = int(p.stride[i]);
    }
  }
  ~PlainEncoder() {
    if (ok) vpx_codec_destroy(&codec);
  }
  // Encodes frame n with the given active map into `bytes`.
  void Encode(int n, std::vector<uint8_t>& map) {
    // The per-frame configuration RtcVP8Encoder makes: speed, active map, rate limits, threshold.
    vpx_codec_control(&codec, VP8E_SET_CPUUSED,
                      zarn::EncoderQualityTracker::CpuUsedForLevel(kLevel));
    vpx_active_map_t active{map.data(), unsigned(kDown), unsigned(kAcross)};
    vpx_codec_control(&codec, VP8E_SET_ACTIVEMAP, &active);
    vpx_codec_enc_config_set(&codec, &config);
    vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD,
                      zarn::EncoderQualityTracker::StaticThresholdForLevel(kLevel));
    vpx_codec_encode(&codec, &image, vpx_codec_pts_t(n) * 1500, 1500,
                     n == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    bytes.clear();
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(packet->data.frame.buf);
      bytes.insert(bytes.end(), b, b + packet->data.frame.sz);
    }
  }

  static constexpr uint32_t kLevel = kBitrateKbps * 1024;
  vpx_codec_enc_cfg_t config;
  vpx_codec_ctx_t codec;
  vpx_image_t image;
  std::vector<uint8_t> bytes;
  bool ok = false;
};

// Ours and plain libvpx on the same frames of the window scene, frame by frame in turn (which
// one goes first alternates): each frame, plain libvpx gets the active map RtcVP8Encoder gave
// libvpx for it. The iteration time is ours; the plain encoder's time, both PSNRs and both byte
// counts are counters of the same run.
void BM_RtcVP8Encoder(benchmark::State& state) {
  SharedScreen shared(Scene::Window);
  OurEncoder ours(shared);
  PlainEncoder plain(shared);
  if (!ours.ok || !plain.ok) {
    state.SkipWithError("init failed");
    return;
  }
  QualityMeter oursQuality;
  QualityMeter plainQuality;
  std::vector<uint8_t> map(size_t(kAcross * kDown), 1);
  double oursSeconds = 0, plainSeconds = 0;
  double oursBytes = 0, plainBytes = 0;
  double activeBlocks = 0;
  int n = 0;
  for (auto _ : state) {
    if (n > 0) MarkBlocks(map, shared.Draw(n));
    std::vector<uint8_t> plainMap = map;
    activeBlocks += double(std::count(map.begin(), map.end(), 1)) / double(map.size());
    double oursTime = 0;
    double plainTime = 0;
    bool encoded = true;
    const auto runOurs = [&] {
      const auto start = Clock::now();
      encoded = ours.Encode(n);
      oursTime = std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto runPlain = [&] {
      const auto start = Clock::now();
      plain.Encode(n, plainMap);
      plainTime = std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (n % 2 == 0) {
      runOurs();
      runPlain();
    } else {
      runPlain();
      runOurs();
    }
    state.SetIterationTime(oursTime);
    if (!encoded) {
      state.SkipWithError("encode failed");
      return;
    }
    oursSeconds += oursTime;
    plainSeconds += plainTime;
    // What ours gave libvpx this frame: the next frame's map starts from it (cleared once the
    // picture converged).
    map = ours.encoder.Control().ActiveMap().Map();
    const std::vector<uint8_t> source = shared.Packed();
    if (const std::vector<uint8_t>* bytes = ours.Bytes()) {
      oursBytes += double(bytes->size());
      oursQuality.Add(*bytes, source);
    } else {
      oursQuality.Repeat(source);
    }
    plainBytes += double(plain.bytes.size());
    if (plain.bytes.empty()) {
      plainQuality.Repeat(source);
    } else {
      plainQuality.Add(plain.bytes, source);
    }
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  const double frames = double(std::max(n, 1));
  state.counters["active_pct"] = 100 * activeBlocks / frames;
  state.counters["bytes_per_frame"] = oursBytes / frames;
  state.counters["plain_bytes_per_frame"] = plainBytes / frames;
  state.counters["psnr"] = oursQuality.Average();
  state.counters["plain_psnr"] = plainQuality.Average();
  state.counters["psnr_deficit_db"] = plainQuality.Average() - oursQuality.Average();
  state.counters["plain_ms_per_frame"] = 1e3 * plainSeconds / frames;
  state.counters["cost_vs_plain"] = plainSeconds > 0 ? oursSeconds / plainSeconds : 0;
  state.counters["bytes_vs_plain"] = plainBytes > 0 ? oursBytes / plainBytes : 0;
}
BENCHMARK(BM_RtcVP8Encoder)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

// RtcVP8Encoder alone on a scene. The block-count comparison measures steady frames: the key
// frame and the refinement after it (every block active until the picture converges) run
// untimed first.
void RunOurs(benchmark::State& state, Scene scene, int warmup) {
  SharedScreen shared(scene);
  OurEncoder ours(shared);
  if (!ours.ok) {
    state.SkipWithError("init failed");
    return;
  }
  int n = 0;
  for (; n < warmup; ++n) {
    if (n > 0) shared.Draw(n);
    ours.Encode(n);
  }
  std::vector<uint8_t> map = ours.encoder.Control().ActiveMap().Map();
  double activeBlocks = 0;
  double totalBytes = 0;
  for (auto _ : state) {
    if (n > 0) MarkBlocks(map, shared.Draw(n));
    activeBlocks += double(std::count(map.begin(), map.end(), 1)) / double(map.size());
    const auto start = Clock::now();
    const bool encoded = ours.Encode(n);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!encoded) {
      state.SkipWithError("encode failed");
      return;
    }
    map = ours.encoder.Control().ActiveMap().Map();
    if (const std::vector<uint8_t>* bytes = ours.Bytes()) totalBytes += double(bytes->size());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["active_pct"] = 100 * activeBlocks / double(std::max(n - warmup, 1));
  state.counters["bytes_per_frame"] = totalBytes / double(std::max(n - warmup, 1));
}

void BM_RtcVP8EncoderSparse(benchmark::State& state) { RunOurs(state, Scene::Sparse, 60); }
BENCHMARK(BM_RtcVP8EncoderSparse)
    ->Iterations(kFrames)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RtcVP8EncoderFull(benchmark::State& state) { RunOurs(state, Scene::Full, 60); }
BENCHMARK(BM_RtcVP8EncoderFull)
    ->Iterations(kFrames)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The stream both decoders read: 60 frames of the window scene from RtcVP8Encoder.
const std::vector<std::vector<uint8_t>>& Stream() {
  static const std::vector<std::vector<uint8_t>> stream = [] {
    SharedScreen shared(Scene::Window);
    zarn::BitmapBuffer handle(shared.frame);
    zarn::RtcVP8Encoder encoder(Log(), nullptr, 16);
    zarn::test::EncodedCollector collector;
    encoder.RegisterEncodeCompleteCallback(&collector);
    webrtc::VideoCodec settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.startBitrate = kBitrateKbps;
    encoder.InitEncode(&settings, 1, 1200);
    encoder.SetRates(kBitrateKbps, 60);
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
        new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(&handle, kWidth, kHeight));
    for (int n = 0; n < 60; ++n) {
      if (n > 0) shared.Draw(n);
      const std::vector<webrtc::FrameType> types{n == 0 ? webrtc::kKeyFrame : webrtc::kDeltaFrame};
      encoder.Encode(webrtc::VideoFrame(buffer, uint32_t(n), 0, webrtc::kVideoRotation_0), nullptr,
                     &types);
    }
    std::vector<std::vector<uint8_t>> out;
    for (auto& f : collector.frames) out.push_back(std::move(f.bytes));
    return out;
  }();
  return stream;
}

class DropFrames : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    benchmark::DoNotOptimize(frame.video_frame_buffer()->native_handle());
    return 0;
  }
};

void BM_RtcVP8Decoder(benchmark::State& state) {
  const auto& stream = Stream();
  DropFrames sink;
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zarn::RtcVP8Decoder decoder(Log(), std::make_shared<zarn::RtcVideoDecoderControl>(Log()),
                                nullptr);
    decoder.InitDecode(nullptr, 0);
    decoder.RegisterDecodeCompleteCallback(&sink);
    state.ResumeTiming();
    for (const auto& f : stream) {
      webrtc::EncodedImage image(const_cast<uint8_t*>(f.data()), f.size(), f.size());
      benchmark::DoNotOptimize(decoder.Decode(image, false, nullptr, nullptr, 0));
    }
    frames += stream.size();
  }
  state.SetItemsProcessed(int64_t(frames));
}
BENCHMARK(BM_RtcVP8Decoder)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_PlainVpxDecoder(benchmark::State& state) {
  const auto& stream = Stream();
  const unsigned threads = std::min(CPUInfo::GetCoreCount(), 8u);
  std::vector<uint8_t> copy(size_t(kWidth) * kHeight * 3 / 2);
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vpx_codec_ctx_t codec;
    vpx_codec_dec_cfg_t config{};
    config.threads = threads;
    vpx_codec_dec_init(&codec, vpx_codec_vp8_dx(), &config, 0);
    vp8_postproc_cfg_t postproc{};
    vpx_codec_control(&codec, VP8_SET_POSTPROC, &postproc);
    state.ResumeTiming();
    for (const auto& f : stream) {
      vpx_codec_decode(&codec, f.data(), unsigned(f.size()), nullptr, 1);
      vpx_codec_iter_t iter = nullptr;
      if (const vpx_image_t* img = vpx_codec_get_frame(&codec, &iter)) {
        uint8_t* out = copy.data();
        for (int p = 0; p < 3; ++p) {
          const unsigned w = p ? (img->d_w + 1) / 2 : img->d_w;
          const unsigned h = p ? (img->d_h + 1) / 2 : img->d_h;
          for (unsigned y = 0; y < h; ++y, out += w) {
            std::memcpy(out, img->planes[p] + size_t(y) * unsigned(img->stride[p]), w);
          }
        }
        benchmark::ClobberMemory();
      }
    }
    state.PauseTiming();
    vpx_codec_destroy(&codec);
    state.ResumeTiming();
    frames += stream.size();
  }
  state.SetItemsProcessed(int64_t(frames));
}
BENCHMARK(BM_PlainVpxDecoder)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // Both sides get one codec thread: libvpx's threads wait for each other by spinning, which on
  // a shared, loaded machine measures the scheduler rather than the codec. The core count comes
  // from a private stand-in root, so nothing else on the machine sees it.
  char root[] = "/tmp/zarn-bench-vp8-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("ZARN_SIM_ROOT", root, 1);
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 1});
  const int result = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_RtcVP8Encoder", "plain libvpx, same frames in turn", "inline:cost_vs_plain", 1.1},
       {"BM_RtcVP8Encoder", "plain libvpx, same frames in turn", "inline:psnr_deficit_db", 0.1},
       {"BM_RtcVP8Encoder", "plain libvpx, same frames in turn", "inline:bytes_vs_plain", 0},
       {"BM_RtcVP8EncoderSparse", "BM_RtcVP8EncoderFull", "time", 1.0 / 3},
       {"BM_RtcVP8Decoder", "BM_PlainVpxDecoder", "time", 1.2}});
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return result;
}
