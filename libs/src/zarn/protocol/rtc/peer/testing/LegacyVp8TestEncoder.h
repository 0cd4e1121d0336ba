/*
 * Turns raw frames into VP8 packets in step with the caller: Encode compresses one frame and
 * passes the resulting packets to the registered callback before it returns. InitEncode only
 * checks the codec type and stores a bitrate; the libvpx codec is opened by the first Encode, when
 * the picture size is known, and again when that size changes. Release closes it, and a later
 * Encode would open it anew with the last bitrate. A callback must be registered before Encode can
 * succeed. Apart from the atomic frame counter the state has no lock, so calls must not overlap.
 */
#pragma once

// Test support: a VP8 encoder of the older stack's encoder interface over libvpx, for the legacy
// connection's media tests (the host's own encoder lives above the peer library). It reads I420
// buffers and reports each frame it produced.

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "rtc/RefCountedObject.h"
#include "webrtc/VideoEncoder.h"
#include "webrtc/VideoFrameBuffer.h"

namespace zarn::test {

class LegacyVp8TestEncoder : public webrtc::VideoEncoder {
 public:
  // `encoded` counts the frames handed to the stack.
  explicit LegacyVp8TestEncoder(std::atomic<int>* encoded) : encoded_(encoded) {}
  ~LegacyVp8TestEncoder() override { Close(); }

  int32_t InitEncode(const webrtc::VideoCodec* settings, int32_t, size_t) override {
    if (!settings || settings->codecType != webrtc::kVideoCodecVP8) {
      return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
    }
    // Kilobits per second, used when the codec is next opened. A start bitrate of zero falls back
    // to 300.
    bitrateKbps_ = settings->startBitrate > 0 ? settings->startBitrate : 300;
    return webrtc::WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return webrtc::WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    Close();
    return webrtc::WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Encode(const webrtc::VideoFrame& frame, const webrtc::CodecSpecificInfo*,
                 const std::vector<webrtc::FrameType>* types) override {
    const auto& buffer = frame.video_frame_buffer();
    if (!buffer || !buffer->data(webrtc::kYPlane) || !callback_) {
      return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
    }
    // `config_` holds the size the codec was opened with. A change from 320x240 to 640x480, for
    // example, closes the codec and opens a new one, whose first frame is a key frame.
    if (!open_ || config_.g_w != static_cast<unsigned>(buffer->width()) ||
        config_.g_h != static_cast<unsigned>(buffer->height())) {
      if (!Open(buffer->width(), buffer->height())) return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
    }
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, buffer->width(), buffer->height(), 1,
                 const_cast<uint8_t*>(buffer->data(webrtc::kYPlane)));
    const webrtc::PlaneType planes[] = {webrtc::kYPlane, webrtc::kUPlane, webrtc::kVPlane};
    for (int i = 0; i < 3; ++i) {
      // vpx_img_wrap derives the planes from one contiguous block. The buffer may place and pad
      // its planes differently, so its own pointers and strides replace the derived ones.
      image.planes[i] = const_cast<uint8_t*>(buffer->data(planes[i]));
      image.stride[i] = buffer->stride(planes[i]);
    }
    // A null list asks for nothing special; one key frame entry anywhere in the list is enough to
    // force a key frame.
    const bool key =
        types && std::find(types->begin(), types->end(), webrtc::kKeyFrame) != types->end();
    // Time is counted in units of 1/90000 second, as set in Open, so the duration of 3000 is 1/30
    // second.
    if (vpx_codec_encode(&codec_, &image, frame.timestamp(), 3000, key ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME) != VPX_CODEC_OK) {
      return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
    }
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      // This memory belongs to libvpx and holds only until the codec is used again, so it is
      // neither freed here nor kept after the callback.
      auto* bytes = static_cast<uint8_t*>(packet->data.frame.buf);
      webrtc::EncodedImage out(bytes, packet->data.frame.sz, packet->data.frame.sz);
      out._frameType =
          (packet->data.frame.flags & VPX_FRAME_IS_KEY) ? webrtc::kKeyFrame : webrtc::kDeltaFrame;
      out._completeFrame = true;
      out._timeStamp = frame.timestamp();
      out.capture_time_ms_ = frame.render_time_ms();
      out._encodedWidth = config_.g_w;
      out._encodedHeight = config_.g_h;
      webrtc::CodecSpecificInfo info;
      info.codecType = webrtc::kVideoCodecVP8;
      info.codecSpecific.VP8 = webrtc::CodecSpecificInfoVP8();
      info.codecSpecific.VP8.temporalIdx = 0xFF;  // no temporal layers
      callback_->Encoded(out, &info, nullptr);
      // Raised after the callback returns, so whoever reads the new count knows that the frame was
      // handed over.
      ++*encoded_;
    }
    return webrtc::WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t SetChannelParameters(uint32_t, int64_t) override { return webrtc::WEBRTC_VIDEO_CODEC_OK; }
  int32_t SetRates(uint32_t bitrateKbps, uint32_t) override {
    // Zero leaves the last rate in place. Any other value is stored for the next Open and, if the
    // codec is running, applied at once without reopening it.
    if (bitrateKbps == 0) return webrtc::WEBRTC_VIDEO_CODEC_OK;
    bitrateKbps_ = bitrateKbps;
    if (open_) {
      config_.rc_target_bitrate = bitrateKbps_;
      vpx_codec_enc_config_set(&codec_, &config_);
    }
    return webrtc::WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  bool Open(int width, int height) {
    Close();
    // Fills the whole struct with defaults, so it must come before the fields set below.
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config_, 0);
    config_.g_w = static_cast<unsigned>(width);
    config_.g_h = static_cast<unsigned>(height);
    config_.g_timebase = {1, 90000};
    config_.g_threads = 1;
    // With no lag, libvpx does not hold frames back for lookahead, so a frame's packet can be
    // fetched in the same Encode call.
    config_.g_lag_in_frames = 0;
    config_.rc_end_usage = VPX_CBR;
    config_.rc_target_bitrate = bitrateKbps_;
    config_.kf_mode = VPX_KF_AUTO;
    config_.kf_max_dist = 3000;
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &config_, 0) != VPX_CODEC_OK) return false;
    vpx_codec_control(&codec_, VP8E_SET_CPUUSED, -12);
    // Set only after a successful init, so Close never destroys a context that was not set up, and
    // a failed Open is tried again by the next Encode.
    open_ = true;
    return true;
  }
  void Close() {
    // The flag makes repeated calls harmless, as when the destructor follows Release.
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
  }

  std::atomic<int>* const encoded_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t config_{};
  bool open_ = false;
  unsigned bitrateKbps_ = 300;
};

