/*
 * Encodes composited I420 captures to VP8 with libvpx, one Encode call per frame. InitEncode fills
 * config_ and creates the codec; Encode then has the pipeline admit a frame, loads the active map,
 * speed, threshold, bitrate and quantizer floor into libvpx, encodes, and passes the joined
 * partitions back to the pipeline for delivery. The pipeline and the encoder share control_, and
 * the rate, loss, RTT and frame rate calls only update it, so their effect shows on a later frame.
 * configured_ and codecInitialised_ are separate states: a configured encoder may have no codec,
 * and the next admitted frame then tries to create one.
 */
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"

#include <algorithm>
#include <cstring>

#include <vpx/vp8cx.h>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"

// The encoder is declared outside the zarn namespace; its definitions use that namespace's names.
using namespace zarn;

namespace {

// Top of the 0 to 63 quantizer scale in libvpx's VP8 interface. It is both the ceiling in config_
// and the scale given to the quality tracker, so the two must stay equal.
constexpr uint32_t kVp8MaxQuantizer = 63;

}  // namespace

// Thresholds must ascend, because the first one above the target decides. A target of 1,000,000
// gets 20; 3,072,000 is not above itself, so that target moves on to the next entry and gets 18.
const EncoderQualityTracker::QualityTable& RtcVPXEncoder::QualityTable() {
  // The last threshold sits just above 40,960,000 so that a target of exactly that still gets
  // the floor 6.
  static const EncoderQualityTracker::QualityTable table = {
      {3072000, 20}, {5120000, 18}, {10240000, 16}, {20480000, 12},
      {25600000, 8}, {40960000, 6}, {40961024, 4}};
  return table;
}

RtcVPXEncoder::RtcVPXEncoder(const LogComponentPtr& parent, int32_t maxThreads)
    : log_(parent->CreateChild("rtc_venc")),
      control_(parent),
      maxThreads_(maxThreads),
      pipeline_(parent, control_, *this) {}

RtcVPXEncoder::~RtcVPXEncoder() { Release(); }

void RtcVPXEncoder::SetControl(std::shared_ptr<RtcControl> control) {
  control_.SetControl(std::move(control));
}

RtcVideoEncoderInterface::RtcVideoEncoderInfo RtcVPXEncoder::GetEncoderInfo() {
  return {kImplementationName, false};
}

// Can be called in any state: each part is torn down only if it was set up. The image header does
// not own its pixels, so vpx_img_free leaves the frame's planes alone.
void RtcVPXEncoder::DestroyCodec() {
  if (image_) vpx_img_free(&*image_);
  image_.reset();
  if (codecInitialised_) vpx_codec_destroy(&codec_);
  codecInitialised_ = false;
}

bool RtcVPXEncoder::InitCodec(uint32_t width, uint32_t height) {
  // The old codec goes first, so a failure below leaves codecInitialised_ false and Encode tries
  // again with the next frame.
  DestroyCodec();
  config_.g_w = width;
  config_.g_h = height;
  // With this flag libvpx returns each token partition as its own packet, which is why
  // CollectOutput has to join them.
  if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &config_, VPX_CODEC_USE_OUTPUT_PARTITION) !=
      VPX_CODEC_OK) {
    log_->Log(Logger::Error, "Could not initialize vpx codec");
    return false;
  }
  codecInitialised_ = true;
  // Controls belong to one codec context, so they are applied again after every creation. The
  // partition setting is a power of two: 3 means 2^3 = 8.
  ApplyScreenVp8Controls(codec_, tokenPartitions_);
  // A header only: each frame's planes are set into it before the encode call.
  static uint8_t placeholder[1];
  // The buffer pointer must not be null, or vpx_img_wrap would allocate pixels of its own. The one
  // byte is never read as a picture.
  image_.emplace();
  vpx_img_wrap(&*image_, VPX_IMG_FMT_I420, width, height, 1, placeholder);
  // Recorded only on success; after a failure it still holds the previous size, so it says nothing
  // about whether a codec exists.
  codecSize_ = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
  return true;
}

