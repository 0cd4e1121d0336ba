#pragma once

// What the hardware encoders' tests share: a fresh stand-in root, the captured log, the frames
// and drops an encoder hands out, the calls that drive it, and sixty test-pattern frames through
// it as a decodable stream.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dx/D3D11.h"
#include "gpu/GpuSim.h"
#include "testing/StreamCheck.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/encoder/testing/GpuDesktop.h"

namespace zarn::test {

class HwEncoderTest : public ::testing::Test {
 protected:
  // The tests log to the component `component`.
  explicit HwEncoderTest(const char* component)
      : log_(Logger::Instance()->CreateComponent(component, {})) {}

  // Collects the encoder's frames and drops and starts it at `startKbps`; null stays null.
  template <typename E>
  std::unique_ptr<E> Start(std::unique_ptr<E> encoder, int32_t startKbps) {
    if (!encoder) return encoder;
    encoder->OnEncodedFrame.connect([this](const auto& frame) { frames_.push_back(frame); });
    encoder->OnFrameDropped.connect([this](ZRTC_DropReason reason) { drops_.push_back(reason); });
    ZRTC_VideoEncoderInitInfo info{};
    info.startBitrateKbps = startKbps;
    EXPECT_EQ(encoder->InitEncode(info), ZRTC_OK);
    return encoder;
  }
  static void SetRates(RtcVideoEncoderInterface& encoder, uint64_t bps) {
    ZRTC_RateControlParameters rates{};
    rates.bitrateBps = bps;
    encoder.SetRates(rates);
  }
  static ZRTC_Video_ErrorCode Encode(RtcVideoEncoderInterface& encoder, const BitmapBuffer& frame,
                                     bool key = false) {
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = frame;
    info.keyFrameRequested = key;
    return encoder.Encode(info);
  }
  // A device of the adapter, as the capture side would make one (not the encoder's own).
  dx::ComPtr<dx::ID3D11Device1> DeviceOf(dx::LUID luid) {
    DxgiAdapterManager manager(log_);
    auto adapter = manager.GetAdapterDevice(luid);
    return adapter ? adapter->device : nullptr;
  }
  static size_t CallCount(const char* api) { return win32::sim::Calls(api).size(); }

  // Frame `n` of a desktop of two 32x32 screens side by side on `device`: the left one filled
  // with n's low byte and its corner marked dirty, the right one black. A frame of two screens
  // is always composed into a pooled texture.
  static BitmapBuffer TwoScreens(GpuDesktop& desktop, dx::ID3D11Device* device, int n) {
    const Size extent{64, 32};
    desktop.Put("0", extent,
                BgraTexture(device, 32, 32, std::vector<uint8_t>(32 * 32 * 4, n & 0xff)), {0, 0},
                {{0, 0, 4, 4}});
    desktop.Put("1", extent, BgraTexture(device, 32, 32, std::vector<uint8_t>(32 * 32 * 4)),
                {32, 0});
    return desktop.Frame(extent);
  }

  // Sixty test-pattern frames of `width` x `height` on `device`, each the whole screen of
  // `desktop`, through `encoder`; the pictures and the packets that came out for them.
  struct Stream {
    std::vector<std::vector<uint8_t>> pictures, packets;
  };
  Stream EncodeTestPattern(RtcVideoEncoderInterface& encoder, dx::ID3D11Device* device,
                           GpuDesktop& desktop, int width, int height) {
    Stream stream;
    const size_t first = frames_.size();
    for (int n = 0; n < 60; ++n) {
      stream.pictures.push_back(gpu::testing::TestPattern(width, height, n));
      desktop.Put("0", {width, height}, BgraTexture(device, width, height, stream.pictures.back()),
                  {0, 0}, {{0, 0, width, height}});
      EXPECT_EQ(Encode(encoder, desktop.Frame({width, height})), ZRTC_OK) << n;
    }
    for (size_t i = first; i < frames_.size(); ++i)
      stream.packets.emplace_back(frames_[i].data.data(),
                                  frames_[i].data.data() + frames_[i].data.size());
    return stream;
  }

  win32::sim::ScopedSimRoot root_;
  ScopedLogCapture logs_;
  LogComponentPtr log_;
  std::vector<RtcVideoEncoderInterface::RtcEncodedFrame> frames_;
  std::vector<ZRTC_DropReason> drops_;
};

}  // namespace zarn::test
