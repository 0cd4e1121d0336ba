#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"

#include <algorithm>
#include <cstring>

#include <vpx/vp8cx.h>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"

namespace zarn {
namespace {

constexpr int32_t kTokenPartitions = 3;
constexpr uint32_t kTimebase = 90000;

// The frame's I420 planes and, for a shared-memory frame, the rectangles changed since its last
// encode (none known: the whole frame).
struct Input {
  I420Planes planes;
  std::vector<Rect> dirty;
  bool dirtyKnown = false;
};

bool ReadInput(const BitmapBuffer& bitmap, Input& input) {
  if (bitmap.GetPixelFormat() != PixelFormat::I420) return false;
  if (auto shared = FindSharedMemoryStorage(bitmap.GetStorage())) {
    const FramePlanes& planes = shared->Planes();
    if (planes.IsEmpty()) return false;
    for (int i = 0; i < 3; ++i) {
      input.planes.data[i] = planes.data[i];
      input.planes.stride[i] = static_cast<int32_t>(planes.stride[i]);
    }
    input.dirty = shared->DrainDirtyRects();
    input.dirtyKnown = true;
    return true;
  }
  const I420Access* access = bitmap.GetStorage()->GetI420Access();
  if (access == nullptr || access->dataY == nullptr) return false;
  const Rect& visible = bitmap.GetVisibleRect();
  // The visible rectangle's first sample in each plane; chroma at half resolution.
  input.planes.data[0] = access->dataY + visible.y * access->strideY + visible.x;
  input.planes.data[1] = access->dataU + (visible.y / 2) * access->strideU + visible.x / 2;
  input.planes.data[2] = access->dataV + (visible.y / 2) * access->strideV + visible.x / 2;
  input.planes.stride[0] = static_cast<int32_t>(access->strideY);
  input.planes.stride[1] = static_cast<int32_t>(access->strideU);
  input.planes.stride[2] = static_cast<int32_t>(access->strideV);
  return true;
}

}  // namespace

RtcVPXEncoder::RtcVPXEncoder(const LogComponentPtr& parent, int32_t maxThreads)
    : log_(parent->CreateChild("rtc_venc")), control_(parent), maxThreads_(maxThreads) {}

RtcVPXEncoder::~RtcVPXEncoder() { Close(); }

void RtcVPXEncoder::SetControl(std::shared_ptr<RtcControl> control) {
  control_.SetControl(std::move(control));
}

RtcVideoEncoderInterface::RtcVideoEncoderInfo RtcVPXEncoder::GetEncoderInfo() {
  return {kImplementationName, false};
}

void RtcVPXEncoder::Close() {
  if (open_) vpx_codec_destroy(&codec_);
  open_ = false;
}

bool RtcVPXEncoder::Open(uint32_t width, uint32_t height) {
  Close();
  auto& quality = control_.QualityTracker();
  if (!ConfigureScreenVp8(config_, width, height, startKbps_, threads_,
                          static_cast<unsigned>(quality.ValueForLevel()))) {
    log_->Log(Logger::Error, "Could not init vpx");
    return false;
  }
  if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &config_, 0) != VPX_CODEC_OK) {
    log_->Log(Logger::Error, "could not set enc config");
    return false;
  }
  open_ = true;
  ApplyScreenVp8Controls(codec_, kTokenPartitions);
  control_.ActiveMap().SetAll(1);
  pts_ = 0;
  return true;
}

ZRTC_Video_ErrorCode RtcVPXEncoder::InitEncode(const ZRTC_VideoEncoderInitInfo& info) {
  const int32_t width = info.width, height = info.height, codec = info.codec;  // packed
  if (width <= 0 || height <= 0 || codec != 1) {
    log_->Log(Logger::Error, "Could not init vpx: {}x{}, codec {}", width, height, codec);
    return ZRTC_ERR_PARAMETER;
  }
  control_.ResetBandwidthMonitor();
  auto& quality = control_.QualityTracker();
  quality.SetQualityTable({{0, 6}});
  quality.SetQpScale(63);
  const unsigned cores = CPUInfo::GetCoreCount();
  threads_ = std::max(1, std::min(maxThreads_, static_cast<int32_t>(cores)));
  log_->Log(Logger::Info, "Using threads:{}, physical:{}, max:{}", threads_, cores, maxThreads_);
  startKbps_ = static_cast<uint32_t>(std::max<int32_t>(info.startBitrateKbps, 0));
  return Open(static_cast<uint32_t>(width), static_cast<uint32_t>(height)) ? ZRTC_OK : ZRTC_ERROR;
}

