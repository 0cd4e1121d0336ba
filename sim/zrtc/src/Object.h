#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zrtcimpl {

// Handle kinds; the numbers are those of the control side's live-object counts.
enum class Kind : int {
  All = 0,
  String,
  Error,
  Factory,
  PeerConnection,
  SessionDescription,
  SessionDescriptionObserver,
  IceCandidate,
  DataChannel,
  DataBuffer,
  Registration,
  Viewer,
  Track,
  Stats,
  SdpVideoFormat,
  VideoFrameBuffer,
  VideoTrackSource,
  VideoEncoderFactory,
  VideoEncoder,
  Transceiver,
  VideoDecoderFactory,
  VideoDecoder,
  VideoSink,
  RtpSender,
  RtpReceiver,
  EncoderSelector,
  EventLogOutput,
  Logging,
  AudioDeviceModule,
  SimDriver,
  AudioSource,
  AudioDecoderFactory,
  Count,
};

const char* KindName(Kind kind);

// Every handle is one of these: a reference count, a kind and a live counter per kind.
class Object {
 public:
  explicit Object(Kind kind);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind kind() const { return kind_; }
  void AddRef();
  // Drops one reference; the last one destroys the object (see LastReleased).
  void Release();
  // Drops one reference; the last one is destroyed later on the signalling thread, so an
  // object released inside one of its own callbacks outlives that callback.
  void ReleaseDeferred();

 protected:
  virtual ~Object();
  // Runs once when the last reference is gone, before the destructor: closes, unregisters.
  virtual void LastReleased() {}

 private:
  void Destroy();

  std::atomic<int64_t> refs_{1};
  const Kind kind_;
};

// Checks an incoming handle: null, unknown (test builds) or of another kind give null.
// Refusals are journalled with the function's name.
Object* CheckHandle(const void* handle, Kind kind, const char* function);

template <class T>
T* As(const void* handle, const char* function) {
  return static_cast<T*>(CheckHandle(handle, T::kKind, function));
}

// Live counts and their waits.
int64_t LiveObjects(Kind kind);
bool WaitLiveObjects(Kind kind, int64_t count, int64_t timeoutMs);

// A handle given to the caller: the object with one reference, as the opaque type.
template <class Handle, class T>
Handle* Give(T* object) {
  return reinterpret_cast<Handle*>(static_cast<Object*>(object));
}

}  // namespace zrtcimpl
