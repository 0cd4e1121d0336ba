/*
 * Keeps the reference count behind the C handles and counts the live objects of each kind for the
 * whole process. Constructing an object enters it in a shared registry under one mutex, and
 * destroying it takes it out and wakes the waiters. Handles that come back from a caller pass
 * through CheckHandle before they are used as objects. The last release runs the LastReleased hook
 * and then deletes, either at once or in a task deferred through the engine.
 */
#include "Object.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "Engine.h"
#include "Journal.h"

namespace zrtcimpl {
namespace {

// The mutex guards the counts and the handle set. Slot 0 of live is Kind::All and holds the total
// over the kinds.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<int64_t, static_cast<size_t>(Kind::Count)> live{};
#ifdef ZRTC_HANDLE_REGISTRY
  std::unordered_set<const Object*> handles;
#endif
};

Registry& TheRegistry() {
  static auto* registry = new Registry;  // lives as long as the process
  return *registry;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::All:
      return "all";
    case Kind::String:
      return "String";
    case Kind::Error:
      return "Error";
    case Kind::Factory:
      return "PeerConnectionFactory";
    case Kind::PeerConnection:
      return "PeerConnection";
    case Kind::SessionDescription:
      return "SessionDescription";
    case Kind::SessionDescriptionObserver:
      return "SessionDescriptionObserver";
    case Kind::IceCandidate:
      return "IceCandidate";
    case Kind::DataChannel:
      return "DataChannel";
    case Kind::DataBuffer:
      return "DataBuffer";
    case Kind::Registration:
      return "Registration";
    case Kind::Viewer:
      return "Viewer";
    case Kind::Track:
      return "MediaStreamTrack";
    case Kind::Stats:
      return "PeerConnectionStats";
    case Kind::SdpVideoFormat:
      return "SdpVideoFormat";
    case Kind::VideoFrameBuffer:
      return "VideoFrameBuffer";
    case Kind::VideoTrackSource:
      return "VideoTrackSource";
    case Kind::VideoEncoderFactory:
      return "ZarnVideoEncoderFactory";
    case Kind::VideoEncoder:
      return "ZarnVideoEncoder";
    case Kind::Transceiver:
      return "RtpTransceiver";
    case Kind::VideoDecoderFactory:
      return "ZarnVideoDecoderFactory";
    case Kind::VideoDecoder:
      return "ZarnVideoDecoder";
    case Kind::VideoSink:
      return "VideoSink";
    case Kind::RtpSender:
      return "RtpSender";
    case Kind::RtpReceiver:
      return "RtpReceiver";
    case Kind::EncoderSelector:
      return "ZarnVideoEncoderSelector";
    case Kind::EventLogOutput:
      return "EventLogOutput";
    case Kind::Logging:
      return "Logging";
    case Kind::AudioDeviceModule:
      return "AudioDeviceModule";
    case Kind::SimDriver:
      return "SimDriver";
    case Kind::AudioSource:
      return "AudioSource";
    case Kind::AudioDecoderFactory:
      return "AudioDecoderFactory";
    case Kind::Count:
      break;
  }
  return "unknown";
}

// An object counts twice: a new Error raises live[0] and live[2]. Its reference count starts at 1,
// which belongs to the creator.
Object::Object(Kind kind) : kind_(kind) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  ++r.live[0];
  ++r.live[static_cast<size_t>(kind)];
#ifdef ZRTC_HANDLE_REGISTRY
  r.handles.insert(this);
#endif
}

// Runs after the derived destructor, so a waiter that sees the count drop knows the derived
// members are gone.
Object::~Object() {
  auto& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    --r.live[0];
    --r.live[static_cast<size_t>(kind_)];
#ifdef ZRTC_HANDLE_REGISTRY
    r.handles.erase(this);
#endif
  }
  r.changed.notify_all();
}

void Object::AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }

void Object::Release() {
  // fetch_sub returns the old value, so 1 means none are left. The acquire-release order lets the
  // destroying thread see what other holders wrote before they let go.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Destroy();
  }
}

void Object::ReleaseDeferred() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The count is already zero here, so nothing may take a new reference while the task waits.
    Engine::Get().Defer([this] { Destroy(); });
  }
}

// The hook needs the whole object: called from the base destructor it would reach Object's empty
// version.
void Object::Destroy() {
  LastReleased();
  delete this;
}

Object* CheckHandle(const void* handle, Kind kind, const char* function) {
  if (handle == nullptr) {
    JournalLine(std::string(function) + " refused: null handle");
    return nullptr;
  }
  // The cast holds because Give converts to Object* before it hides the type.
  auto* object = static_cast<Object*>(const_cast<void*>(handle));
#ifdef ZRTC_HANDLE_REGISTRY
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // Looked up before kind() is read, since a freed handle must not be dereferenced.
    if (r.handles.count(object) == 0) {
      std::fprintf(stderr, "%s: unknown or freed handle %p\n", function, handle);
      std::abort();
    }
  }
#endif
  if (kind != Kind::All && object->kind() != kind) {
    JournalLine(std::string(function) + " refused: handle is a " + KindName(object->kind()) +
                ", not a " + KindName(kind));
    return nullptr;
  }
  return object;
}

int64_t LiveObjects(Kind kind) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.live[static_cast<size_t>(kind)];
}

bool WaitLiveObjects(Kind kind, int64_t count, int64_t timeoutMs) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mutex);
  // Waits for an exact match, and returns whether it holds when the time runs out.
  return r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return r.live[static_cast<size_t>(kind)] == count; });
}

}  // namespace zrtcimpl

extern "C" __attribute__((visibility("default"))) void ZRTC_Object_AddRef(void* handle) {
  if (auto* o = zrtcimpl::CheckHandle(handle, zrtcimpl::Kind::All, "ZRTC_Object_AddRef")) {
    o->AddRef();
  }
}

extern "C" __attribute__((visibility("default"))) void ZRTC_Object_Release(void* handle) {
  // Releasing null is a quiet no-op, whereas AddRef journals it.
  if (handle == nullptr) {
    return;
  }
  if (auto* o = zrtcimpl::CheckHandle(handle, zrtcimpl::Kind::All, "ZRTC_Object_Release")) {
    o->Release();
  }
}