ZRTC_Video_ErrorCode RtcVPXEncoder::InitEncode(const ZRTC_VideoEncoderInitInfo& info) {
  // Clears configured_ too, so if the configuration below fails, Encode answers
  // ZRTC_UNINITIALIZED.
  Release();
  control_.ActiveMap().SetAll(1);
  // Copied to locals because std::max takes references, which must not bind to the fields of a
  // packed struct.
  const int32_t width = info.width, height = info.height;  // packed
  const unsigned cores = CPUInfo::GetCoreCount();
  const unsigned idle = CPUInfo::GetIdleCoreCount();
  // Negative sizes are clamped before the cast; -1 would otherwise become 4,294,967,295.
  const int32_t threads =
      Vp8EncoderThreads(static_cast<uint32_t>(std::max(width, 0)),
                        static_cast<uint32_t>(std::max(height, 0)), cores, idle, maxThreads_);
  log_->Log(Logger::Info, "Using threads:{}, physical:{}, max:{}", threads, cores, maxThreads_);

  const int32_t startKbps = info.startBitrateKbps;
  auto& quality = control_.QualityTracker();
  if (!ConfigureScreenVp8(config_, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          static_cast<uint32_t>(std::max(startKbps, 0)), threads, 0)) {
    log_->Log(Logger::Error, "Could not init vpx");
    return ZRTC_ERROR;
  }
  quality.SetQualityTable(QualityTable());
  quality.SetQpScale(kVp8MaxQuantizer);
  // Until the first rate update the monitor works from the start bitrate; without a target it
  // would grant 0 bit/s, which libvpx takes as its own default.
  control_.SetTargetBps(int64_t{std::max(startKbps, 0)} * 1024);
  control_.ResetBandwidthMonitor();
  pts_ = 0;
  // Set before the codec is created: if InitCodec fails, this call reports an error, but Encode
  // may still create the codec later.
  configured_ = true;
  return InitCodec(static_cast<uint32_t>(width), static_cast<uint32_t>(height)) ? ZRTC_OK
                                                                                : ZRTC_ERROR;
}

