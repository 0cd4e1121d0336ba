/*
 * Lets a host wrap its own frames as engine buffers and reach them again through handles. A
 * process-wide registry holds the address of each live native buffer, entered by the constructor
 * and removed by the destructor, and it decides whether a handle's buffer may be cast back to the
 * native type. The native and general handles are two names for one object, so converting between
 * them only adds a reference.
 */
#include "NativeFrameBuffer.h"

#include <mutex>
#include <unordered_set>

#include "Export.h"
#include "Journal.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<const webrtc::VideoFrameBuffer*> buffers;
};

// Never destroyed, so a buffer released while the process exits can still take itself out.
Registry& TheRegistry() {
  static auto* registry = new Registry;  // lives as long as the process
  return *registry;
}

}  // namespace

NativeFrameBuffer::NativeFrameBuffer() {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.buffers.insert(this);
}

NativeFrameBuffer::~NativeFrameBuffer() {
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.buffers.erase(this);
  }
  // Runs after the mutex is released, because a host callback that creates or queries a native
  // buffer would otherwise lock it a second time on the same thread and hang.
  onDelete->Invoke();
}

// The type alone isn't enough, since other code may make kNative buffers of another class; only a
// registered address allows the cast in BufferObject::native(). The type is read through the
// pointer first, so the buffer must still be alive.
bool NativeFrameBuffer::IsOurs(const webrtc::VideoFrameBuffer* buffer) {
  if (buffer == nullptr || buffer->type() != Type::kNative) {
    return false;
  }
  auto& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.buffers.count(buffer) != 0;
}

// For a 1280x720 buffer only offset 0,0 with a 1280x720 crop and a 1280x720 target returns the
// buffer itself; a 640x360 target returns null.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> NativeFrameBuffer::CropAndScale(
    int offsetX, int offsetY, int cropWidth, int cropHeight, int scaledWidth, int scaledHeight) {
  if (offsetX == 0 && offsetY == 0 && cropWidth == width() && cropHeight == height() &&
      scaledWidth == width() && scaledHeight == height()) {
    return rtc::scoped_refptr<webrtc::VideoFrameBuffer>(this);
  }
  return nullptr;
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

namespace {

// Resolves a handle for the calls that need a native buffer. The result is borrowed: it lives only
// as long as something holds the buffer, and the handle does.
NativeFrameBuffer* NativeOf(const void* handle, const char* function) {
  auto* b = As<BufferObject>(handle, function);
  if (b == nullptr) {
    return nullptr;
  }
  NativeFrameBuffer* native = b->native();
  if (native == nullptr) {
    JournalLine(std::string(function) + " refused: not a native buffer");
  }
  return native;
}

}  // namespace

ZRTC_EXPORT ZRTC_NativeVideoFrameBufferOpaque* ZRTC_NativeVideoFrameBuffer_Create(void) {
  if (ShouldFail("ZRTC_NativeVideoFrameBuffer_Create")) {
    return nullptr;
  }
  return Give<ZRTC_NativeVideoFrameBufferOpaque>(
      new BufferObject(rtc::make_ref_counted<NativeFrameBuffer>()));
}

ZRTC_EXPORT bool ZRTC_NativeVideoFrameBuffer_SetResolution(
    ZRTC_NativeVideoFrameBufferOpaque* buffer, int32_t width, int32_t height) {
  static constexpr const char* kFn = "ZRTC_NativeVideoFrameBuffer_SetResolution";
  NativeFrameBuffer* native = NativeOf(buffer, kFn);
  if (native == nullptr) {
    return false;
  }
  // Zero passes; only negative sizes are refused, and the earlier resolution then stays.
  if (width < 0 || height < 0) {
    JournalLine(std::string(kFn) + " refused: " + std::to_string(width) + "x" +
                std::to_string(height));
    return false;
  }
  native->SetResolution(width, height);
  return true;
}

ZRTC_EXPORT void ZRTC_NativeVideoFrameBuffer_SetUserData(ZRTC_NativeVideoFrameBufferOpaque* buffer,
                                                         void* data) {
  NativeFrameBuffer* native = NativeOf(buffer, "ZRTC_NativeVideoFrameBuffer_SetUserData");
  if (native != nullptr) {
    native->userData = data;
  }
}

ZRTC_EXPORT void* ZRTC_NativeVideoFrameBuffer_GetUserData(
    ZRTC_NativeVideoFrameBufferOpaque* buffer) {
  NativeFrameBuffer* native = NativeOf(buffer, "ZRTC_NativeVideoFrameBuffer_GetUserData");
  // Null can mean a refused handle as well as user data that was never set.
  return native == nullptr ? nullptr : native->userData.load();
}

ZRTC_EXPORT ZRTC_VideoFrameBufferOpaque* ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(
    ZRTC_NativeVideoFrameBufferOpaque* buffer) {
  auto* b = As<BufferObject>(buffer, "ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer");
  if (b == nullptr) {
    return nullptr;
  }
  // The returned handle needs a reference of its own, so the host releases both it and the one it
  // passed in.
  b->AddRef();
  return Give<ZRTC_VideoFrameBufferOpaque>(b);
}

ZRTC_EXPORT ZRTC_NativeVideoFrameBufferOpaque* ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(
    ZRTC_VideoFrameBufferOpaque* buffer) {
  auto* b = As<BufferObject>(buffer, "ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer");
  // A foreign buffer gives null without the journal line NativeOf would write, so a host can use
  // this call to ask which kind it holds.
  if (b == nullptr || b->native() == nullptr) {
    return nullptr;
  }
  b->AddRef();
  return Give<ZRTC_NativeVideoFrameBufferOpaque>(b);
}

ZRTC_EXPORT void* ZRTC_AddCallback_NativeVideoFrameBuffer_OnDelete(
    ZRTC_NativeVideoFrameBufferOpaque* buffer, void* context,
    ZRTC_NativeVideoFrameBuffer_OnDelete fn) {
  NativeFrameBuffer* native = NativeOf(buffer, "ZRTC_AddCallback_NativeVideoFrameBuffer_OnDelete");
  if (native == nullptr || fn == nullptr) {
    return nullptr;
  }
  // The callback belongs to the buffer, not the handle: it fires when the last reference goes,
  // which may be one the engine still holds after the host has released its handles.
  return native->onDelete->Register(context, fn);
}
