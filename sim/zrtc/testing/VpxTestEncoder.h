#pragma once

// Test support: host-side video plug-ins over libvpx, driven through the flat functions only,
// as the host's own encoders are. Frames travel in native buffers that carry an I420Frame.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vpx/vpx_encoder.h>

#include "zrtc/zrtc.h"

namespace zrtctest {

// A frame of the host's own: tightly packed I420 planes (Y, then U, then V); even sizes.
struct I420Frame {
  I420Frame(int width, int height);
  int width;
  int height;
  std::vector<uint8_t> data;
  // The 16 x 16 blocks that changed since the frame before, one byte each (1: changed), row by
  // row, as libvpx's active map takes them; empty: every block. The VP8 encoder encodes only
  // those of a frame that is not a key frame.
  std::vector<uint8_t> activeMap;
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + width * height; }
  uint8_t* v() { return u() + (width / 2) * (height / 2); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return data.data() + width * height; }
  const uint8_t* v() const { return u() + (width / 2) * (height / 2); }
};

// A moving test picture: a bright bar that walks across a grey field, one step per index.
std::shared_ptr<const I420Frame> MakeTestFrame(int width, int height, int index);

// A native buffer (+1) that carries `frame` and keeps it alive until the library deletes the
// buffer. The encoders below read it back through the buffer's user data.
ZRTC_NativeVideoFrameBufferOpaque* WrapFrame(std::shared_ptr<const I420Frame> frame);
// The frame a native buffer carries, or null when it carries none.
const I420Frame* FrameOf(ZRTC_NativeVideoFrameBufferOpaque* buffer);

// Counts shared by a factory and its encoders.
struct VpxCounters {
  std::atomic<int> encoders{0};  // made and not yet done
  std::atomic<int> encodedFrames{0};
  std::atomic<int> keyFrames{0};
  std::atomic<int> refusedFrames{0};      // frames without a native buffer of ours
  std::atomic<int> inits[2] = {0, 0};     // InitEncode for VP8, VP9
  std::atomic<int> framesOf[2] = {0, 0};  // encoded frames of VP8, VP9
};

// How the VP8 encoders set libvpx up in place of the test settings (a benchmark gives them the
// host's): `configure` fills the configuration for a size and a start rate in kbit/s, false when
// it cannot; `opened` runs once the codec is open; `beforeFrame` before each frame, with the rate
// the library asks for in bit/s. Empty: the test settings.
struct VpxTuning {
  std::function<bool(vpx_codec_enc_cfg_t&, unsigned width, unsigned height, unsigned kbps)>
      configure;
  std::function<void(vpx_codec_ctx_t&)> opened;
  std::function<void(vpx_codec_ctx_t&, vpx_codec_enc_cfg_t&, uint64_t bitrateBps)> beforeFrame;
};

// An encoder factory plug-in for VP8 and VP9 on libvpx (VP8 preferred). It lives at least as long
// as the connection factory it is given to; the library owns each encoder it makes.
class VpxEncoderFactory {
 public:
  // How an encoder reads the picture of a native buffer that carries another owner's frames;
  // null for none of its own.
  using FrameReader =
      std::function<std::shared_ptr<const I420Frame>(ZRTC_NativeVideoFrameBufferOpaque*)>;

  // Without a reader, the encoders take the frames that WrapFrame made.
  explicit VpxEncoderFactory(FrameReader reader = nullptr, VpxTuning tuning = {});
  ~VpxEncoderFactory();
  VpxEncoderFactory(const VpxEncoderFactory&) = delete;
  VpxEncoderFactory& operator=(const VpxEncoderFactory&) = delete;

  ZRTC_ZarnVideoEncoderFactoryOpaque* handle() const { return handle_; }
  const VpxCounters& counters() const { return *counters_; }

 private:
  ZRTC_ZarnVideoEncoderFactoryOpaque* handle_;
  std::vector<void*> registrations_;
  std::shared_ptr<VpxCounters> counters_ = std::make_shared<VpxCounters>();
  std::shared_ptr<const FrameReader> reader_;
  std::shared_ptr<const VpxTuning> tuning_;
};

}  // namespace zrtctest
