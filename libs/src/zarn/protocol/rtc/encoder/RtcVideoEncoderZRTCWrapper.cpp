/*
 * Carries requests from the zrtc library to a system encoder, and its images and drops back. For
 * an encode, the wrapper refreshes the encoder info and hands over to the controller, which looks
 * up the bitmap behind the native buffer, notes the start time and calls the encoder. Output comes
 * back as signals: from encoder to controller, where the packed image record is built, then from
 * controller to wrapper, which passes it to the library under its own handle. Both objects
 * disconnect in their destructors, before their members go.
 */
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderZRTCWrapper.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zarn {
namespace {

// The records as the library reads them.
static_assert(sizeof(ZRTC_EncoderInfo) == 174);
// MakeEncodedImage fills this record by literal offsets; its last field, four bytes at 159, ends
// exactly at 163.
static_assert(sizeof(ZRTC_EncodedImage) == 163);
static_assert(sizeof(ZRTC_ColorSpace) == 73);
static_assert(sizeof(ZRTC_EncodeInfo) == 160);

// Copies instead of casting the pointer, because packed fields can be unaligned, such as the
// eight-byte value at offset 20 of a request.
template <typename T>
T ReadAt(const uint8_t* bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// T fixes how many bytes are written, so callers name it where the value's own type could differ
// in width from the field.
template <typename T>
void WriteAt(void* record, size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

// The colour space in the library's packed layout, which is the record frames carry between
// processes.
ZRTC_ColorSpace ToLibrary(const colorspace::ColorSpaceInfo& info) {
  static_assert(sizeof(ZRTC_ColorSpace) == colorspace::kPackedColorSpaceSize);
  ZRTC_ColorSpace out;
  const auto packed = colorspace::PackColorSpaceInfo(info);
  std::memcpy(&out, packed.data(), packed.size());
  return out;
}

std::string Describe(const BitmapBuffer& bitmap) {
  const Size size = bitmap.GetSize();
  return fmt::format("{}x{} format {}", size.width, size.height,
                     static_cast<int32_t>(bitmap.GetPixelFormat()));
}

}  // namespace

// ---- Controller ----

RtcVideoEncoderZRTCController::RtcVideoEncoderZRTCController(
    const LogComponentPtr& log, std::unique_ptr<RtcVideoEncoderInterface> encoder)
    : encoder_(std::move(encoder)), log_(log->CreateChild("ve_enc")) {
  connections_.Add(encoder_->OnEncodedFrame.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](const RtcVideoEncoderInterface::RtcEncodedFrame& frame) { OnEncodedFrame(frame); })));
  connections_.Add(encoder_->OnFrameDropped.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](ZRTC_DropReason reason) { droppedFrame(reason); })));
}

RtcVideoEncoderZRTCController::~RtcVideoEncoderZRTCController() {
  // An encoder that emits from another thread must not reach this object half destroyed.
  connections_.DisconnectAll(true);
}

// Entries other than 1 are passed over: {2, 1} is true at its second entry, {2, 2} is false. A
// null list is false whatever its count says.
bool RtcVideoEncoderZRTCController::KeyFrameRequested(const ZRTC_EncodeInfo& request) {
  const int32_t* types = request.frameTypes;
  const auto count = static_cast<int32_t>(request.frameTypeCount);
  if (types == nullptr) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (types[i] == 1) return true;
  }
  return false;
}

ZRTC_Video_ErrorCode RtcVideoEncoderZRTCController::Encode(const ZRTC_EncodeInfo& request) {
  auto* buffer = static_cast<ZRTC_VideoFrameBufferOpaque*>(request.frame.buffer);
  std::shared_ptr<BitmapBuffer> bitmap =
      buffer == nullptr ? nullptr : zrtc::BitmapVideoFrameBuffer::FrameOf(buffer);
  if (!bitmap) return ZRTC_UNINITIALIZED;

  RtcVideoEncoderInterface::RtcEncodeInfo info;
  info.keyFrameRequested = KeyFrameRequested(request);
  if (log_->IsEnabled(Logger::Debug)) {
    log_->Log(Logger::Debug, "Encoding bitmap: {}", Describe(*bitmap));
  }
  info.bitmap = *bitmap;
  // MakeEncodedImage later reads the timestamps and the frame id out of this copy.
  info.info = request;
  // Must come before Encode: a local encoder emits its image inside that call, and OnEncodedFrame
  // reads this value. Relaxed order is enough because no other data is published through it.
  lastEncodeUs_.store(ZRTC_VideoFrame_GetCurrentTimestampMicros(), std::memory_order_relaxed);
  return encoder_->Encode(info);
}