// A test picture in an I420 buffer: a bright bar on grey that moves with `index`.
inline rtc::scoped_refptr<webrtc::VideoFrameBuffer> MakeTestPicture(int width, int height,
                                                                    int index) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  // Rounded up because I420 halves the chroma size: a height of 5 needs 3 chroma rows.
  const int chromaHeight = (height + 1) / 2;
  std::memset(buffer->MutableData(webrtc::kYPlane), 128,
              static_cast<size_t>(buffer->stride(webrtc::kYPlane)) * height);
  std::memset(buffer->MutableData(webrtc::kUPlane), 128,
              static_cast<size_t>(buffer->stride(webrtc::kUPlane)) * chromaHeight);
  std::memset(buffer->MutableData(webrtc::kVPlane), 128,
              static_cast<size_t>(buffer->stride(webrtc::kVPlane)) * chromaHeight);
  const int bar = std::max(width / 16, 2);
  // At width 320 the bar is 20 wide and x0 runs below 300, so index 80 gives 320 % 300 = 20. The
  // lower bound of 1 avoids a remainder by zero when the bar is as wide as the picture.
  const int x0 = (index * 4) % std::max(width - bar, 1);
  for (int row = 0; row < height; ++row) {
    std::memset(buffer->MutableData(webrtc::kYPlane) + row * buffer->stride(webrtc::kYPlane) + x0,
                235, static_cast<size_t>(bar));
  }
  return buffer;
}

}  // namespace zarn::test
