#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "rtc/RefCount.h"
#include "rtc/RefCountedObject.h"
#include "rtc/ScopedRefPtr.h"

namespace webrtc {

enum PlaneType { kYPlane = 0, kUPlane = 1, kVPlane = 2, kNumOfPlanes = 3 };

// The pixels of one video frame, shared by reference count. A buffer either holds I420 planes
// or stands for a frame the host keeps elsewhere (a native handle); a native buffer has no
// planes (null data, stride 0).
class VideoFrameBuffer : public rtc::RefCountInterface {
 public:
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual const uint8_t* data(PlaneType type) const = 0;
  // Null for a native buffer.
  virtual uint8_t* MutableData(PlaneType type) = 0;
  virtual int stride(PlaneType type) const = 0;
  // Null for a buffer that holds its own pixels.
  virtual void* native_handle() const = 0;

 protected:
  VideoFrameBuffer();
  ~VideoFrameBuffer() override;
};

// Owns its three planes; the chroma planes are half the size, rounded up.
class I420Buffer : public VideoFrameBuffer {
 public:
  I420Buffer(int width, int height);
  I420Buffer(int width, int height, int strideY, int strideU, int strideV);
  static rtc::scoped_refptr<I420Buffer> Create(int width, int height) {
    return new rtc::RefCountedObject<I420Buffer>(width, height);
  }

  int width() const override { return width_; }
  int height() const override { return height_; }
  const uint8_t* data(PlaneType type) const override;
  uint8_t* MutableData(PlaneType type) override;
  int stride(PlaneType type) const override;
  void* native_handle() const override { return nullptr; }

 protected:
  ~I420Buffer() override;

 private:
  const int width_;
  const int height_;
  const int strides_[3];
  std::unique_ptr<uint8_t[]> pixels_;
};

// A frame the host holds elsewhere, known by its handle. The handle is not owned.
class NativeHandleBuffer : public VideoFrameBuffer {
 public:
  NativeHandleBuffer(void* handle, int width, int height);

  int width() const override { return width_; }
  int height() const override { return height_; }
  const uint8_t* data(PlaneType) const override { return nullptr; }
  uint8_t* MutableData(PlaneType) override { return nullptr; }
  int stride(PlaneType) const override { return 0; }
  void* native_handle() const override { return handle_; }

 protected:
  ~NativeHandleBuffer() override = default;

 private:
  void* const handle_;
  const int width_;
  const int height_;
};

// A native buffer that runs `release` once, when its last reference goes (on that thread).
class TextureBuffer : public NativeHandleBuffer {
 public:
  TextureBuffer(void* handle, int width, int height, std::function<void()> release);

 protected:
  ~TextureBuffer() override;

 private:
  std::function<void()> release_;
};

}  // namespace webrtc