// Takes the picture size and colour space from the request's bitmap and the stamps from the echoed
// request. The clock values are parameters, so the caller decides which times go into the record.
ZRTC_EncodedImage RtcVideoEncoderZRTCController::MakeEncodedImage(
    const RtcVideoEncoderInterface::RtcEncodedFrame& frame, uint64_t lastEncodeUs, uint64_t nowUs) {
  ZRTC_EncodedImage image;
  std::memset(&image, 0, sizeof image);
  const auto* request = reinterpret_cast<const uint8_t*>(&frame.encodeInfo.info);
  const BitmapBuffer& bitmap = frame.encodeInfo.bitmap;
  WriteAt(&image, 0, frame.data.handle());
  // The flag at 8 and the 73 bytes from 9 to 81 are written together; without a colour space both
  // stay zero.
  if (const auto& colorSpace = bitmap.GetColorSpace()) {
    WriteAt<uint8_t>(&image, 8, 1);
    WriteAt(&image, 9, ToLibrary(*colorSpace));
  }
  WriteAt<int32_t>(&image, 82, frame.keyFrame ? 1 : 2);
  WriteAt(&image, 86, ReadAt<uint32_t>(request, 8));
  // Microseconds become whole milliseconds, rounded down: 5,000,999,999 gives 5,000,999.
  const TimeVal start = TimeVal::FromMicroseconds(lastEncodeUs);
  WriteAt<int64_t>(&image, 90, static_cast<int64_t>(start.ToMilliseconds()));
  WriteAt<int64_t>(&image, 98, static_cast<int64_t>(nowUs / 1000));
  // The two times change order: the request has the NTP time at 12 and the render time at 20,
  // while the image has the render time first, at 106.
  WriteAt(&image, 106, ReadAt<int64_t>(request, 20));
  WriteAt(&image, 114, ReadAt<int64_t>(request, 12));
  // The frame id has 16 bits in the request and 64 in the image; a wider read would pull in the
  // bytes after it.
  WriteAt<uint64_t>(&image, 122, ReadAt<uint16_t>(request, 28));
  const Size size = bitmap.GetSize();
  WriteAt<int32_t>(&image, 130, size.width);
  WriteAt<int32_t>(&image, 134, size.height);
  WriteAt<int32_t>(&image, 138, frame.qp);
  WriteAt<double>(&image, 142, 0.0);
  // Divided as float and then widened, so the stored double differs from 1.0 / 60.0.
  WriteAt<double>(&image, 150, static_cast<double>(1.0f / 60.0f));
  WriteAt<uint8_t>(&image, 158, 1);
  WriteAt<int32_t>(&image, 159, 1);
  return image;
}

void RtcVideoEncoderZRTCController::OnEncodedFrame(
    const RtcVideoEncoderInterface::RtcEncodedFrame& frame) {
  // The record lives on this stack frame, so receivers must be done with its address when the
  // signal returns.
  ZRTC_EncodedImage image = MakeEncodedImage(frame, lastEncodeUs_.load(std::memory_order_relaxed),
                                             ZRTC_VideoFrame_GetCurrentTimestampMicros());
  encodedImage(image, frame.codecSpecificInfo);
}

// ---- Wrapper ----

