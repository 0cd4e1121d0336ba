#pragma once

// Owning classes over the handles of the zrtc library, and callback registrations as objects.
// The wrappers add no threads, locks or logging: every operation is one direct library call and
// every callback runs on the library thread that raises it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/graphics/BitmapBuffer.h"
#include "zrtc/zrtc.h"

namespace zrtc {

// Owns exactly one reference to one handle (which may be null).
template <typename Handle>
class Object {
 public:
  Object() = default;
  // With `retain` a reference of its own is taken; without it the one that came with the handle
  // is taken over.
  Object(Handle* handle, bool retain) : handle_(handle) {
    if (retain) AddRef(handle_);
  }
  Object(const Object& other) : handle_(other.handle_) { AddRef(handle_); }
  Object(Object&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Object& operator=(const Object& other) {
    if (this != &other) {
      AddRef(other.handle_);
      Reset(other.handle_);
    }
    return *this;
  }
  Object& operator=(Object&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  virtual ~Object() { Release(handle_); }

  Handle* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Takes over `handle`'s reference and releases the one held before.
  void Reset(Handle* handle = nullptr) { Release(std::exchange(handle_, handle)); }
  // Gives up the handle with its reference.
  Handle* Detach() { return std::exchange(handle_, nullptr); }

 private:
  static void AddRef(Handle* h) {
    if (h != nullptr) ZRTC_Object_AddRef(const_cast<void*>(static_cast<const void*>(h)));
  }
  static void Release(Handle* h) {
    if (h != nullptr) ZRTC_Object_Release(const_cast<void*>(static_cast<const void*>(h)));
  }

  Handle* handle_ = nullptr;
};

// A text the library returned. Keeps embedded zero bytes.
class String : public Object<ZRTC_StringOpaque> {
 public:
  String() = default;
  String(ZRTC_StringOpaque* handle, bool retain) : Object(handle, retain) {}
  // A new library string of `text`, up to its first zero byte.
  static String Create(const char* text);

  const std::string& str();

 private:
  std::string text_;
  bool converted_ = false;
};

// A library error; a null handle means none.
class Error : public Object<ZRTC_ErrorRefOpaque> {
 public:
  Error() = default;
  Error(ZRTC_ErrorRefOpaque* handle, bool retain) : Object(handle, retain) {}
  // True only when the library confirms the error.
  bool IsError() const { return ZRTC_IsError(handle()); }
  std::string ToString() const;
};

// Copies a library string up to its first zero byte and releases it.
std::string TakeText(ZRTC_StringOpaque* string);

// One callback registration of the library, holding the function it calls. The context lives
// on the heap, so the address the library keeps stays valid when the member moves.
template <typename... Args>
class ScopedCallback : public Object<void> {
 public:
  using Function = std::function<void(Args...)>;
  using RawFunction = void (*)(void*, Args...);
  struct TrampolineContext {
    Function function;
  };

  ScopedCallback() : context_(std::make_shared<TrampolineContext>()) {}
  ScopedCallback(const ScopedCallback&) = delete;
  ScopedCallback& operator=(const ScopedCallback&) = delete;
  ScopedCallback(ScopedCallback&& other) noexcept : ScopedCallback() { *this = std::move(other); }
  // Releases this member's registration first, takes the other's over and swaps the contexts,
  // so the moved registration keeps its (unchanged) context.
  ScopedCallback& operator=(ScopedCallback&& other) noexcept {
    if (this != &other) {
      Reset();
      Reset(other.Detach());
      context_.swap(other.context_);
    }
    return *this;
  }
  // The registration goes first: the library waits for a call in flight on another thread, so
  // no call can reach the context once it is dropped afterwards.
  ~ScopedCallback() override {
    Reset();
    context_.reset();
  }

  static void Trampoline(void* context, Args... args) {
    auto* c = static_cast<TrampolineContext*>(context);
    if (c->function) c->function(args...);
  }

  // Registers with `add` on `owner`, replacing any earlier registration of this member. Nothing
  // is registered for a null owner.
  template <typename Owner>
  void Register(Owner* owner, void* (*add)(Owner*, void*, RawFunction), Function function) {
    if (owner == nullptr) return;
    // The function is in place before the library learns of it: the library may call it from
    // inside `add` (a channel hands over the messages it kept until a callback was set), and a
    // call there must not find an empty context.
    auto context = std::make_shared<TrampolineContext>(TrampolineContext{std::move(function)});
    void* registration = add(owner, context.get(), &Trampoline);
    // The earlier registration ends (its calls in flight waited for) before its context goes.
    Reset(registration);
    context_.swap(context);
  }

  bool registered() const { return handle() != nullptr; }
  TrampolineContext* context() const { return context_.get(); }

 private:
  std::shared_ptr<TrampolineContext> context_;
};

class SessionDescription;

class PeerConnectionFactory : public Object<ZRTC_PeerConnectionFactoryOpaque> {
 public:
  using Object::Object;
  PeerConnectionFactory() = default;
};

class SessionDescription : public Object<ZRTC_SessionDescriptionOpaque> {
 public:
  using Object::Object;
  SessionDescription() = default;
  // The description, or the library's error text.
  static std::variant<SessionDescription, String> Create(int type, const std::string& sdp);
  std::string GetSDP() const;
  int GetType() const { return ZRTC_SessionDescription_GetType(handle()); }
};

class SessionDescriptionObserver : public Object<ZRTC_SessionDescroptionObserverOpaque> {
 public:
  SessionDescriptionObserver() : Object(ZRTC_SessionDescriptionObserver_Create(), false) {}
  void OnComplete(std::function<void(ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*)> fn) {
    onComplete_.Register(handle(), &ZRTC_AddCallback_SessionDescriptionObserver_OnComplete,
                         std::move(fn));
  }

 private:
  ScopedCallback<ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*> onComplete_;
};

class IceCandidate : public Object<ZRTC_IceCandidateOpaque> {
 public:
  using Object::Object;
  IceCandidate() = default;
  // The candidate, or none with the library's error text in `error`.
  static std::optional<IceCandidate> Create(const std::string& mid, uint32_t index,
                                            const std::string& candidate, std::string& error);
  std::string GetSDP() const;
};

class DataBuffer : public Object<ZRTC_DataBufferOpaque> {
 public:
  using Object::Object;
  DataBuffer() = default;
  static DataBuffer Create(uint64_t capacity) { return {ZRTC_DataBuffer_Create(capacity), false}; }
  uint8_t* data() const { return ZRTC_DataBuffer_GetData(handle()); }
  uint64_t size() const { return ZRTC_DataBuffer_GetSize(handle()); }
  bool SetSize(uint64_t size) { return ZRTC_DataBuffer_SetSize(handle(), size); }
};

class DataChannel : public Object<ZRTC_DataChannelOpaque> {
 public:
  using Object::Object;
  DataChannel() = default;

  // The buffer is retained for the call; `binary` as the peer sent it.
  void OnMessage(std::function<void(DataBuffer, bool)> fn);
  void OnStateChange(std::function<void(ZRTC_DataChannel_State)> fn) {
    onStateChange_.Register(handle(), &ZRTC_AddCallback_DataChannel_OnStateChange, std::move(fn));
  }
  void OnBufferedAmountChange(std::function<void(uint64_t)> fn) {
    onBufferedAmountChange_.Register(handle(), &ZRTC_AddCallback_DataChannel_OnBufferedAmountChange,
                                     std::move(fn));
  }
  // A send that ZRTC_DataChannel_SendAsync could not complete; the error is retained for the
  // call.
  void OnSendAsyncError(std::function<void(Error)> fn);

 private:
  ScopedCallback<ZRTC_DataBufferOpaque*, bool> onMessage_;
  ScopedCallback<ZRTC_DataChannel_State> onStateChange_;
  ScopedCallback<uint64_t> onBufferedAmountChange_;
  ScopedCallback<ZRTC_ErrorRefOpaque*> onSendAsyncError_;
};

class MediaStreamTrack : public Object<ZRTC_MediaStreamTrackOpaque> {
 public:
  using Object::Object;
  MediaStreamTrack() = default;
  // Exact, case-sensitive comparisons of the library's kind text.
  bool IsVideo() const { return KindIs(ZRTC_MediaStreamTrack_GetKind(handle()), "video"); }
  bool IsAudio() const { return KindIs(ZRTC_MediaStreamTrack_GetKind(handle()), "audio"); }
  std::string GetId() const;
  static bool KindIs(const char* kind, const char* wanted);
};

class AudioTrack : public Object<ZRTC_AudioTrackOpaque> {
 public:
  using Object::Object;
  AudioTrack() = default;
};

// The host's sound: ZRTC_AudioSource_SendData feeds the senders of the tracks made on it.
class AudioSource : public Object<ZRTC_AudioSourceOpaque> {
 public:
  using Object::Object;
  AudioSource() = default;
  static AudioSource Create() { return {ZRTC_AudioSource_Create(), false}; }
};

class VideoTrack : public Object<ZRTC_VideoTrackOpaque> {
 public:
  using Object::Object;
  VideoTrack() = default;
};

class VideoTrackSource : public Object<ZRTC_VideoTrackSourceOpaque> {
 public:
  using Object::Object;
  VideoTrackSource() = default;
};

class VideoSink : public Object<ZRTC_VideoSinkOpaque> {
 public:
  using Object::Object;
  static VideoSink Create() { return {ZRTC_VideoSink_Create(), false}; }
  VideoSink() = default;
  void OnFrame(std::function<void(const ZRTC_VideoFrameInfo*)> fn) {
    onFrame_.Register(handle(), &ZRTC_AddCallback_VideoSink_OnFrame, std::move(fn));
  }

 private:
  ScopedCallback<const ZRTC_VideoFrameInfo*> onFrame_;
  ScopedCallback<> onDiscardedFrame_;      // not registered
  ScopedCallback<> onConstraintsChanged_;  // not registered
};

class RtpSender : public Object<ZRTC_RtpSenderOpaque> {
 public:
  using Object::Object;
  RtpSender() = default;
  // 148,728 bytes, copied out by value.
  ZRTC_RtpParameters GetParameters() const { return ZRTC_RtpSender_GetParameters(handle()); }
};

class RtpReceiver : public Object<ZRTC_RtpReceiverOpaque> {
 public:
  using Object::Object;
  RtpReceiver() = default;
};

class RtpTransceiver : public Object<ZRTC_RtpTransceiverOpaque> {
 public:
  using Object::Object;
  RtpTransceiver() = default;
  RtpSender GetSender() const { return {ZRTC_RtpTransceiver_GetSender(handle()), false}; }
  RtpReceiver GetReceiver() const { return {ZRTC_RtpTransceiver_GetReceiver(handle()), false}; }
};

class VideoFrameBuffer : public Object<ZRTC_VideoFrameBufferOpaque> {
 public:
  using Object::Object;
  VideoFrameBuffer() = default;
};

class NativeVideoFrameBuffer : public Object<ZRTC_NativeVideoFrameBufferOpaque> {
 public:
  using Object::Object;
  NativeVideoFrameBuffer() = default;
};

// A library buffer that carries one of the host's frames. The frame lives as long as this
// wrapper or the library's buffer, whichever lives longer.
template <typename Frame>
class NativeVideoFrameBufferWrapper : public NativeVideoFrameBuffer {
 public:
  // What the buffer's user data points at until the library deletes the buffer.
  struct KeepAlive {
    std::shared_ptr<Frame> frame;
    void* registration = nullptr;
  };

  explicit NativeVideoFrameBufferWrapper(const Frame& frame)
      : NativeVideoFrameBuffer(ZRTC_NativeVideoFrameBuffer_Create(), false),
        frame_(std::make_shared<Frame>(frame)) {
    if (handle() == nullptr) return;
    auto* record = new KeepAlive{frame_, nullptr};
    ZRTC_NativeVideoFrameBuffer_SetUserData(handle(), record);
    record->registration =
        ZRTC_AddCallback_NativeVideoFrameBuffer_OnDelete(handle(), record, &OnDelete);
  }

  const std::shared_ptr<Frame>& frame() const { return frame_; }

  // The frame a library buffer carries, or null for a buffer not made here.
  static std::shared_ptr<Frame> FrameOf(ZRTC_VideoFrameBufferOpaque* buffer) {
    ZRTC_NativeVideoFrameBufferOpaque* native =
        ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(buffer);
    if (native == nullptr) return nullptr;
    auto* record = static_cast<KeepAlive*>(ZRTC_NativeVideoFrameBuffer_GetUserData(native));
    std::shared_ptr<Frame> frame = record ? record->frame : nullptr;
    ZRTC_Object_Release(native);
    return frame;
  }

 private:
  static void OnDelete(void* context) {
    auto* record = static_cast<KeepAlive*>(context);
    void* registration = record->registration;
    record->frame.reset();
    delete record;
    ZRTC_Object_Release(registration);
  }

  std::shared_ptr<Frame> frame_;
};

using BitmapVideoFrameBuffer = NativeVideoFrameBufferWrapper<zarn::BitmapBuffer>;

class ZarnAudioDeviceModule : public Object<ZRTC_AudioDeviceModuleOpaque> {
 public:
  using Object::Object;
  ZarnAudioDeviceModule() = default;
};

class ZarnAudioDecoderFactory : public Object<ZRTC_AudioDecoderFactoryOpaque> {
 public:
  using Object::Object;
  ZarnAudioDecoderFactory() = default;
  // The library's default audio decoders.
  static ZarnAudioDecoderFactory Create() { return {ZRTC_ZarnAudioDecoderFactory_Create(), false}; }
};

class PeerConnectionStats : public Object<ZRTC_PeerConnectionStatsOpaque> {
 public:
  using Object::Object;
  PeerConnectionStats() = default;
  std::string ToJSON() const;
};

// Passed to the factory with a null handle: the library brings its own network monitoring.
class ZarnNetworkMonitorFactory : public Object<ZRTC_NetworkMonitorFactoryOpaque> {
 public:
  using Object::Object;
  ZarnNetworkMonitorFactory() = default;

 private:
  ScopedCallback<ZRTC_NetworkMonitorOpaque**> onCreate_;  // not registered
};

class SdpVideoFormat : public Object<ZRTC_SdpVideoFormatOpaque> {
 public:
  using Object::Object;
  SdpVideoFormat() = default;
  SdpVideoFormat(const std::string& name, const std::map<std::string, std::string>& parameters);
  std::string GetName() const;
};

class PeerConnection : public Object<ZRTC_PeerConnectionOpaque> {
 public:
  using Done = std::function<void(Error, SessionDescription)>;

  PeerConnection() = default;
  PeerConnection(ZRTC_PeerConnectionOpaque* handle, bool retain) : Object(handle, retain) {}
  PeerConnection(PeerConnection&& other) noexcept;
  PeerConnection& operator=(PeerConnection&& other) noexcept;
  ~PeerConnection() override = default;

  // Each completes once through `done`, on the library's signalling thread.
  void CreateOffer(Done done);
  void CreateAnswer(Done done);
  void SetLocalDescription(const SessionDescription& description, Done done);
  void SetRemoteDescription(const SessionDescription& description, Done done);
  bool AddIceCandidate(IceCandidate candidate);
  // The library's init directions.
  enum class Direction : int32_t { SendRecv = 0, SendOnly = 1 };
  // The library gives the track to a transceiver a remote offer left with nothing to send, and
  // sets that one to `direction`: a send-only one would stop receiving what the peer offered.
  std::variant<RtpTransceiver, Error> AddTransceiver(MediaStreamTrack track,
                                                     Direction direction = Direction::SendOnly);
  // At most 64, in the library's order.
  std::vector<RtpTransceiver> GetTransceivers();

  void OnRemoveTrack(std::function<void(ZRTC_RtpReceiverOpaque*)> fn) {
    onRemoveTrack_.Register(handle(), &ZRTC_AddCallback_PeerConnection_OnRemoveTrack,
                            std::move(fn));
  }
  void OnSignalingStateChange(std::function<void(ZRTC_PeerConnection_SignalingState)> fn) {
    onSignalingStateChange_.Register(
        handle(), &ZRTC_AddCallback_PeerConnection_OnSignalingStateChange, std::move(fn));
  }
  void OnIceCandidate(std::function<void(IceCandidate)> fn);
  void OnDataChannel(std::function<void(ZRTC_DataChannelOpaque*)> fn) {
    onDataChannel_.Register(handle(), &ZRTC_AddCallback_PeerConnection_OnDataChannel,
                            std::move(fn));
  }
  void OnNegotiationNeededEvent(std::function<void(uint32_t)> fn) {
    onNegotiationNeededEvent_.Register(
        handle(), &ZRTC_AddCallback_PeerConnection_OnNegotiationNeededEvent, std::move(fn));
  }
  void OnConnectionChange(std::function<void(ZRTC_PeerConnection_State)> fn) {
    onConnectionChange_.Register(handle(), &ZRTC_AddCallback_PeerConnection_OnConnectionChange,
                                 std::move(fn));
  }
  void OnTrack(std::function<void(RtpTransceiver)> fn);
  void OnStats(std::function<void(ZRTC_PeerConnectionStatsOpaque*)> fn) {
    onStats_.Register(handle(), &ZRTC_AddCallback_PeerConnection_OnStats, std::move(fn));
  }

 private:
  static constexpr int kMaxTransceivers = 64;

  template <typename F>
  void ForEachCallback(F&& f, PeerConnection& other);
  void ReleaseCallbacks();
  void Describe(int operation, const SessionDescription* description, Done done);

  ScopedCallback<ZRTC_SessionDescriptionOpaque*> onSessionDescription_;  // not registered
  ScopedCallback<ZRTC_ErrorRefOpaque*> onSessionError_;                  // not registered
  ScopedCallback<ZRTC_RtpReceiverOpaque*> onRemoveTrack_;
  ScopedCallback<ZRTC_PeerConnection_SignalingState> onSignalingStateChange_;
  ScopedCallback<ZRTC_IceCandidateOpaque*> onIceCandidate_;
  ScopedCallback<ZRTC_PeerConnection_SignalingState> onSignalingChangeLegacy_;  // not registered
  ScopedCallback<ZRTC_DataChannelOpaque*> onDataChannel_;
  ScopedCallback<> onRenegotiationNeeded_;  // not registered
  ScopedCallback<uint32_t> onNegotiationNeededEvent_;
  ScopedCallback<ZRTC_PeerConnection_IceConnectionState> onIceConnectionChange_;  // not registered
  ScopedCallback<ZRTC_PeerConnection_State> onConnectionChange_;
  ScopedCallback<ZRTC_PeerConnection_IceGatheringState> onIceGatheringChange_;  // not registered
  ScopedCallback<const ZRTC_CandidateError*> onIceCandidateError_;              // not registered
  ScopedCallback<const ZRTC_Cricket_IceCandidate*, uint32_t>
      onIceCandidatesRemoved_;                           // not registered
  ScopedCallback<bool> onIceConnectionReceivingChange_;  // not registered
  ScopedCallback<const ZRTC_Cricket_CandidatePairChangeEvent*>
      onIceSelectedCandidatePairChanged_;                             // not registered
  ScopedCallback<int32_t> onInterestingUsage_;                        // not registered
  ScopedCallback<ZRTC_ErrorRefOpaque*> onSetLocalDescriptionError_;   // not registered
  ScopedCallback<ZRTC_ErrorRefOpaque*> onSetRemoteDescriptionError_;  // not registered
  ScopedCallback<ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*>
      onCreateOfferDone_;  // not registered
  ScopedCallback<ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*>
      onCreateAnswerDone_;  // not registered
  ScopedCallback<ZRTC_RtpTransceiverOpaque*> onTrack_;
  ScopedCallback<ZRTC_PeerConnectionStatsOpaque*> onStats_;
};

}  // namespace zrtc
