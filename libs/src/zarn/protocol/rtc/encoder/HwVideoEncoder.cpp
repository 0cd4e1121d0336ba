/*
 * Drives one captured frame through a hardware encoder: bandwidth decision, opening or reopening
 * the session, rates, composition, encoding and hand-over. The codec work sits in virtual steps,
 * while this class keeps track of whether a key frame is still due. InitEncode opens no session;
 * the first Encode that gets past the drop and capture checks does. In Encode, a dropped frame is
 * reported through OnFrameDropped and returns ZRTC_OK, while an error code is returned without
 * that call.
 */
#include "zarn/protocol/rtc/encoder/HwVideoEncoder.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/protocol/messages/StatsSample.h"
#include "zarn/protocol/rtc/encoder/SoftwareFramePipeline.h"

namespace zarn {

std::shared_ptr<BitmapStorageInterface> CreateEncoderInputTexture(dx::ID3D11Device* device,
                                                                  dx::DXGI_FORMAT format,
                                                                  Size size) {
  dx::D3D11_TEXTURE2D_DESC desc{};
  desc.Format = format;
  desc.Width = static_cast<dx::UINT>(size.width);
  desc.Height = static_cast<dx::UINT>(size.height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.SampleDesc = {1, 0};
  desc.Usage = dx::D3D11_USAGE_DEFAULT;
  desc.BindFlags = dx::D3D11_BIND_RENDER_TARGET;
  dx::ComPtr<dx::ID3D11Texture2D> texture;
  if (!device || dx::FAILED(device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf())))
    return nullptr;
  // The local ComPtr gives up its reference on return, so the storage has to hold one of its own.
  return DXBitmapStorage::FromTexture(texture.Get());
}

HwVideoEncoder::HwVideoEncoder(const LogComponentPtr& parent, const char* component,
                               VideoCodec codec)
    : log_(parent->CreateChild(component)), codec_(codec), control_(parent) {}

HwVideoEncoder::~HwVideoEncoder() = default;

void HwVideoEncoder::SetControl(std::shared_ptr<RtcControl> control) {
  control_.SetControl(std::move(control));
}

ZRTC_Video_ErrorCode HwVideoEncoder::InitEncode(const ZRTC_VideoEncoderInitInfo& info) {
  // A start bitrate of 500 gives a target of 512,000. Widening to 64 bits comes before the
  // multiplication, so a large rate does not overflow.
  control_.SetTargetBps(int64_t{info.startBitrateKbps} * 1024);
  control_.ResetBandwidthMonitor();
  Release();
  return ZRTC_OK;
}

void HwVideoEncoder::SetRates(const ZRTC_RateControlParameters& rates) {
  const uint64_t bps = rates.bitrateBps;  // packed
  control_.OnSetRates(static_cast<int64_t>(bps));
}

void HwVideoEncoder::OnPacketLossRateUpdate(float lossRate) {
  control_.OnPacketLossRateUpdate(lossRate);
}

void HwVideoEncoder::OnRttUpdate(int64_t rttMs) { control_.AddRttSample(rttMs); }

void HwVideoEncoder::SetMaxFPS(double fps) { control_.SetMaxFps(fps); }

int32_t HwVideoEncoder::CodecFrameRate() const {
  const double fps = control_.GetMaxFps();
  // Written as a negated test because NaN fails each comparison and so ends up here too.
  if (!(fps >= 1.0)) return 1;
  // Converting a double beyond the int32_t range is undefined, so large limits and infinity are
  // capped first. Other values are cut to whole frames: 29.97 gives 29.
  if (fps >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(fps);
}

ZRTC_Video_ErrorCode HwVideoEncoder::Encode(const RtcEncodeInfo& info) {
  const BandwidthMonitor::Decision decision =
      control_.Bandwidth().NextFrameDecision(info.keyFrameRequested);
  // This comes before Compose, which clears the dirty rectangles as it takes them; a frame dropped
  // here leaves them for the next one.
  if (decision.drop) {
    control_.Bandwidth().AddDroppedFrame();
    OnFrameDropped(ZRTC_DROP_ENCODER);
    return ZRTC_OK;
  }
  const auto captured = std::static_pointer_cast<CompositedScreenCaptureStorage>(
      BitmapStorageInterface::FindCompositedStorage(info.bitmap.GetStorage()));
  const std::optional<Size> extent =
      captured ? captured->GetFirstScreenExtent() : std::optional<Size>();
  if (!captured || !extent) {
    OnFrameDropped(ZRTC_DROP_ENCODER);
    return ZRTC_OK;
  }
  const colorspace::ColorSpaceInfo& colorSpace = captured->GetColorSpace();
  const PixelFormat format = captured->GetPixelFormat();
  // shape_ is only read here, so InitEncoder has to store what it was given. Otherwise the
  // comparison would fail again and each frame would reopen the session.
  if (!Initialised() || format != shape_.format || *extent != shape_.size ||
      !(colorSpace == shape_.colorSpace)) {
    log_->Log(Logger::Info, "Reinitializing encoder");
    if (!InitEncoder(format, *extent, colorSpace, control_.TargetBps(), CodecFrameRate())) {
      log_->Log(Logger::Error, "{}", InitFailedText());
      return ZRTC_ERROR;
    }
    // A new session has no earlier picture to predict from. The flag outlasts frames that are
    // dropped before the encoder gives a picture.
    keyFramePending_ = true;
  }
  // Runs after a reinitialisation too, so the session moves from the control's target to the
  // bitrate decided for this frame.
  if (!ApplyRates(static_cast<int32_t>(decision.bitrate), CodecFrameRate())) return ZRTC_ERROR;

  const bool keyFrame = info.keyFrameRequested || keyFramePending_;
  control_.OnEncodeStart(SoftwareFramePipeline::TraceId(info.info));
  log_->Log(Logger::Trace, "OnEncodeFrame");

  std::optional<HwEncoderCompositor::ComposedFrame> composed;
  CaptureTimingRecord timing;
  bool passthrough = false;
  if (HwEncoderCompositor* compositor = Compositor())
    compositor->Compose(composed, captured, timing, passthrough);
  // An encoder without a compositor ends here as well, as a dropped frame.
  if (!composed) {
    OnFrameDropped(ZRTC_DROP_ENCODER);
    return ZRTC_OK;
  }
  control_.AddCaptureStats(timing);
  const auto dxStorage = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(composed->frame.GetStorage()));
  if (!dxStorage) {
    log_->Log(Logger::Error, "Composited frame is not a DX texture");
    OnTextureMissing();
    return ZRTC_UNINITIALIZED;
  }
  // `composed` lives until the end of the method, which keeps a pooled texture from being reused
  // while it is being encoded.
  const auto textures = dxStorage->GetTextures();
  if (textures.empty() || !textures[0]) {
    log_->Log(Logger::Error, "Failed to get texture from composited frame");
    OnTextureMissing();
    return ZRTC_UNINITIALIZED;
  }
  Output out;
  // Caching is asked for only with composites, which come from a pool and return in later frames.
  // A passed-through texture belongs to the capture.
  if (!EncodeTexture(textures[0].Get(), keyFrame, !passthrough, out)) {
    if (const char* text = EncodeFailedText()) log_->Log(Logger::Error, "{}", text);
    return ZRTC_UNINITIALIZED;
  }
  if (out.dropped) {
    OnFrameDropped(ZRTC_DROP_ENCODER);
    return ZRTC_OK;
  }
  // Reached only when the runtime did not drop the picture; the failures and drops above leave a
  // due key frame due.
  keyFramePending_ = false;
  if (out.bytes.empty()) {
    log_->Log(Logger::Info, "{}", EmptyOutputText());
    OnFrameDropped(ZRTC_DROP_ENCODER);
    return ZRTC_OK;
  }
  RtcEncodedFrame frame;
  frame.encodeInfo = info;
  // The runtime may produce a key picture nobody asked for, so its own flag counts as well.
  frame.keyFrame = keyFrame || out.keyFrame;
  frame.qp = out.qp;
  frame.data = zrtc::DataBuffer::Create(out.bytes.size());
  std::memcpy(frame.data.data(), out.bytes.data(), out.bytes.size());
  frame.data.SetSize(out.bytes.size());
  frame.codecSpecificInfo =
      codec_ == VideoCodec::H264 ? H264CodecSpecificInfo(keyFrame) : CodecSpecificInfoFor(codec_);
  // The last argument tells the control whether the picture held any changes.
  control_.OnEncodeDone(frame.data.size(), frame.qp, !composed->dirtyRects.empty());
  OnEncodedFrame(frame);
  return ZRTC_OK;
}

}  // namespace zarn