ZRTC_Video_ErrorCode RtcVPXEncoder::Encode(const RtcEncodeInfo& info) {
  if (!configured_) {
    log_->Log(Logger::Error, "Encoder not initialised");
    return ZRTC_UNINITIALIZED;
  }
  ZRTC_Video_ErrorCode result = ZRTC_OK;
  auto admitted = pipeline_.Admit(info, result);
  if (!admitted) return result;
  // Only the bitmap is moved out; the dirty rectangles and the bitrate in admitted are still read
  // below.
  BitmapBuffer frame = std::move(admitted->frame);
  const Size size = frame.GetSize();
  bool keyFrame = info.keyFrameRequested;

  EncoderActiveMap& activeMap = control_.ActiveMap();
  // After a failed re-initialisation there is no codec: any frame, of whatever size, tries again.
  if (!codecInitialised_ || size != codecSize_) {
    log_->Log(Logger::Debug, "Reinitializing codec due to frame size change");
    if (size.width <= 0 || size.height <= 0 ||
        !InitCodec(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height))) {
      log_->Log(Logger::Error, "Failed to reinitialize encoder");
      return ZRTC_ERROR;
    }
    activeMap.SetAll(1);
    keyFrame = true;
  }
  activeMap.MarkDirtyRects(admitted->dirtyRects, size.width, size.height);
  control_.OnEncodeStart(SoftwareFramePipeline::TraceId(info.info));

  vpx_enc_frame_flags_t flags = 0;
  // Runs after MarkDirtyRects, so a key frame overrides a partial map. It has no earlier picture
  // to lean on, and a block left inactive would lack its content.
  if (keyFrame) {
    flags |= VPX_EFLAG_FORCE_KF;
    activeMap.SetAll(1);
  }
  const EncoderQualityTracker& quality = control_.QualityTracker();
  vpx_codec_control(&codec_, VP8E_SET_CPUUSED,
                    EncoderQualityTracker::CpuUsedForLevel(quality.Level()));

  // libvpx accepts a map only if its rows and columns match the codec's 16x16 macroblocks, rounded
  // up: 640x360 needs 40 columns and 23 rows. A refusal is logged and the frame is still encoded.
  if (!SoftwareFramePipeline::OverlayEnabled()) {
    if (activeMap.BlocksAcross() > 0 && activeMap.BlocksDown() > 0) {
      vpx_active_map_t map{};
      map.active_map = activeMap.Data();
      map.rows = static_cast<unsigned>(activeMap.BlocksDown());
      map.cols = static_cast<unsigned>(activeMap.BlocksAcross());
      if (vpx_codec_control(&codec_, VP8E_SET_ACTIVEMAP, &map) != VPX_CODEC_OK) {
        log_->Log(Logger::Error, "Failed to set amap");
      }
    }
  } else {
    // The viewer sees the blocks being refined: every block is encoded, the active ones outlined.
    frame = activeMap.ApplyToBitmap(frame);
  }
  if (vpx_codec_control(&codec_, VP8E_SET_STATIC_THRESHOLD,
                        EncoderQualityTracker::StaticThresholdForLevel(quality.Level())) !=
      VPX_CODEC_OK) {
    log_->Log(Logger::Error, "could not set enc config static thresh");
  }
  // libvpx takes kilobits, and 15 % of the grant is held back: 2,048,000 bit/s / 1024 = 2000,
  // times 0.85 = 1700.
  config_.rc_target_bitrate =
      static_cast<unsigned>(static_cast<float>(admitted->bitrate) * (1.0f / 1024.0f) * 0.85f);
  config_.rc_max_quantizer = kVp8MaxQuantizer;
  config_.rc_min_quantizer = static_cast<unsigned>(quality.ValueForLevel());
  // Changes the running codec in place, without a new key frame. If it is refused, the codec goes
  // on with its former settings.
  if (vpx_codec_enc_config_set(&codec_, &config_) != VPX_CODEC_OK) {
    log_->Log(Logger::Error, "Could not set bandwidth");
  }

  // Checked on the bitmap that will really be encoded, after any overlay copy. Returning here
  // leaves the codec's reference pictures and pts_ as they were, so the next good frame can follow
  // as a delta frame.
  if (frame.GetPixelFormat() != PixelFormat::I420) {
    log_->Log(Logger::Error, "Unsupported iamge format: {}",
              static_cast<int32_t>(frame.GetPixelFormat()));
    return ZRTC_ERR_PARAMETER;
  }
  const std::optional<I420Access> planes =
      frame.GetStorage() ? I420Access::FromRegion(*frame.GetStorage(), frame.GetVisibleRect())
                         : std::nullopt;
  if (!planes) {
    log_->Log(Logger::Error, "Unsupported iamge format: {}",
              static_cast<int32_t>(frame.GetPixelFormat()));
    return ZRTC_ERR_PARAMETER;
  }
  // The header only borrows these pointers. They are valid for this call, while frame is in scope,
  // and are set anew for each encode.
  image_->planes[VPX_PLANE_Y] = planes->DataY();
  image_->planes[VPX_PLANE_U] = planes->DataU();
  image_->planes[VPX_PLANE_V] = planes->DataV();
  image_->stride[VPX_PLANE_Y] = static_cast<int>(planes->StrideY());
  image_->stride[VPX_PLANE_U] = static_cast<int>(planes->StrideU());
  image_->stride[VPX_PLANE_V] = static_cast<int>(planes->StrideV());

  // Durations and timestamps count in 1/90000 s, so 30 frames per second gives 3000. pts_ advances
  // only after a successful encode.
  const uint32_t duration = pipeline_.FrameDuration();
  const vpx_codec_err_t encoded = vpx_codec_encode(
      &codec_, &*image_, static_cast<vpx_codec_pts_t>(pts_), duration, flags, VPX_DL_REALTIME);
  if (encoded != VPX_CODEC_OK) {
    log_->Log(Logger::Error, "Could not encode frame: {}", static_cast<int>(encoded));
    return ZRTC_ERROR;
  }
  pts_ += duration;

  std::optional<RtcEncodedFrame> output = CollectOutput(info);
  // libvpx may accept a frame and produce no bytes. That counts as a drop, not an error, and pts_
  // has already moved on.
  if (!output) {
    pipeline_.DropEmpty();
    return ZRTC_NO_OUTPUT;
  }
  pipeline_.Deliver(std::move(*output), !admitted->dirtyRects.empty());
  return ZRTC_OK;
}

