// The zrtc encoder wrapper's own cost per frame: the request, the lookup of the captured bitmap
// through the native buffer's user data, the encoded-image record and the library callback,
// around an encoder that does nothing (it answers each frame with the same few bytes), against
// the bare work a caller holding the bitmap would do for the same result in the same run: hand
// the bitmap to the same encoder and give its bytes to the library in a plain image record
// (target: within 2x). The VP8 encoder on a 1920x1080 desktop frame is shown beside it, so the
// wrapper's cost reads against a real encode too (target: under 0.01).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "BenchRatio.h"
#include "NullVideoEncoder.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderZRTCWrapper.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;

zarn::LogComponentPtr Log() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
  return log;
}

// A desktop-like picture: a still textured background with a window whose text moves with `n`.
zarn::BitmapBuffer Desktop(int n) {
  zarn::CPUMemoryBitmapStorageFactory factory;
  auto storage = factory.Create(zarn::PixelFormat::I420, {kWidth, kHeight}, {});
  const zarn::I420Access* p = storage->GetI420Access();
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = p->dataY + y * p->strideY;
    for (int32_t x = 0; x < kWidth; ++x) {
      const bool window = x >= 400 && x < 1400 && y >= 200 && y < 800;
      row[x] = window ? static_cast<uint8_t>(((x + n * 3) / 7 + y / 11) % 5 == 0 ? 30 : 235)
                      : static_cast<uint8_t>(80 + ((x / 32 + y / 32) & 1) * 40 + (x * y) % 7);
    }
  }
  for (int32_t y = 0; y < kHeight / 2; ++y) {
    std::memset(p->dataU + y * p->strideU, 120, kWidth / 2);
    std::memset(p->dataV + y * p->strideV, 136, kWidth / 2);
  }
  return zarn::BitmapBuffer(storage);
}

using NullEncoder = zarn::bench::NullVideoEncoder;

// One captured frame as the library lends it to an encoder: a native buffer carrying the bitmap.
struct LentFrame {
  explicit LentFrame(const zarn::BitmapBuffer& bitmap)
      : native(bitmap),
        buffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native.handle()), false) {
    ZRTC_NativeVideoFrameBuffer_SetResolution(native.handle(), kWidth, kHeight);
    std::memset(&info, 0, sizeof info);
    info.frame.buffer = buffer.handle();
    info.frameTypes = &delta;
    info.frameTypeCount = 1;
  }
  zrtc::BitmapVideoFrameBuffer native;
  zrtc::VideoFrameBuffer buffer;
  int32_t delta = 2;
  ZRTC_EncodeInfo info;
};

void BM_WrapperAroundNullEncoder1080p(benchmark::State& state) {
  auto* wrapper = new zarn::RtcVideoEncoderZRTCWrapper(Log(), std::make_unique<NullEncoder>());
  wrapper->OnWebrtcDone([wrapper] { delete wrapper; });
  {
    // The library holds the encoder, so each image reaches a real output.
    zrtc::sim::EncoderDriver driver(wrapper->handle());
    driver.Init(1, kWidth, kHeight, 4000);
    LentFrame frame(Desktop(0));
    for (auto _ : state) {
      benchmark::DoNotOptimize(wrapper->Encode(&frame.info));
      frame.info.frame.rtpTimestamp += 1500;
    }
    driver.Done();
  }
  state.SetItemsProcessed(state.iterations());
}

// The same encoder, called with the bitmap already in hand; its frame reaches the library as an
// image record filled with what a delta frame needs, through the same library callback.
void BM_BareEncodeAndDeliverReference(benchmark::State& state) {
  // Only the library object of a wrapper is used: its encoder is never called.
  auto* wrapper = new zarn::RtcVideoEncoderZRTCWrapper(Log(), std::make_unique<NullEncoder>());
  wrapper->OnWebrtcDone([wrapper] { delete wrapper; });
  {
    zrtc::sim::EncoderDriver driver(wrapper->handle());
    driver.Init(1, kWidth, kHeight, 4000);
    NullEncoder encoder;
    ZRTC_ZarnVideoEncoderOpaque* handle = wrapper->handle();
    uint32_t rtpTimestamp = 0;
    zarn::SignalConnections connections;
    connections.Add(encoder.OnEncodedFrame.connect(
        [&](const zarn::RtcVideoEncoderInterface::RtcEncodedFrame& frame) {
          ZRTC_EncodedImage image;
          std::memset(&image, 0, sizeof image);
          image.data = frame.data.handle();
          image.frameType = frame.keyFrame ? 1 : 2;
          image.rtpTimestamp = rtpTimestamp;
          image.encodedWidth = kWidth;
          image.encodedHeight = kHeight;
          ZRTC_ZarnVideoEncoder_OnEncodedImage(handle, &image, &frame.codecSpecificInfo);
        }));
    const zarn::BitmapBuffer bitmap = Desktop(0);
    zarn::RtcVideoEncoderInterface::RtcEncodeInfo info;
    for (auto _ : state) {
      info.bitmap = bitmap;
      benchmark::DoNotOptimize(encoder.Encode(info));
      rtpTimestamp += 1500;
    }
    connections.DisconnectAll(true);
    driver.Done();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Vp8Encode1080pReference(benchmark::State& state) {
  RtcVPXEncoder encoder(Log(), 16);
  ZRTC_VideoEncoderInitInfo init{};
  init.width = kWidth;
  init.height = kHeight;
  init.startBitrateKbps = 4000;
  init.codec = 1;
  if (encoder.InitEncode(init) != ZRTC_OK) {
    state.SkipWithError("init failed");
    return;
  }
  ZRTC_RateControlParameters rates{};
  rates.bitrateBps = 4'000'000;
  rates.framerateFps = 30;
  encoder.SetRates(rates);
  size_t bytes = 0;
  encoder.OnEncodedFrame.connect([&](const zarn::RtcVideoEncoderInterface::RtcEncodedFrame& frame) {
    bytes += frame.data.size();
  });
  const zarn::BitmapBuffer frames[2] = {Desktop(0), Desktop(1)};
  zarn::test::CompositedDesktop desktop;
  zarn::RtcVideoEncoderInterface::RtcEncodeInfo info;
  info.keyFrameRequested = true;
  int n = 0;
  for (auto _ : state) {
    info.bitmap = desktop.Frame(frames[n++ & 1]);
    benchmark::DoNotOptimize(encoder.Encode(info));
    info.keyFrameRequested = false;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_WrapperAroundNullEncoder1080p);
BENCHMARK(BM_BareEncodeAndDeliverReference);
BENCHMARK(BM_Vp8Encode1080pReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_WrapperAroundNullEncoder1080p", "BM_BareEncodeAndDeliverReference", "time", 2.0},
       {"BM_WrapperAroundNullEncoder1080p", "BM_Vp8Encode1080pReference", "time", 0.01}});
}