ZRTC_Video_ErrorCode RtcVPXEncoder::Encode(const RtcEncodeInfo& info) {
  if (!open_) {
    log_->Log(Logger::Error, "Encoder not initialised");
    return ZRTC_UNINITIALIZED;
  }
  const BandwidthMonitor::Decision decision =
      control_.Bandwidth().NextFrameDecision(info.keyFrameRequested);
  if (decision.drop) {
    control_.Bandwidth().AddDroppedFrame();
    OnFrameDropped(ZRTC_DROP_ENCODER);
    return ZRTC_OK;
  }
  Input input;
  if (!ReadInput(info.bitmap, input)) {
    log_->Log(Logger::Error, "Bad pixel format - only 420 is supported!");
    return ZRTC_ERROR;
  }
  const Size size = info.bitmap.GetSize();
  if (size.width <= 0 || size.height <= 0) return ZRTC_ERR_PARAMETER;
  // The library may send a new size before it initialises again: follow the frames.
  if (static_cast<uint32_t>(size.width) != config_.g_w ||
      static_cast<uint32_t>(size.height) != config_.g_h) {
    if (!Open(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height))) {
      return ZRTC_ERROR;
    }
  }
  // 85 % of the monitor's bitrate, in units of 1024 bit/s; applied with the QP range below.
  if (decision.bitrate > 0) {
    config_.rc_target_bitrate = static_cast<unsigned>(decision.bitrate * 0.85 / 1024);
  }

  EncoderActiveMap& activeMap = control_.ActiveMap();
  if (input.dirtyKnown) {
    activeMap.MarkDirtyRects(input.dirty, size.width, size.height);
  } else {
    activeMap.SetAll(1);
  }
  const uint64_t traceId = [&] {
    uint64_t id = 0;
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(&info.info) + 12, sizeof id);
    return id;
  }();
  control_.OnEncodeStart(traceId);

  ApplyFrameVp8Controls(codec_, config_, control_.QualityTracker(), &activeMap, *log_);

  vpx_image_t image;
  static uint8_t placeholder[1];  // the planes come from the frame
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, config_.g_w, config_.g_h, 1, placeholder);
  for (int i = 0; i < 3; ++i) {
    image.planes[i] = input.planes.data[i];
    image.stride[i] = input.planes.stride[i];
  }
  const double fps = control_.GetMaxFps();
  const auto duration = static_cast<unsigned long>(fps > 0 ? kTimebase / fps : kTimebase);
  const vpx_enc_frame_flags_t flags = info.keyFrameRequested ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&codec_, &image, static_cast<vpx_codec_pts_t>(pts_), duration, flags,
                       VPX_DL_REALTIME) != VPX_CODEC_OK) {
    log_->Log(Logger::Error, "Could not encode frame: {}", vpx_codec_error(&codec_));
    return ZRTC_ENCODER_FAILURE;
  }
  pts_ += duration;
  int qp = -1;
  if (vpx_codec_control(&codec_, VP8E_GET_LAST_QUANTIZER_64, &qp) != VPX_CODEC_OK) qp = -1;

  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const size_t bytes = packet->data.frame.sz;
    RtcEncodedFrame frame;
    frame.encodeInfo = info;
    frame.keyFrame = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    frame.data = zrtc::DataBuffer::Create(bytes);
    if (!frame.data) return ZRTC_MEMORY;
    std::memcpy(frame.data.data(), packet->data.frame.buf, bytes);
    frame.data.SetSize(bytes);
    frame.codecSpecificInfo =
        Vp8CodecSpecificInfo((packet->data.frame.flags & VPX_FRAME_IS_DROPPABLE) != 0);
    frame.qp = qp;
    control_.OnEncodeDone(bytes, qp, !input.dirtyKnown || !input.dirty.empty());
    OnEncodedFrame(frame);
  }
  return ZRTC_OK;
}

void RtcVPXEncoder::Release() { Close(); }

void RtcVPXEncoder::SetRates(const ZRTC_RateControlParameters& rates) {
  // The bandwidth monitor takes the target; the next frame configures libvpx from it.
  const uint64_t bps = rates.bitrateBps;  // packed
  control_.OnSetRates(static_cast<int64_t>(bps));
}

void RtcVPXEncoder::OnPacketLossRateUpdate(float lossRate) {
  control_.OnPacketLossRateUpdate(lossRate);
}

void RtcVPXEncoder::OnRttUpdate(int64_t rttMs) { control_.AddRttSample(rttMs); }

void RtcVPXEncoder::SetMaxFPS(double fps) { control_.SetMaxFps(fps); }

RtcVPXEncoderFactory::RtcVPXEncoderFactory(LogComponentPtr logger, int32_t maxThreads)
    : logger_(std::move(logger)), maxThreads_(maxThreads) {}

std::unique_ptr<RtcVideoEncoderInterface> RtcVPXEncoderFactory::Create(const std::string& id) {
  if (id != RtcVPXEncoder::kId) return nullptr;
  return std::make_unique<RtcVPXEncoder>(logger_, maxThreads_);
}

std::vector<RtcVideoEncoderDescription> RtcVPXEncoderFactory::GetEncoders() {
  return {{VideoCodec::VP8, 1, RtcVPXEncoder::kId, "", {PixelFormat::I420}}};
}

}  // namespace zarn
