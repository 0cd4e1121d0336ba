/*
 * Turns compressed VP8 images into I420 bitmaps and passes them to the registered callback.
 * InitDecode has to succeed before Decode, because it creates the libvpx context that Decode
 * feeds. Each picture is copied out of libvpx's memory into storage from the factory, then travels
 * as the native handle of a video frame. Release destroys the context, and both InitDecode and
 * Reset go through it to start afresh.
 */
#include "zarn/protocol/rtc/session/video/RtcVP8Decoder.h"

#include <algorithm>

#include <vpx/vp8.h>
#include <vpx/vp8dx.h>

#include "zarn/platform/win/core/CPUInfo.h"

namespace zarn {

RtcVP8Decoder::RtcVP8Decoder(const LogComponentPtr& parent,
                             std::shared_ptr<RtcVideoDecoderControl> control,
                             std::shared_ptr<BitmapStorageFactory> factory)
    : log_(parent->CreateChild("rtc_vdec")),
      control_(std::move(control)),
      factory_(std::move(factory)) {
  // A session without a factory of its own would otherwise crash on the first frame.
  if (!factory_) factory_ = std::make_shared<CPUMemoryBitmapStorageFactory>();
}

RtcVP8Decoder::~RtcVP8Decoder() {
  // The unique_ptr frees only the context struct; what libvpx allocated behind it needs this call.
  if (decoder_) vpx_codec_destroy(decoder_.get());
}

int32_t RtcVP8Decoder::InitDecode(const webrtc::VideoCodec* /*settings*/,
                                  int32_t /*numberOfCores*/) {
  // The count comes from CPUInfo and not from the caller's argument, which Reset passes as 0. With
  // 16 cores the cap leaves 8 threads.
  const unsigned cores = CPUInfo::GetCoreCount();
  threads_ = std::min(static_cast<int32_t>(cores), threadCap_);
  log_->Log(Logger::Info, "Using threads:{}, physical:{}, max:{}", threads_, cores, threadCap_);
  Release();
  // Kept in a local until libvpx accepts it, so decoder_ never holds a context whose
  // initialisation failed.
  auto context = std::make_unique<vpx_codec_ctx_t>();
  vpx_codec_dec_cfg_t config{};
  config.threads = static_cast<unsigned>(threads_);
  // The size is not known yet; libvpx takes it from the key frames in the stream.
  config.w = 0;
  config.h = 0;
  if (vpx_codec_dec_init(context.get(), vpx_codec_vp8_dx(), &config, 0) != VPX_CODEC_OK) {
    return webrtc::WEBRTC_VIDEO_CODEC_MEMORY;
  }
  decoder_ = std::move(context);
  vp8_postproc_cfg_t postproc{};
  // All zero asks for no post-processing, so the output is the plain decoded picture.
  postproc.post_proc_flag = 0;
  postproc.deblocking_level = 0;
  postproc.noise_level = 0;
  vpx_codec_control(decoder_.get(), VP8_SET_POSTPROC, &postproc);
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int32_t RtcVP8Decoder::Decode(const webrtc::EncodedImage& image, bool /*missingFrames*/,
                              const webrtc::RTPFragmentationHeader* /*fragmentation*/,
                              const webrtc::CodecSpecificInfo* /*info*/, int64_t /*renderTimeMs*/) {
  if (control_) control_->StartDecode();
  // The order matters: a missing context or a length that would be cut off by the cast to unsigned
  // is refused before libvpx is called.
  if (!decoder_ || image._length > UINT32_MAX ||
      vpx_codec_decode(decoder_.get(), image._buffer, static_cast<unsigned>(image._length), nullptr,
                       1) != VPX_CODEC_OK) {  // real-time deadline
    log_->Log(Logger::Error, "Decoder error");
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  }
  if (control_) control_->EndDecode();

  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(decoder_.get(), &iter);
  // Input can be accepted without yielding a picture, for example an empty buffer. That is
  // reported as no output, not as an error.
  if (img == nullptr) return webrtc::WEBRTC_VIDEO_CODEC_NO_OUTPUT;
  // Drain whatever else libvpx holds so that no frame stays behind for the next call.
  while (vpx_codec_get_frame(decoder_.get(), &iter) != nullptr) {
  }

  const Size size{static_cast<int32_t>(img->d_w), static_cast<int32_t>(img->d_h)};
  // Aligned to 2 both ways: the chroma planes then hold ceil(W/2) by ceil(H/2), as decoded.
  auto storage = factory_->CreateChecked(PixelFormat::I420, size, {2, 2});
  if (!storage) {
    log_->Log(Logger::Error, "Could not allocate a {}x{} frame, dropping it", size.width,
              size.height);
    return webrtc::WEBRTC_VIDEO_CODEC_NO_OUTPUT;
  }
  auto frame = std::make_unique<BitmapBuffer>(storage);
  const I420Planes planes{
      {img->planes[VPX_PLANE_Y], img->planes[VPX_PLANE_U], img->planes[VPX_PLANE_V]},
      {img->stride[VPX_PLANE_Y], img->stride[VPX_PLANE_U], img->stride[VPX_PLANE_V]}};
  // These planes belong to libvpx, which may reuse them at the next decode, so the pixels are
  // copied into the frame's own storage before it leaves this call.
  const BitmapBuffer decoded(MakeExternalI420Frame(size, planes));
  // Both frames are I420 of one size with their planes at hand: the copy cannot be refused.
  frame->ConvertTo(decoded);
  colorspace::ColorSpaceInfo colorSpace;
  colorSpace.primaries = 6;
  colorSpace.transfer = 6;
  colorSpace.matrix = 6;
  colorSpace.range = 1;
  frame->SetColorSpace(colorSpace);

  // Ownership moves from the unique_ptr to the lambda held by the texture buffer, which deletes
  // the bitmap. Nothing else may delete the handle after this.
  BitmapBuffer* handle = frame.release();
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
      new rtc::RefCountedObject<webrtc::TextureBuffer>(handle, size.width, size.height,
                                                       [handle] { delete handle; }));
  webrtc::VideoFrame videoFrame(buffer, image._timeStamp, 0, webrtc::kVideoRotation_0);
  videoFrame.set_ntp_time_ms(image.ntp_time_ms_);
  // Without a callback the picture is dropped, but it has been decoded, so later delta frames
  // still find their reference.
  if (callback_ == nullptr) return webrtc::WEBRTC_VIDEO_CODEC_OK;
  const int32_t result = callback_->Decoded(videoFrame);
  if (result != 0) log_->Log(Logger::Error, "Decoder image callback failed");
  return result;
}

int32_t RtcVP8Decoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

int32_t RtcVP8Decoder::Release() {
  if (decoder_) {
    // If libvpx refuses, decoder_ keeps its context and the caller gets the error. With no context
    // at all the call succeeds, so it can be repeated.
    if (vpx_codec_destroy(decoder_.get()) != VPX_CODEC_OK) return webrtc::WEBRTC_VIDEO_CODEC_MEMORY;
    decoder_.reset();
  }
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

// InitDecode ignores both arguments, so empty ones are enough to rebuild the context.
int32_t RtcVP8Decoder::Reset() { return InitDecode(nullptr, 0); }

}  // namespace zarn