RtcVideoEncoderZRTCWrapper::RtcVideoEncoderZRTCWrapper(
    const LogComponentPtr& log, std::unique_ptr<RtcVideoEncoderInterface> encoder)
    : controller_(log, std::move(encoder)), log_(log->CreateChild("ve_enc")) {
  connections_.Add(controller_.encodedImage.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](ZRTC_EncodedImage& image, const ZRTC_CodecSepecificInfo& specific) {
        ZRTC_ZarnVideoEncoder_OnEncodedImage(handle(), &image, &specific);
      })));
  connections_.Add(controller_.droppedFrame.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](ZRTC_DropReason reason) { ZRTC_ZarnVideoEncoder_OnDroppedFrame(handle(), reason); })));
  // lastName_ starts empty, so an encoder that reports a name is announced here.
  UpdateEncoderInfo();
}

// controller_ is declared first and so destroyed last; cutting the signals here keeps late output
// from using handle() while the wrapper is torn down.
RtcVideoEncoderZRTCWrapper::~RtcVideoEncoderZRTCWrapper() { connections_.DisconnectAll(true); }

ZRTC_EncoderInfo RtcVideoEncoderZRTCWrapper::MakeEncoderInfo(const std::string& implementationName,
                                                             bool hardware) {
  ZRTC_EncoderInfo info;
  std::memset(&info, 0, sizeof info);
  WriteAt<uint8_t>(&info, 4, 1);
  // The name slot is 32 bytes, 5 to 36. Copying at most 31 leaves byte 36 at the zero from memset,
  // which ends the string; a 40-character name loses its last 9.
  const size_t length = std::min<size_t>(implementationName.size(), 31);
  std::memcpy(reinterpret_cast<uint8_t*>(&info) + 5, implementationName.data(), length);
  WriteAt<uint8_t>(&info, 37, 1);
  WriteAt<uint8_t>(&info, 38, hardware ? 1 : 0);
  const int32_t limits[4] = {1073741824, 5242880, 1048576, 104857600};
  std::memcpy(reinterpret_cast<uint8_t*>(&info) + 42, limits, sizeof limits);
  WriteAt<int32_t>(&info, 170, 1);
  return info;
}

void RtcVideoEncoderZRTCWrapper::UpdateEncoderInfo() {
  const RtcVideoEncoderInterface::RtcVideoEncoderInfo info = controller_.Encoder().GetEncoderInfo();
  if (info.implementationName == lastName_ && info.isHardwareAccelerated == lastHardware_) return;
  lastName_ = info.implementationName;
  lastHardware_ = info.isHardwareAccelerated;
  const ZRTC_EncoderInfo record = MakeEncoderInfo(lastName_, lastHardware_);
  ZRTC_ZarnVideoEncoder_SetEncoderInfo(handle(), &record);
}

ZRTC_Video_ErrorCode RtcVideoEncoderZRTCWrapper::Encode(const ZRTC_EncodeInfo* info) {
  // Runs before the null check, so a changed name or flag reaches the library even when the
  // request is refused.
  UpdateEncoderInfo();
  if (info == nullptr) return ZRTC_ERR_PARAMETER;
  return controller_.Encode(*info);
}

ZRTC_Video_ErrorCode RtcVideoEncoderZRTCWrapper::InitEncode(const ZRTC_VideoEncoderInitInfo* info) {
  UpdateEncoderInfo();
  if (info == nullptr) return ZRTC_ERR_PARAMETER;
  return controller_.Encoder().InitEncode(*info);
}

void RtcVideoEncoderZRTCWrapper::SetRates(const ZRTC_RateControlParameters* rates) {
  if (rates != nullptr) controller_.Encoder().SetRates(*rates);
}

void RtcVideoEncoderZRTCWrapper::OnPacketLossRateUpdate(float lossRate) {
  controller_.Encoder().OnPacketLossRateUpdate(lossRate);
}

void RtcVideoEncoderZRTCWrapper::OnRttUpdate(int64_t rttMs) {
  controller_.Encoder().OnRttUpdate(rttMs);
}

void RtcVideoEncoderZRTCWrapper::OnLossNotification(const ZRTC_PacketLossNotification* loss) {
  if (loss != nullptr) controller_.Encoder().OnLossNotification(*loss);
}

void RtcVideoEncoderZRTCWrapper::Release() { controller_.Encoder().Release(); }

}  // namespace zarn
