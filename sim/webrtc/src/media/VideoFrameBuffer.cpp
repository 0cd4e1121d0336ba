/*
 * Counts live frame buffers and implements three kinds of them. I420Buffer owns one allocation
 * holding its three planes, while the other two carry a caller's handle, and TextureBuffer also
 * runs a release callback when it dies.
 */
#include "webrtc/VideoFrameBuffer.h"

#include <utility>

#include "LiveObjects.h"
#include "webrtc/MediaSim.h"

namespace webrtc {

namespace sim {
int64_t LiveObjects() { return internal::gLiveObjects.load(); }
}  // namespace sim

VideoFrameBuffer::VideoFrameBuffer() { ++internal::gLiveObjects; }
VideoFrameBuffer::~VideoFrameBuffer() { --internal::gLiveObjects; }

namespace {

// Rounds up so that an odd edge keeps its last chroma sample: 4 gives 2, 5 gives 3.
int ChromaSize(int size) { return (size + 1) / 2; }

}  // namespace

I420Buffer::I420Buffer(int width, int height)
    : I420Buffer(width, height, width, ChromaSize(width), ChromaSize(width)) {}

I420Buffer::I420Buffer(int width, int height, int strideY, int strideU, int strideV)
    : width_(width), height_(height), strides_{strideY, strideU, strideV} {
  // A 4x3 frame with strides 4, 2 and 2 takes 4*3 + (2+2)*2 = 20 bytes.
  const size_t bytes = size_t(strideY) * size_t(height) +
                       (size_t(strideU) + size_t(strideV)) * size_t(ChromaSize(height));
  // The trailing parentheses zero the pixels.
  pixels_.reset(new uint8_t[bytes]());
}

I420Buffer::~I420Buffer() = default;

const uint8_t* I420Buffer::data(PlaneType type) const {
  // The cast only shares the offset arithmetic; nothing is written.
  return const_cast<I420Buffer*>(this)->MutableData(type);
}

// Planes lie back to back as Y, U, V, so in that 4x3 frame U starts at byte 12 and V at 16.
uint8_t* I420Buffer::MutableData(PlaneType type) {
  const size_t y = size_t(strides_[0]) * size_t(height_);
  const size_t u = size_t(strides_[1]) * size_t(ChromaSize(height_));
  switch (type) {
    case kYPlane:
      return pixels_.get();
    case kUPlane:
      return pixels_.get() + y;
    case kVPlane:
      return pixels_.get() + y + u;
    default:
      return nullptr;
  }
}

int I420Buffer::stride(PlaneType type) const {
  return type >= kYPlane && type <= kVPlane ? strides_[type] : 0;
}

NativeHandleBuffer::NativeHandleBuffer(void* handle, int width, int height)
    : handle_(handle), width_(width), height_(height) {}

TextureBuffer::TextureBuffer(void* handle, int width, int height, std::function<void()> release)
    : NativeHandleBuffer(handle, width, height), release_(std::move(release)) {}

TextureBuffer::~TextureBuffer() {
  if (release_) release_();
}

}  // namespace webrtc
