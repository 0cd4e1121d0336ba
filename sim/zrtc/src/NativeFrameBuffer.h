#pragma once

#include <atomic>
#include <memory>

#include "CallbackSlot.h"
#include "Object.h"
#include "api/video/color_space.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

// The host's own frame: the engine sees only its resolution and hands it unscaled to the
// encoder plug-in. The delete callback fires once, from the destructor, on the thread that
// drops the last reference.
class NativeFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  NativeFrameBuffer();
  ~NativeFrameBuffer() override;

  Type type() const override { return Type::kNative; }
  int width() const override { return width_.load(); }
  int height() const override { return height_.load(); }
  // The pixels belong to the host: there is nothing to convert.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
  // The same buffer when nothing changes; otherwise null, so the engine drops the frame
  // instead of reading pixels it does not have.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int offsetX, int offsetY, int cropWidth,
                                                            int cropHeight, int scaledWidth,
                                                            int scaledHeight) override;

  void SetResolution(int width, int height) {
    width_ = width;
    height_ = height;
  }
  std::atomic<void*> userData{nullptr};
  const std::shared_ptr<CallbackSlot<>> onDelete = CallbackSlot<>::Make();

  // True while `buffer` is one of these.
  static bool IsOurs(const webrtc::VideoFrameBuffer* buffer);

 private:
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
};

// One handle object serves as VideoFrameBuffer and NativeVideoFrameBuffer; it holds a
// reference to the engine buffer, which may be any engine buffer.
class BufferObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::VideoFrameBuffer;
  explicit BufferObject(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer)
      : Object(kKind), buffer(std::move(buffer)) {}
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;

  // The native buffer behind it, or null for a foreign one.
  NativeFrameBuffer* native() const {
    return NativeFrameBuffer::IsOurs(buffer.get()) ? static_cast<NativeFrameBuffer*>(buffer.get())
                                                   : nullptr;
  }

 private:
  ~BufferObject() override = default;
};

// Colour spaces and frames in the library's records; null for unknown codes.
absl::optional<webrtc::ColorSpace> ReadColorSpace(const ZRTC_ColorSpace& record);
void WriteFrameRecord(const webrtc::VideoFrame& frame, void* bufferHandle,
                      ZRTC_VideoFrameInfo* record);

}  // namespace zrtcimpl