std::optional<RtcVideoEncoderInterface::RtcEncodedFrame> RtcVPXEncoder::CollectOutput(
    const RtcEncodeInfo& info) {
  // Two passes over the same packets: the first adds up the sizes, the second copies. Partitions
  // of 300, 200 and 100 bytes give one buffer of 600, filled at offsets 0, 300 and 500.
  size_t total = 0;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter)) {
    if (packet->kind == VPX_CODEC_CX_FRAME_PKT) total += packet->data.frame.sz;
  }
  if (total == 0) return std::nullopt;
  RtcEncodedFrame frame;
  frame.data = zrtc::DataBuffer::Create(total);
  if (!frame.data) return std::nullopt;
  // The partitions of one image arrive as fragments; the last has no fragment flag.
  size_t offset = 0;
  vpx_codec_frame_flags_t flags = 0;
  // A null iterator starts the packet list from its beginning again.
  iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    std::memcpy(frame.data.data() + offset, packet->data.frame.buf, packet->data.frame.sz);
    offset += packet->data.frame.sz;
    if ((packet->data.frame.flags & VPX_FRAME_IS_FRAGMENT) == 0) {
      flags = packet->data.frame.flags;
      break;
    }
  }
  frame.data.SetSize(total);
  frame.encodeInfo = info;
  frame.keyFrame = (flags & VPX_FRAME_IS_KEY) != 0;
  frame.codecSpecificInfo = Vp8CodecSpecificInfo((flags & VPX_FRAME_IS_DROPPABLE) != 0);
  // On the same 0 to 63 scale as the configured limits; -1 means that libvpx did not report one.
  int qp = -1;
  if (vpx_codec_control(&codec_, VP8E_GET_LAST_QUANTIZER_64, &qp) != VPX_CODEC_OK) qp = -1;
  frame.qp = qp;
  return frame;
}

// Safe to repeat, and used by both InitEncode and the destructor. control_ is not reset here.
void RtcVPXEncoder::Release() {
  DestroyCodec();
  pipeline_.Release();
  configured_ = false;
}

void RtcVPXEncoder::SetRates(const ZRTC_RateControlParameters& rates) {
  // The monitor takes the target; the next frame configures libvpx from it.
  const uint64_t bps = rates.bitrateBps;  // packed
  control_.OnSetRates(static_cast<int64_t>(bps));
}

void RtcVPXEncoder::OnPacketLossRateUpdate(float lossRate) {
  control_.OnPacketLossRateUpdate(lossRate);
}

void RtcVPXEncoder::OnRttUpdate(int64_t rttMs) { control_.AddRttSample(rttMs); }

void RtcVPXEncoder::SetMaxFPS(double fps) { control_.SetMaxFps(fps); }

namespace zarn {

RtcVPXEncoderFactory::RtcVPXEncoderFactory(LogComponentPtr logger, int32_t maxThreads)
    : logger_(std::move(logger)), maxThreads_(maxThreads) {}

// An unknown id yields null. Each match makes a new encoder with its own codec, sharing only the
// log parent and the thread limit.
std::unique_ptr<RtcVideoEncoderInterface> RtcVPXEncoderFactory::Create(const std::string& id) {
  if (id != RtcVPXEncoder::kId) return nullptr;
  return std::make_unique<RtcVPXEncoder>(logger_, maxThreads_);
}

std::vector<RtcVideoEncoderDescription> RtcVPXEncoderFactory::GetEncoders() {
  return {{VideoCodec::VP8, 1, RtcVPXEncoder::kId, "", {PixelFormat::I420}}};
}

}  // namespace zarn
