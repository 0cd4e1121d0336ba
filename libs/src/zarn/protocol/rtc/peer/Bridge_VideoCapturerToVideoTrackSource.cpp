/*
 * Turns captured frames into library frame records without touching pixels. The constructor
 * connects the capturer's signal to OnFrame, which finds the bitmap behind the frame, wraps it in
 * a native buffer, fills in times and colour space, and delivers the record synchronously. Frames
 * without a bitmap are dropped.
 */
#include "zarn/protocol/rtc/peer/Bridge_VideoCapturerToVideoTrackSource.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {
namespace {

// The bitmap's colour-space record as the frame record carries it: its fields in declared
// order, packed (73 bytes).
void PackColorSpace(const colorspace::ColorSpaceInfo& c, uint8_t* out) {
  // Writes a value at out and moves out past it. The one-byte HDR flag leaves the floats after it
  // at odd offsets, from 25 on, so they must be copied as bytes.
  auto put = [&out](const auto& value) {
    std::memcpy(out, &value, sizeof value);
    out += sizeof value;
  };
  put(c.primaries);
  put(c.transfer);
  put(c.matrix);
  put(c.range);
  put(c.chromaSitingHorizontal);
  put(c.chromaSitingVertical);
  put(static_cast<uint8_t>(c.hasHDR ? 1 : 0));
  const auto& m = c.masteringMetadata;
  for (const colorspace::Chromaticity& p : {m.primaryR, m.primaryG, m.primaryB, m.whitePoint}) {
    put(p.x);
    put(p.y);
  }
  put(m.luminanceMax);
  put(m.luminanceMin);
  put(c.maxContentLightLevel);
  put(c.maxFrameAverageLightLevel);
}

// PackColorSpace writes with no bound of its own, so this sum must follow its put calls: 24 + 1 +
// 32 + 8 + 8 = 73.
constexpr size_t kColorSpaceBytes = 6 * 4 + 1 + 8 * 4 + 2 * 4 + 2 * 4;
static_assert(kColorSpaceBytes == sizeof(ZRTC_ColorSpace));

}  // namespace

Bridge_VideoCapturerToVideoTrackSource::Bridge_VideoCapturerToVideoTrackSource(
    std::string trackId, RtcDesktopVideoCapturer* capturer, zrtc::VideoTrackSource source)
    : trackId_(std::move(trackId)), capturer_(capturer), source_(std::move(source)) {
  if (capturer_) {
    connections_.Add(
        capturer_->frameCaptured.connect(SignalConnections::SameThreadWithLifetimeCheck(
            connections_,
            [this](const cricket::VideoFrame* frame, long long ms) { OnFrame(frame, ms); })));
  }
  startTimeMs_ = ZRTC_Clock_GetCurrentNtpTimeMS();
}

Bridge_VideoCapturerToVideoTrackSource::~Bridge_VideoCapturerToVideoTrackSource() {
  // Waits for a delivery in progress on the capturing thread, so none outlives the members.
  connections_.DisconnectAll(true);
}

void Bridge_VideoCapturerToVideoTrackSource::OnFrame(const cricket::VideoFrame* frame,
                                                     long long captureTimeMs) {
  if (frame == nullptr) return;
  const BitmapBuffer* bitmap = nullptr;
  {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame->GetVideoFrameBuffer();
    // The handle is cast without a type check: a capturer must put a BitmapBuffer there or null.
    if (buffer) bitmap = static_cast<const BitmapBuffer*>(buffer->native_handle());
  }
  if (bitmap == nullptr) return;

  zrtc::BitmapVideoFrameBuffer wrapper(*bitmap);
  if (!wrapper) return;
  ZRTC_NativeVideoFrameBuffer_SetResolution(wrapper.handle(), frame->GetWidth(),
                                            frame->GetHeight());

  ZRTC_VideoFrameInfo info{};
  // Milliseconds become microseconds: a frame captured 40 ms after the start gets 40,000.
  info.timestamp_us = (static_cast<int64_t>(captureTimeMs) - startTimeMs_) * 1000;
  info.ntpTimeMs = captureTimeMs;
  if (const auto& colorSpace = bitmap->GetColorSpace()) {
    info.hasColorSpace = 1;
    PackColorSpace(*colorSpace,
                   reinterpret_cast<uint8_t*>(&info) + offsetof(ZRTC_VideoFrameInfo, colorSpace));
  }
  zrtc::VideoFrameBuffer buffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(wrapper.handle()),
                                false);
  // The record carries a bare handle, so buffer must stay in scope until DeliverFrame returns.
  info.buffer = buffer.handle();
  ZRTC_VideoTrackSource_DeliverFrame(source_.handle(), &info);
}

}  // namespace zarn
