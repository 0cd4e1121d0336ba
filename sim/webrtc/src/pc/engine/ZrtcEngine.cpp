// The real engine: the legacy API served by the zrtc library through its flat ZRTC_ calls.
// Every ZRTC_ call, the release of handles and callback registrations included, runs on the
// factory's own thread "legacy-engine" (but for a description call's own observer and
// registration, released inside its completion); results are posted to the signalling thread in
// the order the library raised them. Library callbacks reach an object through a link (a mutex
// and a pointer) that the object cuts before its handles are released, so nothing is posted to
// an object that is gone.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../LegacyEngine.h"
#include "../PcInternal.h"
#include "ZrtcCodecPlugins.h"
#include "cricket/PortAllocator.h"
#include "cricket/WebRtcVideoDecoderFactory.h"
#include "cricket/WebRtcVideoEncoderFactory.h"
#include "rtc/Logging.h"
#include "rtc/RefCountedObject.h"
#include "rtc/SSLIdentity.h"
#include "rtc/Thread.h"
#include "webrtc/AudioDeviceModule.h"
#include "webrtc/BitrateBounds.h"
#include "webrtc/MediaStreamInterface.h"
#include "webrtc/PortAllocatorFactory.h"
#include "zrtc/ZrtcLegacy.h"
#include "zrtc/zrtc.h"

namespace webrtc {
namespace {

using internal::ClosurePoster;

// Takes over the caller's reference: the text is copied out first and the handle released after,
// so the pointer that GetData returned is not read once the release has run. The length is passed
// along, so a zero byte inside the text does not cut it short. A null handle gives an empty
// string.
std::string TakeText(ZRTC_StringOpaque* s) {
  if (!s) return {};
  std::string out(ZRTC_String_GetData(s), ZRTC_String_Length(s));
  ZRTC_Object_Release(s);
  return out;
}

// Releases the string made from the error but not the error itself, which stays with the caller;
// AddTo, for one, releases its own error after this call. A null error gives an empty text.
std::string ErrorText(ZRTC_ErrorRefOpaque* error) {
  return error ? TakeText(ZRTC_Error_ToString(error)) : std::string();
}

// The size must be at least 1, since size - 1 would wrap around at 0 and the bound on the copy
// would be lost. A text that does not fit is cut so that a terminating zero stays: with size 8,
// "abcdefghij" leaves "abcdefg" and one zero byte.
void CopyField(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(size - 1, text.size()));
}

// The host's transports type as the library's policy code: 0, 1 and 2 alike, all 3 -> 4, host
// only 4 -> 3.
int32_t PolicyFor(int type) {
  switch (type) {
    case PeerConnectionInterface::kAll:
      return 4;
    case PeerConnectionInterface::kHostOnly:
      return 3;
    case PeerConnectionInterface::kRelay:
    case PeerConnectionInterface::kNoHost:
      return type;
    default:
      // Whatever has no case above ends here, a value outside the enum included, so the library is
      // handed a policy code from 0 to 4 whatever the configuration holds.
      return 0;
  }
}

// A pointer that library callbacks lock before they use it; cut by its owner.
template <class T>
struct Link {
  // Held by a callback from its look at the target until its post is done, and by the owner's
  // destructor while it clears the target. The destructor therefore waits for a callback that has
  // already found the object, and a later callback finds null.
  std::mutex mutex;
  // Null once the owner is going. The library holds the plain address of the link as its context,
  // so the link must outlive the registrations; the owners' release tasks hold a shared pointer to
  // it for that reason.
  T* target = nullptr;
};

// Declared ahead because a channel holds a counted reference to the factory, while the channel's
// method bodies, which need the full type, come after the factory's definition.
class ZrtcFactory;

// The engine thread's side of the factory: its thread and the library factory handle.
class EngineThread {
 public:
  // The poster is built on the thread's address, so the thread has to stay declared before it. A
  // failed start is kept in started_ instead of thrown; the factory checks it before its first
  // Send.
  EngineThread() : poster_(&thread_) {
    thread_.SetName("legacy-engine", nullptr);
    started_ = thread_.Start();
  }
  ~EngineThread() {
    // Quit lets what is queued (releases of handles) run first.
    thread_.Stop();
  }
  bool started() const { return started_; }
  void Post(std::function<void()> fn) { poster_.Post(std::move(fn)); }
  rtc::Thread* thread() { return &thread_; }

 private:
  rtc::Thread thread_;
  // Still alive while the destructor body stops the thread, because members are destroyed after
  // the body. Closures that are queued at that point can therefore still be run through it.
  ClosurePoster poster_;
  bool started_ = false;
};

// Shared between a channel and the tasks it posts, so a task may run after the channel object is
// gone. A null handle means not bound yet or already released, and the tasks test for it before
// they call the library.
struct ChannelHandles {
  ZRTC_DataChannelOpaque* handle = nullptr;
  std::vector<void*> registrations;
};

// A channel lives on two threads. The host's sends and closes go as tasks to the engine thread,
// where the shared handles are used; library callbacks go through the link and the poster to the
// signalling thread, where the base class is told of states, messages and buffered amounts. The
// counted factory keeps the engine thread reachable for the destructor's release task.
class ZrtcChannel : public internal::LegacyDataChannel {
 public:
  ZrtcChannel(rtc::scoped_refptr<ZrtcFactory> factory, rtc::Thread* signaling, std::string label,
              const DataChannelInit& init, DataState state);

  // Engine thread: `handles` take over `handle` (one reference) and the callbacks, which reach
  // the channel through `link`.
  static void BindOnEngine(const std::shared_ptr<ChannelHandles>& handles, Link<ZrtcChannel>* link,
                           ZRTC_DataChannelOpaque* handle);
  void Post(std::function<void()> fn) { poster_.Post(std::move(fn)); }
  // The handles and the link are handed out so that a binding task can hold them in place of the
  // channel: such a task does not prolong the channel's life and still finds valid memory if the
  // channel goes first.
  const std::shared_ptr<ChannelHandles>& handles() const { return handles_; }
  const std::shared_ptr<Link<ZrtcChannel>>& link() const { return link_; }
  // Signalling thread: `announce` runs once, right after the engine's first state other than
  // connecting has been applied, and before any message of the channel is delivered.
  void AnnounceOnceSettled(std::function<void()> announce) { announce_ = std::move(announce); }

 protected:
  ~ZrtcChannel() override;

 private:
  static void OnState(void* context, ZRTC_DataChannel_State state);
  static void OnMessageCb(void* context, ZRTC_DataBufferOpaque* buffer, bool binary);
  static void OnBuffered(void* context, uint64_t amount);
  // Signalling thread: a state the engine reported.
  void ApplyEngineState(DataState state);

  rtc::scoped_refptr<ZrtcFactory> factory_;
  std::shared_ptr<Link<ZrtcChannel>> link_;
  std::shared_ptr<ChannelHandles> handles_;  // touched on the engine thread only
  std::function<void()> announce_;           // signalling thread
  // Kept as the last member so that it is destroyed first: the closures it carries hold plain
  // pointers to the channel and must not run once the other members are being torn down.
  ClosurePoster poster_;
};

// Owns what the connections share: the engine thread, the library factory with its plug-ins, and
// the bridge that plays received sound through the host's audio module. Connections and channels
// hold a counted reference, so it is destroyed after them. Work for the library goes through
// PostToEngine when nobody waits for it and SendToEngine when the caller needs the result or the
// completion.
class ZrtcFactory : public PeerConnectionFactoryInterface {
 public:
  ZrtcFactory(rtc::Thread* worker, rtc::Thread* signaling, AudioDeviceModule* adm,
              cricket::WebRtcVideoEncoderFactory* enc, cricket::WebRtcVideoDecoderFactory* dec)
      : worker_(worker), signaling_(signaling), adm_(adm), encoders_(enc), decoders_(dec) {}

  // False when the library made no factory.
  bool Start() {
    // Checked first because the steps below wait for the engine thread to run them, which a thread
    // that did not start cannot do.
    if (!engine_->started()) return false;
    bool vp8 = false;
    // The codec list is read on the worker thread, where the host's encoder factory is used. The
    // call waits, so the closure may write to the local flag. One VP8 entry anywhere in the list
    // is enough; without an encoder factory the flag stays false.
    RunOnWorker([&] {
      if (!encoders_) return;
      for (const auto& codec : encoders_->codecs()) vp8 = vp8 || codec.type == kVideoCodecVP8;
    });
    bool made = false;
    // Waits for the engine thread, so the reference to the local result is valid and the handles
    // are set before this method returns. The audio module and both plug-ins are made first
    // because the factory call takes them as arguments.
    SendToEngine([&] {
      admHandle_ = ZRTC_ZarnAudioDeviceModule_Create();
      encoderPlugin_ = internal::MakeEncoderPlugin(encoderHost_, vp8, &pluginRegistrations_);
      decoderPlugin_ = internal::MakeNullDecoderPlugin(&pluginRegistrations_);
      handle_ = ZRTC_PeerConnectionFactory_Create(admHandle_, encoderPlugin_, decoderPlugin_,
                                                  nullptr, nullptr);
      made = handle_ != nullptr;
    });
    // Playout pulls the library's mixed received audio.
    if (made && adm_) {
      // Set before the registration: the host's module may pull from its own thread as soon as it
      // knows the transport, and a pull that found no module here would give silence.
      transport_.adm = admHandle_;
      adm_->RegisterAudioCallback(&transport_);
    }
    return made;
  }

  rtc::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      const MediaConstraintsInterface* constraints, PortAllocatorFactoryInterface* allocatorFactory,
      DTLSIdentityServiceInterface* identityService, PeerConnectionObserver* observer) override;
  rtc::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(
      const std::string& label) override {
    return new rtc::RefCountedObject<internal::MediaStream>(label);
  }
  rtc::scoped_refptr<VideoSourceInterface> CreateVideoSource(
      cricket::VideoCapturer* capturer, const MediaConstraintsInterface*) override {
    if (!capturer) return nullptr;
    return new rtc::RefCountedObject<internal::VideoSource>(capturer);
  }
  rtc::scoped_refptr<VideoTrackInterface> CreateVideoTrack(const std::string& id,
                                                           VideoSourceInterface* source) override {
    return new rtc::RefCountedObject<internal::VideoTrack>(id, source);
  }

  // Does not wait. Tasks run in the order they were posted, and the connections rely on that: a
  // task that needs the library connection is posted after the task that creates it.
  void PostToEngine(std::function<void()> fn) { engine_->Post(std::move(fn)); }
  const std::shared_ptr<EngineThread>& engine() const { return engine_; }
  void SendToEngine(std::function<void()> fn) {
    // The handler can live on the stack because Send returns after OnMessage has run. The same
    // wait lets callers capture locals by reference, which a closure for PostToEngine must not do.
    struct Runner : rtc::MessageHandler {
      std::function<void()> fn;
      void OnMessage(rtc::Message*) override { fn(); }
    } runner;
    runner.fn = std::move(fn);
    engine_->thread()->Send(&runner);
  }
  ZRTC_PeerConnectionFactoryOpaque* handle() const { return handle_; }
  rtc::Thread* signaling() const { return signaling_; }
  AudioDeviceModule* adm() const { return adm_.get(); }

 protected:
  ~ZrtcFactory() override {
    if (adm_) adm_->RegisterAudioCallback(nullptr);  // after a pull in flight
    // The factory's own handles; the plug-ins' callbacks end here, before the members they
    // read. Encoders the engine still ends afterwards are given back without waiting.
    if (engine_->started()) {
      // Sent, not posted, because the closure reads members through this and has to be finished
      // before the destructor goes on. The callback registrations go first, so the plug-ins are no
      // longer called back while the handles after them are released.
      SendToEngine([this] {
        for (void* r : pluginRegistrations_) ZRTC_Object_Release(r);
        pluginRegistrations_.clear();
        ZRTC_Object_Release(handle_);
        ZRTC_Object_Release(encoderPlugin_);
        ZRTC_Object_Release(decoderPlugin_);
        ZRTC_Object_Release(admHandle_);
      });
    }
    // After the plug-ins' registrations are gone and before encoders_ is destroyed: the host
    // struct holds a plain pointer to that factory, and other holders of the shared struct may
    // outlive this object.
    encoderHost_->Detach();
  }

 private:
  // The library's pulled audio module as the legacy module's transport: zeros when a pull fails.
  struct PullTransport : AudioTransport {
    ZRTC_AudioDeviceModuleOpaque* adm = nullptr;
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                    int32_t, uint32_t, bool, uint32_t&) override {
      return 0;
    }
    // Reports zero samples, since the sound for playout comes through PullRenderData instead. The
    // out count has to be set, as it is a reference the caller reads afterwards.
    int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*,
                             int64_t*) override {
      out = 0;
      return 0;
    }
    void PullRenderData(int bitsPerSample, int sampleRate, size_t channels, size_t frames,
                        void* audioData, int64_t* elapsedMs, int64_t* ntpMs) override {
      if (!adm || !ZRTC_AudioDeviceModule_Pull(adm, bitsPerSample, sampleRate,
                                               static_cast<int32_t>(channels),
                                               static_cast<int32_t>(frames), audioData)) {
        // The size is in bytes: 2 channels of 480 frames at 16 bits are 2 * 480 * 2 = 1920.
        // Without this the caller would play whatever its buffer held before the failed pull.
        std::memset(audioData, 0, channels * frames * static_cast<size_t>(bitsPerSample / 8));
      }
      // Both times are optional outputs. They are set to -1 on success and on failure alike, since
      // the pull call gives no times to pass on.
      if (elapsedMs) *elapsedMs = -1;
      if (ntpMs) *ntpMs = -1;
    }
  };

  // Runs the closure on the worker thread and waits for it. When the host gave no worker, the
  // closure runs directly on the calling thread, so Start works either way.
  void RunOnWorker(std::function<void()> fn) {
    struct Runner : rtc::MessageHandler {
      std::function<void()> fn;
      void OnMessage(rtc::Message*) override { fn(); }
    } runner;
    runner.fn = std::move(fn);
    if (worker_) {
      worker_->Send(&runner);
    } else {
      runner.fn();
    }
  }

  rtc::Thread* const worker_;
  rtc::Thread* const signaling_;
  rtc::scoped_refptr<AudioDeviceModule> adm_;
  // Owned from the constructor on: the raw pointers passed in are freed with the factory, also
  // when Start fails and the last reference is dropped right after.
  std::unique_ptr<cricket::WebRtcVideoEncoderFactory> encoders_;
  std::unique_ptr<cricket::WebRtcVideoDecoderFactory> decoders_;
  // Its initializer reads encoders_ and worker_, so both must stay declared above it; members are
  // initialized in the order of declaration, whatever the constructor's list says.
  std::shared_ptr<internal::LegacyEncoderHost> encoderHost_ =
      std::make_shared<internal::LegacyEncoderHost>(encoders_.get(), worker_);
  PullTransport transport_;
  // Set and released on the engine thread.
  ZRTC_PeerConnectionFactoryOpaque* handle_ = nullptr;
  ZRTC_AudioDeviceModuleOpaque* admHandle_ = nullptr;
  ZRTC_ZarnVideoEncoderFactoryOpaque* encoderPlugin_ = nullptr;
  ZRTC_ZarnVideoDecoderFactoryOpaque* decoderPlugin_ = nullptr;
  std::vector<void*> pluginRegistrations_;
  // Last: stopped first (unless a call in flight still holds it), after the queued releases ran.
  std::shared_ptr<EngineThread> engine_ = std::make_shared<EngineThread>();
};

ZrtcChannel::ZrtcChannel(rtc::scoped_refptr<ZrtcFactory> factory, rtc::Thread* signaling,
                         std::string label, const DataChannelInit& init, DataState state)
    : LegacyDataChannel(std::move(label), init, state),
      factory_(std::move(factory)),
      link_(std::make_shared<Link<ZrtcChannel>>()),
      handles_(std::make_shared<ChannelHandles>()),
      poster_(signaling) {
  // Set here although the channel is still being built, because the library learns of the link
  // later, in BindOnEngine, when construction is over.
  link_->target = this;
  std::shared_ptr<ChannelHandles> handles = handles_;
  // The closure reaches the factory through this, but the task it posts holds the handles alone. A
  // message that is already queued can thus outlive the channel object.
  SetSender([this, handles](const DataBuffer& buffer) {
    // Copied because the caller's buffer need not last until the task runs; the shared pointer
    // lets copies of the closure use one payload.
    auto bytes = std::make_shared<rtc::Buffer>(buffer.data);
    const bool binary = buffer.binary;
    factory_->PostToEngine([handles, bytes, binary] {
      if (!handles->handle) return;
      ZRTC_DataBufferOpaque* out = ZRTC_DataBuffer_Create(bytes->size());
      if (!out) return;
      // An empty message skips the copy but is still sent, with its size set to 0 just below.
      if (bytes->size()) std::memcpy(ZRTC_DataBuffer_GetData(out), bytes->data(), bytes->size());
      ZRTC_DataBuffer_SetSize(out, bytes->size());
      ZRTC_DataChannel_SendAsync(handles->handle, out, binary);
      ZRTC_Object_Release(out);
    });
  });
  SetCloser([this, handles] {
    // The host sees the closing state at once, before the engine has been asked. The closed state
    // comes later, through OnState, when the library reports it.
    OnStateChange(kClosing);
    factory_->PostToEngine([handles] {
      if (handles->handle) ZRTC_DataChannel_Close(handles->handle);
    });
  });
}

ZrtcChannel::~ZrtcChannel() {
  {
    // Waits for a callback that is using the channel at this moment. After this block no further
    // closure can be posted for it, and the handles can be left to the engine thread.
    std::lock_guard lock(link_->mutex);
    link_->target = nullptr;
  }
  std::shared_ptr<ChannelHandles> handles = handles_;
  std::shared_ptr<Link<ZrtcChannel>> link = link_;
  // Registrations go before the channel handle they belong to. The task holds the link as well,
  // because until the registrations are released the library may still call back with its address
  // as the context.
  factory_->PostToEngine([handles, link] {
    for (void* r : handles->registrations) ZRTC_Object_Release(r);
    handles->registrations.clear();
    ZRTC_Object_Release(handles->handle);
    handles->handle = nullptr;
  });
}

void ZrtcChannel::BindOnEngine(const std::shared_ptr<ChannelHandles>& handles,
                               Link<ZrtcChannel>* link, ZRTC_DataChannelOpaque* handle) {
  // Stored without a further AddRef, so the caller must hand over a reference of its own. It is
  // given back by the task that the channel's destructor posts.
  handles->handle = handle;
  void* context = link;
  handles->registrations = {
      ZRTC_AddCallback_DataChannel_OnStateChange(handle, context, &ZrtcChannel::OnState)};
  // The state may have moved before the callback was there. It is told before any message: the
  // library hands over what arrived before the binding as soon as the message callback is
  // there, and a channel that is not open yet here would drop it (a viewer's first message,
  // sent as its channel opens).
  OnState(context, ZRTC_DataChannel_GetState(handle));
  // The message callback comes third, after the state callback and the explicit state report. The
  // states and the messages go through the same poster, so the signalling thread handles them in
  // that order too.
  handles->registrations.push_back(
      ZRTC_AddCallback_DataChannel_OnMessage(handle, context, &ZrtcChannel::OnMessageCb));
  handles->registrations.push_back(ZRTC_AddCallback_DataChannel_OnBufferedAmountChange(
      handle, context, &ZrtcChannel::OnBuffered));
}

// Called by the library and, once, by BindOnEngine itself, so a state may be reported twice. The
// number is cast straight to the legacy enum, which needs both enums to number their states alike.
void ZrtcChannel::OnState(void* context, ZRTC_DataChannel_State state) {
  auto* link = static_cast<Link<ZrtcChannel>*>(context);
  std::lock_guard lock(link->mutex);
  if (ZrtcChannel* c = link->target) {
    c->Post([c, state] { c->ApplyEngineState(static_cast<DataState>(state)); });
  }
}

// The base class learns the state before the announcement, so an observer that is handed the
// channel as open can write to it at once. A channel that goes straight to closed is announced as
// well, since the test leaves out nothing but connecting.
void ZrtcChannel::ApplyEngineState(DataState state) {
  OnStateChange(state);
  if (state == kConnecting || !announce_) return;
  // Moved into a local before the call, so the closure stays alive while it runs and a later state
  // finds nothing to announce. The member is cleared by hand because a moved-from std::function
  // may still hold something.
  std::function<void()> announce = std::move(announce_);
  announce_ = nullptr;
  announce();
}

// Copies the payload before taking the lock, which keeps the lock short, and does not release the
// buffer, which is lent for the call. The copy then waits in a shared pointer until the signalling
// thread delivers it.
void ZrtcChannel::OnMessageCb(void* context, ZRTC_DataBufferOpaque* buffer, bool binary) {
  auto* link = static_cast<Link<ZrtcChannel>*>(context);
  const uint64_t size = ZRTC_DataBuffer_GetSize(buffer);
  auto bytes =
      std::make_shared<DataBuffer>(rtc::Buffer(ZRTC_DataBuffer_GetData(buffer), size), binary);
  std::lock_guard lock(link->mutex);
  if (ZrtcChannel* c = link->target) c->Post([c, bytes] { c->OnMessage(*bytes); });
}

void ZrtcChannel::OnBuffered(void* context, uint64_t amount) {
  auto* link = static_cast<Link<ZrtcChannel>*>(context);
  std::lock_guard lock(link->mutex);
  if (ZrtcChannel* c = link->target) c->Post([c, amount] { c->OnBufferedAmount(amount); });
}

// The library handles of one local track. The source is also read by the feed, on the capturing
// or recording thread, under the mutex; everything else is touched on the engine thread only.
struct LocalMedia {
  explicit LocalMedia(bool video, std::string id) : video(video), trackId(std::move(id)) {}
  const bool video;
  const std::string trackId;
  std::mutex mutex;
  // Null before Create has run and again after Release. The feeds test it under the mutex, so
  // frames and samples outside that span are dropped.
  ZRTC_VideoTrackSourceOpaque* videoSource = nullptr;
  ZRTC_AudioSourceOpaque* audioSource = nullptr;
  // Untyped because the two track kinds have different handle types; AddTo casts it back by the
  // video flag, so the flag and the handle must agree.
  void* track = nullptr;  // a video or audio track handle
  ZRTC_RtpTransceiverOpaque* transceiver = nullptr;

  // Engine thread.
  void Create(ZRTC_PeerConnectionFactoryOpaque* factory) {
    // The feed of this track is already connected when Create runs and may be reading the source
    // pointer on its own thread. If no source is made, no track is made either, and AddTo then
    // does nothing for this entry.
    std::lock_guard lock(mutex);
    if (video) {
      videoSource = ZRTC_VideoTrackSource_Create();
      if (videoSource) {
        track = ZRTC_PeerConnectionFactory_CreateVideoTrack(factory, videoSource, trackId.c_str());
      }
    } else {
      audioSource = ZRTC_AudioSource_Create();
      if (audioSource) {
        track = ZRTC_PeerConnectionFactory_CreateAudioTrack(factory, audioSource, trackId.c_str());
      }
    }
  }
  // Engine thread: a transceiver for the track, once. Video is sent only. Sound sends and
  // receives: it takes the audio section the viewer's offer made, and the viewer's own sound
  // must go on arriving there after the offer that adds the host's.
  void AddTo(ZRTC_PeerConnectionOpaque* pc) {
    // Makes AddTo repeatable: AttachMedia calls it for the whole list whenever something changes,
    // and a track that has its transceiver is passed over, so it is not offered twice.
    if (transceiver || !track || !pc) return;
    ZRTC_MediaStreamTrackOpaque* media =
        video ? ZRTC_VideoTrack_To_MediaStreamTrack(static_cast<ZRTC_VideoTrackOpaque*>(track))
              : ZRTC_AudioTrack_To_MediaStreamTrack(static_cast<ZRTC_AudioTrackOpaque*>(track));
    // Zeroed first, so a field not named here reaches the library as 0. The direction codes are 1
    // for send only and 0 for send and receive.
    ZRTC_RtpTransceiverInit init{};
    init.direction = video ? 1 : 0;
    ZRTC_ErrorRefOpaque* error = nullptr;
    transceiver = ZRTC_PeerConnection_AddTransceiver(pc, media, &init, &error);
    if (!transceiver) {
      rtc::LogMessage::Log(rtc::LS_ERROR,
                           "The engine refused to send track " + trackId + ": " + ErrorText(error));
    }
    // The converted track handle is a reference of its own and is released here; the typed handle
    // in the member track stays until Release.
    ZRTC_Object_Release(error);
    ZRTC_Object_Release(media);
  }
  // Engine thread.
  void Release() {
    ZRTC_VideoTrackSourceOpaque* v = nullptr;
    ZRTC_AudioSourceOpaque* a = nullptr;
    {
      // The sources are taken out under the lock and released outside it. A feed either finishes
      // its delivery before the swap or finds null after it, and it does not have to wait for the
      // library to tear the source down.
      std::lock_guard lock(mutex);
      std::swap(v, videoSource);
      std::swap(a, audioSource);
    }
    ZRTC_Object_Release(transceiver);
    ZRTC_Object_Release(track);
    ZRTC_Object_Release(v);
    ZRTC_Object_Release(a);
    transceiver = nullptr;
    track = nullptr;
  }
};

// Hands the capturer's frames to the library source of its track, through the engine thread.
// Frames that find the engine busy with two others are dropped.
class VideoFeed : public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  VideoFeed(std::shared_ptr<LocalMedia> media, rtc::scoped_refptr<VideoTrackInterface> track,
            std::weak_ptr<EngineThread> engine)
      : media_(std::move(media)), track_(std::move(track)), engine_(std::move(engine)) {
    // A track without a source or capturer leaves the feed unconnected. OnFrame can therefore use
    // track_ without a null test: it is connected only when the track led to a capturer.
    if (cricket::VideoCapturer* capturer = Capturer()) {
      capturer->SignalVideoFrame.connect(this, &VideoFeed::OnFrame);
    }
  }
  ~VideoFeed() override {
    // Once disconnected, the capturer no longer calls this feed. Frames already posted do not
    // touch the feed, since their closures hold the media, the buffer and the counter themselves.
    if (cricket::VideoCapturer* capturer = Capturer()) capturer->SignalVideoFrame.disconnect(this);
  }

 private:
  cricket::VideoCapturer* Capturer() {
    VideoSourceInterface* source = track_ ? track_->GetSource() : nullptr;
    return source ? source->GetVideoCapturer() : nullptr;
  }
  void OnFrame(cricket::VideoCapturer*, const cricket::VideoFrame* frame) {
    // A disabled track sends nothing at all: its frames stop here, before they cost a place in the
    // queue.
    if (!frame || !frame->GetVideoFrameBuffer() || !track_->enabled()) return;
    std::shared_ptr<EngineThread> engine = engine_.lock();
    // The engine thread may already be gone, in which case the weak pointer gives null. The count
    // covers frames posted but not started: with two waiting, a third is dropped here, which
    // bounds the memory held and the delay when the engine falls behind.
    if (!engine || *inFlight_ >= 2) return;
    ++*inFlight_;
    // A counted reference to the pixels, not to the frame: the frame pointer belongs to the
    // caller, while the buffer has to last until the task has run.
    rtc::scoped_refptr<VideoFrameBuffer> buffer = frame->GetVideoFrameBuffer();
    const int rotation = frame->GetVideoRotation();
    std::shared_ptr<LocalMedia> media = media_;
    std::shared_ptr<std::atomic<int>> inFlight = inFlight_;
    engine->Post([media, buffer, rotation, inFlight] {
      // Counted down before any of the early returns below, so a frame that finds no source or no
      // native buffer still frees its place.
      --*inFlight;
      // Keeps the source in place for the whole delivery, as Release takes it away under the same
      // mutex.
      std::lock_guard lock(media->mutex);
      if (!media->videoSource) return;
      ZRTC_NativeVideoFrameBufferOpaque* native = internal::WrapLegacyBuffer(buffer);
      if (!native) return;
      ZRTC_VideoFrameBufferOpaque* wrapped = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native);
      ZRTC_VideoFrameInfo info;
      std::memset(&info, 0, sizeof info);
      // The time is the library's clock at delivery on the engine thread, not the capture time, so
      // time spent in the queue shows up in the frame's timestamp.
      info.timestamp_us = static_cast<int64_t>(ZRTC_VideoFrame_GetCurrentTimestampMicros());
      info.rotation = rotation;
      info.buffer = wrapped;
      ZRTC_VideoTrackSource_DeliverFrame(media->videoSource, &info);
      // Both references made in this task are given back once DeliverFrame has returned; whatever
      // the library still needs of the frame it must hold by references of its own.
      ZRTC_Object_Release(wrapped);
      ZRTC_Object_Release(native);
    });
  }

  const std::shared_ptr<LocalMedia> media_;
  const rtc::scoped_refptr<VideoTrackInterface> track_;
  // Weak, so that a feed does not keep the engine thread running after the factory has let go of
  // it.
  const std::weak_ptr<EngineThread> engine_;
  // Shared with the posted closures, which may count down after the feed has been destroyed, and
  // atomic because capturing thread and engine thread both change it.
  const std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};

// A sink on the host's audio track feeding the library source, on the recording thread.
class AudioFeed : public AudioTrackSinkInterface {
 public:
  AudioFeed(std::shared_ptr<LocalMedia> media, rtc::scoped_refptr<AudioTrackInterface> track)
      : media_(std::move(media)), track_(std::move(track)) {
    // The last step of the constructor: samples may arrive from here on, and OnData needs the
    // media to be set.
    track_->AddSink(this);
  }
  ~AudioFeed() override { track_->RemoveSink(this); }

  void OnData(const void* data, int bitsPerSample, int sampleRate, int channels,
              int frames) override {
    // The counts must be positive before they are cast to unsigned below: a channel count of -1
    // would become a huge number.
    if (!data || channels <= 0 || frames <= 0) return;
    ZRTC_AudioData audio{};
    audio.samples = data;
    audio.bitsPerSample = bitsPerSample;
    audio.sampleRate = sampleRate;
    audio.channels = static_cast<uint64_t>(channels);
    audio.frames = static_cast<uint64_t>(frames);
    // Taken for the whole SendData call, so the source cannot be released while the library reads
    // the samples. They are passed by pointer, and this method makes no copy.
    std::lock_guard lock(media_->mutex);
    if (media_->audioSource) ZRTC_AudioSource_SendData(media_->audioSource, &audio);
  }

 private:
  const std::shared_ptr<LocalMedia> media_;
  const rtc::scoped_refptr<AudioTrackInterface> track_;
};

// What a local stream brought: its feeds (signalling thread) and library handles.
struct LocalBinding {
  // A counted reference, so the address that RemoveStream searches for stays valid while the
  // binding exists.
  rtc::scoped_refptr<MediaStreamInterface> stream;
  std::vector<std::unique_ptr<VideoFeed>> videoFeeds;
  std::vector<std::unique_ptr<AudioFeed>> audioFeeds;
  // The feeds and the engine side share these entries. Dropping the binding ends the feeds, but
  // the entries live on in ConnectionHandles until a task has released their handles.
  std::vector<std::shared_ptr<LocalMedia>> media;
};

// The engine thread's side of a connection, shared by the connection and its tasks. It outlives
// the connection until the last task is done, so tasks capture this struct where they need library
// handles. pc is null before the library has made the connection, if it refused to, and after the
// release task.
struct ConnectionHandles {
  ZRTC_PeerConnectionOpaque* pc = nullptr;
  std::vector<void*> registrations;
  std::vector<std::shared_ptr<LocalMedia>> media;
  // Local tracks are sent once a remote description is applied (they then take the remote
  // offer's transceivers) or the host makes an offer.
  bool mediaMayAttach = false;
  // What the audio-payload callback reaches; lives until its registration is released.
  rtc::scoped_refptr<AudioDeviceModule> adm;
  // Set when the library's connection was closed: a closed connection has no call left, and the
  // library stops the process on a bitrate change made to it.
  bool closed = false;

  // Engine thread.
  void AttachMedia() {
    // Called whenever a track is added or the gate opens, in either order. Entries added before
    // the gate opens wait in the list, and entries added after it are attached at once.
    if (!mediaMayAttach) return;
    for (auto& m : media) m->AddTo(pc);
  }
  // Each entry is also held by its binding or by a queued task, so clearing the list does not by
  // itself end the handles; Release has to be called first.
  void ReleaseMedia() {
    for (auto& m : media) m->Release();
    media.clear();
  }
};

// The signalling thread owns the plain fields, the engine thread owns what handles_ points at. A
// call from the host goes through WhenReady, which holds it until the identity has arrived, and
// then as a task to the engine thread; a library callback goes through the link to the poster and
// from there to the observer. Both queues keep their order, which is what lets one call build on
// the one before it.
class ZrtcConnection : public PeerConnectionInterface, public internal::BoundsListener {
 public:
  ZrtcConnection(rtc::scoped_refptr<ZrtcFactory> factory, const RTCConfiguration& configuration,
                 PortAllocatorFactoryInterface* allocatorFactory,
                 DTLSIdentityServiceInterface* identityService, PeerConnectionObserver* observer);
  void Start();

  rtc::scoped_refptr<StreamCollectionInterface> local_streams() override {
    return new rtc::RefCountedObject<internal::StreamCollection>(local_);
  }
  rtc::scoped_refptr<StreamCollectionInterface> remote_streams() override {
    return new rtc::RefCountedObject<internal::StreamCollection>(
        std::vector<rtc::scoped_refptr<MediaStreamInterface>>(remote_.begin(), remote_.end()));
  }
  bool AddStream(MediaStreamInterface* stream) override;
  void RemoveStream(MediaStreamInterface* stream) override;
  rtc::scoped_refptr<DataChannelInterface> CreateDataChannel(
      const std::string& label, const DataChannelInit* config) override;
  bool GetStats(StatsObserver* observer, MediaStreamTrackInterface*, StatsOutputLevel) override;
  void CreateOffer(CreateSessionDescriptionObserver* observer,
                   const MediaConstraintsInterface*) override {
    Describe(observer, true);
  }
  void CreateAnswer(CreateSessionDescriptionObserver* observer,
                    const MediaConstraintsInterface*) override {
    Describe(observer, false);
  }
  void SetLocalDescription(SetSessionDescriptionObserver* observer,
                           SessionDescriptionInterface* desc) override {
    Apply(observer, desc, true);
  }
  void SetRemoteDescription(SetSessionDescriptionObserver* observer,
                            SessionDescriptionInterface* desc) override {
    if (desc) {
      // Set when the description is handed in, not when it is applied, so candidates that follow
      // at once are accepted. Their tasks are queued behind the description's own task.
      remoteSet_ = true;
      std::string sdp;
      desc->ToString(&sdp);
      // Read before the description goes to the engine: the track callbacks come while it is being
      // applied, and AddRemoteTrack then looks the stream ids up.
      ReadStreamIds(sdp);
    }
    Apply(observer, desc, false);
  }
  bool AddIceCandidate(const IceCandidateInterface* candidate) override;
  SignalingState signaling_state() override { return signaling_; }
  IceConnectionState ice_connection_state() override { return ice_; }
  IceGatheringState ice_gathering_state() override { return kIceGatheringNew; }
  void Close() override;

  void ApplyBitrateBounds(int minBps, int startBps, int maxBps) override {
    std::shared_ptr<ConnectionHandles> handles = handles_;
    factory_->PostToEngine([handles, minBps, startBps, maxBps] {
      // The argument order changes here: this method gets minimum, start, maximum, while the
      // library call takes minimum, maximum, start. A change that comes before the connection
      // exists is dropped, as OnIdentity reads the current bounds when it creates the connection.
      if (handles->pc && !handles->closed)
        ZRTC_Object_Release(ZRTC_PeerConnection_SetBitrate(handles->pc, minBps, maxBps, startBps));
    });
  }

 protected:
  ~ZrtcConnection() override;

 private:
  // Callers capture what they need by value or by counted pointer, because the operation may run
  // long after the call has returned. They may capture this, since the queue is a member and goes
  // with the connection.
  void WhenReady(std::function<void()> op) {
    if (ready_) {
      op();
    } else {
      pending_.push_back(std::move(op));
    }
  }
  void OnIdentity(const std::string& cert, const std::string& key);
  void Describe(CreateSessionDescriptionObserver* observer, bool offer);
  void Apply(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc,
             bool local);
  void Post(std::function<void()> fn) { poster_.Post(std::move(fn)); }

 public:
  // Library threads: a result for the signalling thread.
  void PostResult(std::function<void()> fn) { poster_.Post(std::move(fn)); }

 private:
  static void OnSignalingCb(void* context, ZRTC_PeerConnection_SignalingState state);
  static void OnConnectionCb(void* context, ZRTC_PeerConnection_State state);
  static void OnCandidateCb(void* context, ZRTC_IceCandidateOpaque* candidate);
  static void OnNegotiationCb(void* context, uint32_t eventId);
  static void OnDataChannelCb(void* context, ZRTC_DataChannelOpaque* channel);
  // Signalling thread: a channel the peer opened. It is handed to the observer once the engine
  // has settled its state, open as a rule, as the older stack hands over a remote channel that
  // opens before anything the observer posts meanwhile: the host writes its first message from
  // such a post, and a channel still connecting would refuse it.
  void AcceptRemoteChannel(const std::shared_ptr<ZRTC_DataChannelOpaque>& owned,
                           const std::string& label);
  static void OnStatsCb(void* context, ZRTC_PeerConnectionStatsOpaque* stats);
  static void OnTrackCb(void* context, ZRTC_RtpTransceiverOpaque* transceiver);
  static void OnRemoveTrackCb(void* context, ZRTC_RtpReceiverOpaque* receiver);
  static void OnAudioPayloadCb(void* context);

  // Signalling thread: remote tracks, grouped into streams by the stream ids of the remote
  // description; a new stream is announced once the description that brought it is applied.
  void ReadStreamIds(const std::string& sdp);
  void AddRemoteTrack(bool video, const std::string& id);
  void RemoveRemoteTrack(const std::string& id);
  void OnRemoteApplied();

  struct IdentityObserver : DTLSIdentityRequestObserver {
    std::mutex mutex;
    ZrtcConnection* owner = nullptr;
    void OnFailure(int) override {}
    void OnSuccess(const std::string& cert, const std::string& key) override {
      // Held while the identity is used, so the connection's destructor, which clears the owner
      // under the same mutex, waits for a delivery in progress. The observer is counted on its own
      // and may outlive the connection.
      std::lock_guard lock(mutex);
      if (owner) owner->OnIdentity(cert, key);
    }
  };

  rtc::scoped_refptr<ZrtcFactory> factory_;
  PeerConnectionObserver* const observer_;
  // The connection takes ownership of the raw pointer it is given, which is why
  // CreatePeerConnection deletes the service when it makes no connection.
  std::unique_ptr<DTLSIdentityServiceInterface> identityService_;
  rtc::scoped_refptr<IdentityObserver> identityObserver_;
  RTCConfiguration configuration_;
  std::string userAgent_;
  rtc::ProxyInfo proxy_;
  int minPort_ = 0;
  int maxPort_ = 0;
  bool ready_ = false;
  bool remoteSet_ = false;
  bool closed_ = false;
  std::deque<std::function<void()>> pending_;
  SignalingState signaling_ = kStable;
  IceConnectionState ice_ = kIceConnectionNew;
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> local_;
  std::vector<std::unique_ptr<LocalBinding>> bindings_;
  std::vector<rtc::scoped_refptr<internal::MediaStream>> remote_;
  // Plain pointers into remote_, for streams the observer has not heard of yet. A stream that
  // leaves remote_ must leave this list too, as RemoveRemoteTrack does.
  std::vector<internal::MediaStream*> unannounced_;
  std::map<std::string, std::string> streamIds_;  // remote track id -> stream id
  // Observers waiting for a report, held by reference until one comes. One report answers the
  // whole list.
  std::vector<rtc::scoped_refptr<StatsObserver>> statsObservers_;
  // The channels the peer opened, held as long as the connection: until it is announced, a
  // channel has no other owner.
  std::vector<rtc::scoped_refptr<ZrtcChannel>> remoteChannels_;
  std::shared_ptr<Link<ZrtcConnection>> link_;
  std::shared_ptr<ConnectionHandles> handles_;  // touched on the engine thread only
  ClosurePoster poster_;                        // last: its messages die first
};

ZrtcConnection::ZrtcConnection(rtc::scoped_refptr<ZrtcFactory> factory,
                               const RTCConfiguration& configuration,
                               PortAllocatorFactoryInterface* allocatorFactory,
                               DTLSIdentityServiceInterface* identityService,
                               PeerConnectionObserver* observer)
    : factory_(std::move(factory)),
      observer_(observer),
      identityService_(identityService),
      identityObserver_(new rtc::RefCountedObject<IdentityObserver>()),
      configuration_(configuration),
      link_(std::make_shared<Link<ZrtcConnection>>()),
      handles_(std::make_shared<ConnectionHandles>()),
      poster_(factory_->signaling()) {
  link_->target = this;
  identityObserver_->owner = this;
  // Proxy, user agent and port range as the host's allocator factory configures them.
  std::unique_ptr<cricket::PortAllocator> allocator(
      allocatorFactory ? allocatorFactory->CreatePortAllocator({}, {}) : nullptr);
  // The allocator is made just to read the host's settings from it and is destroyed at the end of
  // the constructor. Without a factory or an allocator the ports stay 0 and the user agent stays
  // empty.
  if (allocator) {
    userAgent_ = allocator->user_agent();
    proxy_ = allocator->proxy();
    minPort_ = allocator->min_port();
    maxPort_ = allocator->max_port();
  }
  // The last step, because a change of bounds may call ApplyBitrateBounds from then on, and that
  // uses the handles and the factory.
  internal::AddBoundsListener(this);
}

// Kept apart from the constructor, so the identity is requested after CreatePeerConnection holds a
// reference to the finished object.
void ZrtcConnection::Start() {
  if (identityService_) {
    identityService_->RequestIdentity("WebRTC", "WebRTC", identityObserver_.get());
  }
}

ZrtcConnection::~ZrtcConnection() {
  // First, so that no bitrate change can call into an object whose parts are being taken away.
  internal::RemoveBoundsListener(this);
  bindings_.clear();  // no frame or sample reaches the library from here on
  {
    std::lock_guard lock(identityObserver_->mutex);
    identityObserver_->owner = nullptr;
  }
  {
    std::lock_guard lock(link_->mutex);
    link_->target = nullptr;
  }
  std::shared_ptr<ConnectionHandles> handles = handles_;
  std::shared_ptr<Link<ZrtcConnection>> link = link_;
  // Registrations go first, so closing the connection raises no callbacks towards the link. The
  // tracks are released next, then the connection is closed and its handle dropped. Setting pc to
  // null matters for tasks that hold the same handles, since they take null for no connection.
  factory_->PostToEngine([handles, link] {
    for (void* r : handles->registrations) ZRTC_Object_Release(r);
    handles->registrations.clear();
    handles->ReleaseMedia();
    if (handles->pc) {
      ZRTC_PeerConnection_Close(handles->pc);
      ZRTC_Object_Release(handles->pc);
      handles->pc = nullptr;
    }
  });
}

void ZrtcConnection::OnIdentity(const std::string& cert, const std::string& key) {
  // A second identity is ignored, so one library connection is made at most. One that comes after
  // Close is ignored too, as the connection must not come to life again.
  if (ready_ || closed_) return;
  ready_ = true;
  auto config = std::make_shared<ZRTC_RTCConfiguration>();
  // The defaults come first and the fields set below override them, so a setting not named here
  // keeps the library's own value.
  ZRTC_PeerConnectionFactory_RTCConfiguration_Init(config.get());
  // The texts the record points at live with the task.
  auto texts = std::make_shared<std::deque<std::string>>();  // stable addresses
  // Entries past the 63rd are left out: a list of 70 servers passes on the first 63.
  const size_t servers = std::min<size_t>(configuration_.servers.size(), 63);
  for (size_t i = 0; i < servers; ++i) {
    const IceServer& s = configuration_.servers[i];
    // The record holds plain pointers into these strings. A deque does not move its elements when
    // it grows at the end; in a vector, growth would move them, and pointers to short strings,
    // which are stored inside the string object, would go stale.
    texts->push_back(s.uri);
    config->iceServers[i].url = texts->back().c_str();
    texts->push_back(s.username);
    config->iceServers[i].username = texts->back().c_str();
    texts->push_back(s.password);
    config->iceServers[i].password = texts->back().c_str();
  }
  // The identity service gives binary DER while the record wants PEM text, so certificate and key
  // are both converted, each under its own PEM label.
  texts->push_back(rtc::SSLIdentity::DerToPem(
      "CERTIFICATE", reinterpret_cast<const unsigned char*>(cert.data()), cert.size()));
  config->identities[0].certificatePem = texts->back().c_str();
  texts->push_back(rtc::SSLIdentity::DerToPem(
      "RSA PRIVATE KEY", reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  config->identities[0].privateKeyPem = texts->back().c_str();
  config->iceTransportPolicy = PolicyFor(configuration_.type);
  config->minPort = minPort_;
  config->maxPort = maxPort_;
  if (proxy_.type == rtc::PROXY_HTTPS || proxy_.type == rtc::PROXY_SOCKS5) {
    // Other proxy types leave the record's proxy part at its defaults. The legacy type number is
    // passed on as it is, so it has to mean the same to the library.
    config->proxy.type = proxy_.type;
    config->proxy.port = proxy_.address.port();
    CopyField(config->proxy.host, sizeof config->proxy.host,
              proxy_.address.hostname().empty() ? proxy_.address.ipaddr().ToString()
                                                : proxy_.address.hostname());
    CopyField(config->proxy.username, sizeof config->proxy.username, proxy_.username);
    // One byte longer than the password for the terminating zero that CopyTo adds when its second
    // argument is true. The temporary copy is overwritten once its text is in the record.
    std::vector<char> password(proxy_.password.GetLength() + 1, 0);
    proxy_.password.CopyTo(password.data(), true);
    CopyField(config->proxy.password, sizeof config->proxy.password, password.data());
    std::fill(password.begin(), password.end(), 0);
  }
  CopyField(config->name, sizeof config->name, userAgent_);

  std::shared_ptr<ConnectionHandles> handles = handles_;
  std::shared_ptr<Link<ZrtcConnection>> link = link_;
  ZRTC_PeerConnectionFactoryOpaque* factory = factory_->handle();
  const int minBps = GetVideoMinBitrateBps();
  const int startBps = GetVideoStartBitrateBps();
  const int maxBps = GetVideoMaxBitrateBps();
  // Set before the task is posted, because the task decides by it whether to register the
  // audio-payload callback and passes the address of this very member as the context.
  handles->adm = factory_->adm();
  // The configuration and its texts are captured together: the pointers in the record lead into
  // the texts, and both must last until the library has read them.
  factory_->PostToEngine([handles, link, factory, config, texts, minBps, startBps, maxBps] {
    ZRTC_PeerConnectionOpaque* pc = nullptr;
    ZRTC_StringOpaque* error = nullptr;
    // On refusal pc stays null in the handles. Later tasks find that and do nothing or report a
    // failure, so the refusal does not have to be told to each of them.
    if (!ZRTC_PeerConnectionFactory_CreatePeerConnection(factory, config.get(), &pc, &error)) {
      rtc::LogMessage::Log(rtc::LS_ERROR,
                           "The engine refused the peer connection: " + TakeText(error));
      return;
    }
    ZRTC_Object_Release(error);
    handles->pc = pc;
    void* context = link.get();
    handles->registrations = {
        ZRTC_AddCallback_PeerConnection_OnSignalingStateChange(pc, context, &OnSignalingCb),
        ZRTC_AddCallback_PeerConnection_OnConnectionChange(pc, context, &OnConnectionCb),
        ZRTC_AddCallback_PeerConnection_OnIceCandidate(pc, context, &OnCandidateCb),
        ZRTC_AddCallback_PeerConnection_OnNegotiationNeededEvent(pc, context, &OnNegotiationCb),
        ZRTC_AddCallback_PeerConnection_OnDataChannel(pc, context, &OnDataChannelCb),
        ZRTC_AddCallback_PeerConnection_OnStats(pc, context, &OnStatsCb),
        ZRTC_AddCallback_PeerConnection_OnTrack(pc, context, &OnTrackCb),
        ZRTC_AddCallback_PeerConnection_OnRemoveTrack(pc, context, &OnRemoveTrackCb)};
    if (handles->adm) {
      handles->registrations.push_back(ZRTC_Legacy_AddCallback_PeerConnection_OnAudioPayload(
          pc, &handles->adm, &OnAudioPayloadCb));
    }
    ZRTC_PeerConnection_SetAudioPlayout(pc, true);
    // The bounds were read on this side before the post, so a change posted after this task is
    // applied after these values and wins.
    ZRTC_Object_Release(ZRTC_PeerConnection_SetBitrate(pc, minBps, maxBps, startBps));
  });
  // The creation task is already queued, so whatever these operations post runs behind it and
  // finds the connection. They run in the order the host made the calls; ready_ is set, so a call
  // made from inside one runs directly.
  while (!pending_.empty()) {
    // Taken out of the queue before it runs, because an operation that leads to Close clears the
    // queue and would otherwise destroy the closure being run.
    auto op = std::move(pending_.front());
    pending_.pop_front();
    op();
  }
}

// One description operation: its library observer and callback registration live until the
// answer came and was handed on.
struct DescribeCall {
  // Held by shared pointer, so the completion can look for the connection even after the
  // connection is gone.
  std::shared_ptr<Link<ZrtcConnection>> link;
  // Runs on the signalling thread. An empty error means success; type is -1 and sdp empty when
  // there was no description.
  std::function<void(ZrtcConnection*, std::string error, int type, std::string sdp)> done;
  ZRTC_SessionDescroptionObserverOpaque* observer = nullptr;
  void* registration = nullptr;
  // True for creating an offer or an answer, where a completion without a description is a
  // failure. It stays false for setting one, where a null description is the normal outcome.
  bool needsDescription = false;
};

// Completes one description operation and frees its record, so it must run once for each record.
// Describe calls it directly, with two nulls, when there is no library connection: the error text
// is then empty, the missing description counts as the failure, and the observer hears "the engine
// made no description".
void OnDescribed(void* context, ZRTC_ErrorRefOpaque* error, ZRTC_SessionDescriptionOpaque* desc) {
  auto* call = static_cast<DescribeCall*>(context);
  std::string text = ErrorText(error);
  const bool failed = ZRTC_IsError(error) || (call->needsDescription && !desc);
  if (failed && text.empty()) text = "the engine made no description";
  int type = -1;
  std::string sdp;
  if (desc) {
    type = ZRTC_SessionDescription_GetType(desc);
    sdp = TakeText(ZRTC_SessionDescription_GetSDP(desc));
  }
  // The receiver tells success from failure by the empty text, so text that came with an error
  // object holding no error must not be passed on.
  if (!failed) text.clear();
  {
    std::lock_guard lock(call->link->mutex);
    // If the connection is gone the result is dropped, but the releases below still take place.
    // The closure is copied out of the record because the record is deleted before the closure
    // runs.
    if (ZrtcConnection* c = call->link->target) {
      auto done = call->done;
      c->PostResult([c, done, text, type, sdp] { done(c, text, type, sdp); });
    }
  }
  // Released here, inside the call itself: a release there does not wait, and the observer lives
  // until the callback returns. Left to the engine thread, the handles would stay behind for good
  // whenever the connection and its factory went while the library was still working on them.
  ZRTC_Object_Release(call->registration);
  ZRTC_Object_Release(call->observer);
  delete call;
}

// Connects the feeds at once and makes the library tracks later on the engine thread; frames that
// arrive in between find no source and are dropped. The tracks the stream has at this moment are
// the ones bound. True means the stream was taken on, not that the engine accepted its tracks.
bool ZrtcConnection::AddStream(MediaStreamInterface* stream) {
  if (!stream || closed_) return false;
  // Labels must be unique among the local streams, so adding the same stream twice is refused
  // here.
  for (auto& s : local_) {
    if (s->label() == stream->label()) return false;
  }
  local_.emplace_back(stream);
  auto binding = std::make_unique<LocalBinding>();
  binding->stream = stream;
  for (const auto& track : stream->GetVideoTracks()) {
    auto media = std::make_shared<LocalMedia>(true, track->id());
    binding->videoFeeds.push_back(std::make_unique<VideoFeed>(media, track, factory_->engine()));
    binding->media.push_back(media);
  }
  for (const auto& track : stream->GetAudioTracks()) {
    auto media = std::make_shared<LocalMedia>(false, track->id());
    binding->audioFeeds.push_back(std::make_unique<AudioFeed>(media, track));
    binding->media.push_back(media);
  }
  std::vector<std::shared_ptr<LocalMedia>> media = binding->media;
  bindings_.push_back(std::move(binding));
  std::shared_ptr<ConnectionHandles> handles = handles_;
  // The factory handle is read when the operation runs and carried into the task; the factory
  // itself is kept alive by the connection's reference.
  WhenReady([this, handles, media] {
    ZRTC_PeerConnectionFactoryOpaque* factory = factory_->handle();
    factory_->PostToEngine([handles, media, factory] {
      if (!handles->pc) return;
      for (const auto& m : media) {
        m->Create(factory);
        // Put on the list before AttachMedia, which walks that list. If the gate is still closed,
        // the entries wait there for an offer or a remote description.
        handles->media.push_back(m);
      }
      handles->AttachMedia();
    });
  });
  return true;
}

void ZrtcConnection::RemoveStream(MediaStreamInterface* stream) {
  local_.erase(std::remove(local_.begin(), local_.end(), stream), local_.end());
  auto it = std::find_if(bindings_.begin(), bindings_.end(),
                         [&](const auto& b) { return b->stream.get() == stream; });
  if (it == bindings_.end()) return;
  // Copied before the binding is erased, since the release task needs the entries afterwards.
  // Erasing the binding destroys the feeds, so the capturer and the audio track are disconnected
  // before the handles are released.
  std::vector<std::shared_ptr<LocalMedia>> media = (*it)->media;
  bindings_.erase(it);
  std::shared_ptr<ConnectionHandles> handles = handles_;
  factory_->PostToEngine([handles, media] {
    for (const auto& m : media) {
      m->Release();
      // Taken off the list so that a later AttachMedia or ReleaseMedia does not meet it again. The
      // entries are compared by pointer, not by track id.
      handles->media.erase(std::remove(handles->media.begin(), handles->media.end(), m),
                           handles->media.end());
    }
  });
}

void ZrtcConnection::ReadStreamIds(const std::string& sdp) {
  // "a=msid:<stream id> <track id>"; a track without one joins the stream "default".
  size_t at = 0;
  while ((at = sdp.find("a=msid:", at)) != std::string::npos) {
    // Skips the 7 characters of "a=msid:". The search then goes on from there, so it moves forward
    // even when the line turns out to be malformed.
    at += 7;
    const size_t end = sdp.find_first_of("\r\n", at);
    const std::string line = sdp.substr(at, end == std::string::npos ? end : end - at);
    const size_t space = line.find(' ');
    // Both parts must be present. "a=msid:s1 t1" stores t1 -> s1, and "a=msid:- t2" stores t2 ->
    // default; "a=msid:s1" has no space and is passed over, so its track falls back to "default"
    // in AddRemoteTrack.
    if (space != std::string::npos && space > 0 && space + 1 < line.size()) {
      const std::string stream = line.substr(0, space);
      streamIds_[line.substr(space + 1)] = stream == "-" ? "default" : stream;
    }
  }
}

// Finds or makes the stream for the track. The stream is not announced from here: OnRemoteApplied
// does that after the description, so the observer gets it with the tracks gathered until then. A
// track id the stream already has is not added again.
void ZrtcConnection::AddRemoteTrack(bool video, const std::string& id) {
  if (closed_) return;
  auto known = streamIds_.find(id);
  const std::string label = known == streamIds_.end() ? "default" : known->second;
  auto it = std::find_if(remote_.begin(), remote_.end(),
                         [&](const auto& s) { return s->label() == label; });
  internal::MediaStream* stream = nullptr;
  if (it == remote_.end()) {
    remote_.push_back(new rtc::RefCountedObject<internal::MediaStream>(label));
    stream = remote_.back().get();
    unannounced_.push_back(stream);
  } else {
    stream = it->get();
  }
  if (video) {
    // Remote video is not decoded: renderers attach but get no frames.
    if (!stream->FindVideoTrack(id)) {
      stream->AddTrack(new rtc::RefCountedObject<internal::VideoTrack>(id, nullptr));
    }
  } else if (!stream->FindAudioTrack(id)) {
    stream->AddTrack(new rtc::RefCountedObject<internal::RemoteAudioTrack>(id));
  }
}

void ZrtcConnection::RemoveRemoteTrack(const std::string& id) {
  for (auto it = remote_.begin(); it != remote_.end(); ++it) {
    // A counted copy: the entry in remote_ is erased below, while the stream is still needed for
    // the lookup and for the observer.
    rtc::scoped_refptr<internal::MediaStream> stream = *it;
    if (auto track = stream->FindVideoTrack(id)) stream->RemoveTrack(track.get());
    if (auto track = stream->FindAudioTrack(id)) stream->RemoveTrack(track.get());
    // A stream that still has tracks stays, and the search goes on to the next one. An empty
    // stream is dropped, and the loop ends there because erasing has made the iterator invalid.
    if (!stream->GetVideoTracks().empty() || !stream->GetAudioTracks().empty()) continue;
    remote_.erase(it);
    // A stream still on the waiting list was not announced, so the observer is not told of its
    // removal either. This has to be worked out before the entry is taken off the list.
    const bool announced =
        std::find(unannounced_.begin(), unannounced_.end(), stream.get()) == unannounced_.end();
    unannounced_.erase(std::remove(unannounced_.begin(), unannounced_.end(), stream.get()),
                       unannounced_.end());
    if (announced && !closed_) observer_->OnRemoveStream(stream.get());
    return;
  }
}

// Runs on the signalling thread when a remote description has succeeded. AttachMedia is repeated
// here without harm, as tracks that already have a transceiver are passed over.
void ZrtcConnection::OnRemoteApplied() {
  std::shared_ptr<ConnectionHandles> handles = handles_;
  factory_->PostToEngine([handles] {
    handles->mediaMayAttach = true;
    handles->AttachMedia();
  });
  std::vector<internal::MediaStream*> streams;
  // Emptied before the observer is called, so a stream is announced once even if the observer's
  // reaction leads back here.
  streams.swap(unannounced_);
  for (internal::MediaStream* stream : streams) {
    if (!closed_) observer_->OnAddStream(stream);
  }
}

void ZrtcConnection::OnTrackCb(void* context, ZRTC_RtpTransceiverOpaque* transceiver) {
  // Read while the handles are lent, before the link's lock.
  ZRTC_RtpReceiverOpaque* receiver = ZRTC_RtpTransceiver_GetReceiver(transceiver);
  ZRTC_MediaStreamTrackOpaque* track = receiver ? ZRTC_RtpReceiver_GetTrack(receiver) : nullptr;
  // A transceiver without a receiver or a track has nothing to show the host, so it ends here with
  // the receiver's reference given back.
  if (!track) {
    ZRTC_Object_Release(receiver);
    return;
  }
  const char* kind = ZRTC_MediaStreamTrack_GetKind(track);
  // Anything not named "video" is handled as sound, a missing kind included. The text is read
  // before the track handle is released, as it may belong to the track.
  const bool video = kind && std::strcmp(kind, "video") == 0;
  const std::string id = TakeText(ZRTC_MediaStreamTrack_GetId(track));
  // The zero-jitter switch: the receivers play out without a minimum delay.
  if (GetZeroJitterDelay()) {
    // The library takes seconds and JitterDelayMs gives milliseconds, hence the division by
    // 1000.0: 20 ms would be passed as 0.02.
    ZRTC_RtpReceiver_SetJitterBufferMinimumDelay(receiver, JitterDelayMs(0) / 1000.0);
  }
  ZRTC_Object_Release(track);
  ZRTC_Object_Release(receiver);
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  if (ZrtcConnection* c = link->target) c->Post([c, video, id] { c->AddRemoteTrack(video, id); });
}

// The receiver is lent by the library and not released here, unlike the one in OnTrackCb, which
// came from a getter. Without a track id there is nothing to look up, so the callback ends early.
void ZrtcConnection::OnRemoveTrackCb(void* context, ZRTC_RtpReceiverOpaque* receiver) {
  ZRTC_MediaStreamTrackOpaque* track = ZRTC_RtpReceiver_GetTrack(receiver);
  const std::string id = track ? TakeText(ZRTC_MediaStreamTrack_GetId(track)) : std::string();
  ZRTC_Object_Release(track);
  if (id.empty()) return;
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  if (ZrtcConnection* c = link->target) c->Post([c, id] { c->RemoveRemoteTrack(id); });
}

// The context is the address of the adm member inside the shared handles, not a link. The release
// task holds those handles until the registration is gone, so the address stays valid as long as
// the callback can come.
void ZrtcConnection::OnAudioPayloadCb(void* context) {
  // The registration is released before the module reference it reads.
  auto* adm = static_cast<rtc::scoped_refptr<AudioDeviceModule>*>(context);
  (*adm)->OnIncomingAudioPacket();
}

// Returns a channel in the connecting state at once. Whether the library accepts it shows later:
// BindOnEngine reports the engine's state on success, and a refusal is reported to the channel as
// closed.
rtc::scoped_refptr<DataChannelInterface> ZrtcConnection::CreateDataChannel(
    const std::string& label, const DataChannelInit* config) {
  if (closed_) return nullptr;
  const DataChannelInit init = config ? *config : DataChannelInit();
  rtc::scoped_refptr<ZrtcChannel> channel = new rtc::RefCountedObject<ZrtcChannel>(
      factory_, factory_->signaling(), label, init, DataChannelInterface::kConnecting);
  // Bound asynchronously through the channel's handles and link, which a channel that is gone
  // has cut; its release task runs after the binding.
  std::shared_ptr<ChannelHandles> channelHandles = channel->handles();
  std::shared_ptr<Link<ZrtcChannel>> channelLink = channel->link();
  std::shared_ptr<ConnectionHandles> handles = handles_;
  WhenReady([this, handles, channelHandles, channelLink, label, init] {
    factory_->PostToEngine([handles, channelHandles, channelLink, label, init] {
      ZRTC_DataChannelInit zinit;
      ZRTC_DataChannel_DataChannelInit_SetDefaults(&zinit);
      zinit.ordered = init.ordered;
      // A negative value means no limit was asked for. The test lets 0 through: maxRetransmits 0
      // sets present to 1 with value 0, no retransmission, while -1 leaves the field absent.
      if (init.maxRetransmitTime >= 0) {
        zinit.maxRetransmitTime.present = 1;
        zinit.maxRetransmitTime.value = init.maxRetransmitTime;
      }
      if (init.maxRetransmits >= 0) {
        zinit.maxRetransmits.present = 1;
        zinit.maxRetransmits.value = init.maxRetransmits;
      }
      zinit.negotiated = init.negotiated;
      zinit.id = init.id;
      CopyField(zinit.protocol, sizeof zinit.protocol, init.protocol);
      ZRTC_DataChannelOpaque* handle = nullptr;
      ZRTC_StringOpaque* error = nullptr;
      // Without a library connection the create call is skipped and the refusal path below is
      // taken, so the host is not left with a channel that stays connecting.
      if (handles->pc && ZRTC_PeerConnection_CreateDataChannel(handles->pc, label.c_str(), &zinit,
                                                               &handle, &error)) {
        ZRTC_Object_Release(error);
        ZrtcChannel::BindOnEngine(channelHandles, channelLink.get(), handle);
        return;
      }
      rtc::LogMessage::Log(rtc::LS_ERROR,
                           "The engine refused data channel " + label + ": " + TakeText(error));
      // The library handle was not made, so no callback will report a state; the closed state is
      // posted by hand through the link, if the channel still exists.
      std::lock_guard lock(channelLink->mutex);
      if (ZrtcChannel* c = channelLink->target) {
        c->Post([c] { c->OnStateChange(DataChannelInterface::kClosed); });
      }
    });
  });
  return channel;
}

// The track argument is not used: the report is asked for the whole connection. The observer is
// put on the list before the request goes out, so the answer finds it there.
bool ZrtcConnection::GetStats(StatsObserver* observer, MediaStreamTrackInterface*,
                              StatsOutputLevel) {
  if (!observer || closed_) return false;
  statsObservers_.emplace_back(observer);
  std::shared_ptr<ConnectionHandles> handles = handles_;
  WhenReady([this, handles] {
    factory_->PostToEngine([handles] {
      if (handles->pc) ZRTC_PeerConnection_RequestStats(handles->pc);
    });
  });
  return true;
}

// Serves CreateOffer and CreateAnswer. The observer is held by counted reference in the completion
// closure until it has been told the outcome.
void ZrtcConnection::Describe(CreateSessionDescriptionObserver* observer, bool offer) {
  rtc::scoped_refptr<CreateSessionDescriptionObserver> keep(observer);
  std::shared_ptr<ConnectionHandles> handles = handles_;
  WhenReady([this, keep, handles, offer] {
    // Made inside the operation, not before it: when Close throws queued operations away, no
    // record has been allocated that would need freeing. From here on OnDescribed owns it.
    auto* call = new DescribeCall();
    call->link = link_;
    call->needsDescription = true;
    call->done = [keep](ZrtcConnection*, std::string error, int type, std::string sdp) {
      if (!error.empty()) {
        keep->OnFailure(error);
        return;
      }
      // The library's text is parsed again into the legacy type the host expects. A text that does
      // not parse gives null and is reported as a failure, so the observer hears one outcome
      // either way.
      SessionDescriptionInterface* desc =
          CreateSessionDescription(ZRTC_SDPType_ToString(type), sdp);
      if (desc) {
        keep->OnSuccess(desc);
      } else {
        keep->OnFailure("the engine's description does not parse");
      }
    };
    factory_->PostToEngine([handles, call, offer] {
      call->observer = ZRTC_SessionDescriptionObserver_Create();
      call->registration = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
          call->observer, call, &OnDescribed);
      if (!handles->pc) {
        OnDescribed(call, nullptr, nullptr);
        return;
      }
      if (offer) {
        // An offer lists what the connection has when it is made, so the tracks must be attached
        // before CreateOffer. An answer needs no such step here, because Apply has attached them
        // when the remote offer was set.
        handles->mediaMayAttach = true;
        handles->AttachMedia();
        ZRTC_PeerConnection_CreateOffer(handles->pc, call->observer);
      } else {
        ZRTC_PeerConnection_CreateAnswer(handles->pc, call->observer);
      }
    });
  });
}

void ZrtcConnection::Apply(SetSessionDescriptionObserver* observer,
                           SessionDescriptionInterface* desc, bool local) {
  rtc::scoped_refptr<SetSessionDescriptionObserver> keep(observer);
  // Takes ownership of the description, which is freed when this method returns. Type and text are
  // therefore copied out first: the operation may run much later.
  std::unique_ptr<SessionDescriptionInterface> owned(desc);
  std::string type = desc ? desc->type() : std::string();
  std::string sdp;
  if (desc) desc->ToString(&sdp);
  std::shared_ptr<ConnectionHandles> handles = handles_;
  WhenReady([this, keep, handles, type, sdp, local] {
    auto* call = new DescribeCall();
    call->link = link_;
    call->done = [keep, local](ZrtcConnection* c, std::string error, int, std::string) {
      if (error.empty()) {
        // New streams are announced before the success is reported, so a host that answers from
        // OnSuccess already knows the remote streams. The posted attach task also comes before
        // whatever OnSuccess posts.
        if (!local) c->OnRemoteApplied();
        keep->OnSuccess();
      } else {
        keep->OnFailure(error);
      }
    };
    factory_->PostToEngine([handles, call, type, sdp, local] {
      call->observer = ZRTC_SessionDescriptionObserver_Create();
      call->registration = ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
          call->observer, call, &OnDescribed);
      ZRTC_SessionDescriptionOpaque* desc = nullptr;
      ZRTC_StringOpaque* error = nullptr;
      if (!handles->pc || !ZRTC_SessionDescription_Create(ZRTC_SDPType_FromString(type.c_str()),
                                                          sdp.c_str(), &desc, &error)) {
        // Reported through the same road as an engine refusal.
        ZRTC_Object_Release(error);
        ZRTC_ErrorRefOpaque* none = nullptr;
        std::lock_guard lock(call->link->mutex);
        if (ZrtcConnection* c = call->link->target) {
          auto done = call->done;
          c->PostResult([c, done] { done(c, "the description does not parse", -1, {}); });
        }
        (void)none;
        ZRTC_Object_Release(call->registration);
        ZRTC_Object_Release(call->observer);
        delete call;
        return;
      }
      ZRTC_Object_Release(error);
      if (local) {
        ZRTC_PeerConnection_SetLocalDescription(handles->pc, desc, call->observer);
      } else {
        ZRTC_PeerConnection_SetRemoteDescription(handles->pc, desc, call->observer);
        // The engine applies a remote offer as it is set, so the local tracks take the offer's
        // transceivers now, before an answer can be asked for.
        handles->mediaMayAttach = true;
        handles->AttachMedia();
      }
      ZRTC_Object_Release(desc);
    });
  });
}

// True means the candidate was queued. A refusal by the engine comes too late for the return value
// and shows up in the log alone. Candidates are turned away until a remote description has been
// handed in.
bool ZrtcConnection::AddIceCandidate(const IceCandidateInterface* candidate) {
  if (!candidate || closed_ || !remoteSet_) return false;
  std::string line;
  candidate->ToString(&line);
  const std::string mid = candidate->sdp_mid();
  const int index = candidate->sdp_mline_index();
  std::shared_ptr<ConnectionHandles> handles = handles_;
  WhenReady([this, handles, line, mid, index] {
    factory_->PostToEngine([handles, line, mid, index] {
      ZRTC_IceCandidateOpaque* c = nullptr;
      ZRTC_StringOpaque* error = nullptr;
      // Evaluated from left to right: without a connection no candidate is made, and one that does
      // not parse is not added. The release of c below serves the outcomes alike, as it starts out
      // null.
      if (!handles->pc || !ZRTC_IceCandidate_Create(mid.c_str(), index, line.c_str(), &c, &error) ||
          !ZRTC_PeerConnection_AddIceCandidate(handles->pc, c)) {
        rtc::LogMessage::Log(rtc::LS_WARNING, "The engine refused a remote candidate: " + line);
      }
      ZRTC_Object_Release(error);
      ZRTC_Object_Release(c);
    });
  });
  return true;
}

void ZrtcConnection::Close() {
  if (closed_) return;
  closed_ = true;
  // Operations still waiting for the identity are thrown away. OnIdentity would not run them
  // anyway, since it returns at once when closed_ is set.
  pending_.clear();
  // The bounds are process-wide: later connections change them while this object may still be
  // held. A change already posted runs before the close below.
  internal::RemoveBoundsListener(this);
  std::shared_ptr<ConnectionHandles> handles = handles_;
  // Before the identity came no library connection was asked for, so there is nothing to close.
  if (ready_) {
    factory_->PostToEngine([handles] {
      // Set in the same task as the close, ahead of it. Bitrate tasks that run later on this
      // thread see the flag and leave the connection alone.
      handles->closed = true;
      if (handles->pc) ZRTC_PeerConnection_Close(handles->pc);
    });
  }
  // Posted, so the observer is not called from inside Close. The tests keep a state that is
  // already closed from being reported twice, and the fields are set before the observer is told,
  // so it reads the new state if it asks.
  Post([this] {
    if (signaling_ != kClosed) {
      signaling_ = kClosed;
      observer_->OnSignalingChange(kClosed);
      observer_->OnStateChange(PeerConnectionObserver::kSignalingState);
    }
    if (ice_ != kIceConnectionClosed) {
      ice_ = kIceConnectionClosed;
      observer_->OnIceConnectionChange(ice_);
      observer_->OnStateChange(PeerConnectionObserver::kIceState);
    }
  });
}

// The state number is cast to the legacy enum, which relies on both numbering the states alike.
// The comparison with the current state is made on the signalling thread, because signaling_
// belongs to that thread.
void ZrtcConnection::OnSignalingCb(void* context, ZRTC_PeerConnection_SignalingState state) {
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  ZrtcConnection* c = link->target;
  if (!c) return;
  c->Post([c, state] {
    const auto next = static_cast<SignalingState>(state);
    if (c->signaling_ == next) return;
    c->signaling_ = next;
    c->observer_->OnSignalingChange(next);
    c->observer_->OnStateChange(PeerConnectionObserver::kSignalingState);
  });
}

void ZrtcConnection::OnConnectionCb(void* context, ZRTC_PeerConnection_State state) {
  // The library reports the connection state: new, connecting, connected, disconnected,
  // failed, closed; the legacy observer hears the matching ICE states.
  static constexpr IceConnectionState kMap[] = {kIceConnectionNew,       kIceConnectionChecking,
                                                kIceConnectionConnected, kIceConnectionDisconnected,
                                                kIceConnectionFailed,    kIceConnectionClosed};
  // Guards the table of six entries, 0 to 5. State 2 becomes connected and 4 failed; a number
  // outside the range is ignored, not reported.
  if (state < 0 || state > 5) return;
  const IceConnectionState next = kMap[state];
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  ZrtcConnection* c = link->target;
  if (!c) return;
  c->Post([c, next] {
    // Repeated states are swallowed. Once closed, the state is final: a report that was under way
    // when the host closed the connection does not bring it back.
    if (c->ice_ == next || c->ice_ == kIceConnectionClosed) return;
    c->ice_ = next;
    c->observer_->OnIceConnectionChange(next);
    c->observer_->OnStateChange(PeerConnectionObserver::kIceState);
  });
}

// The texts are read before the link is locked, so no library call is made under the lock. The
// getters return references that TakeText gives back, while the candidate itself is lent.
void ZrtcConnection::OnCandidateCb(void* context, ZRTC_IceCandidateOpaque* candidate) {
  const std::string line = TakeText(ZRTC_IceCandidate_GetSDP(candidate));
  const std::string mid = TakeText(ZRTC_IceCandidate_GetSDPMid(candidate));
  const int index = ZRTC_IceCandidate_GetSDPMLineIndex(candidate);
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  ZrtcConnection* c = link->target;
  if (!c) return;
  c->Post([c, line, mid, index] {
    // The legacy candidate is built on the signalling thread and freed after the call, so the
    // observer must copy what it wants to keep. A candidate that does not parse is dropped without
    // a report.
    std::unique_ptr<IceCandidateInterface> legacy(CreateIceCandidate(mid, index, line));
    if (legacy && !c->closed_) c->observer_->OnIceCandidate(legacy.get());
  });
}

void ZrtcConnection::OnNegotiationCb(void* context, uint32_t) {
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  ZrtcConnection* c = link->target;
  if (!c) return;
  // The test for closed_ is made when the closure runs, not when the library called: the host may
  // have closed the connection in between.
  c->Post([c] {
    if (!c->closed_) c->observer_->OnRenegotiationNeeded();
  });
}

void ZrtcConnection::OnDataChannelCb(void* context, ZRTC_DataChannelOpaque* handle) {
  // Read while the handle is lent; no engine call is made under the link's lock, since the
  // engine thread may be waiting for this library thread.
  const std::string label = TakeText(ZRTC_DataChannel_GetLabel(handle));
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  ZrtcConnection* c = link->target;
  if (!c) return;
  ZRTC_Object_AddRef(handle);  // kept for the channel
  std::shared_ptr<ZRTC_DataChannelOpaque> owned(
      handle, [](ZRTC_DataChannelOpaque* h) { ZRTC_Object_Release(h); });
  // The shared pointer carries the added reference through the post. If the closure returns early
  // because the connection is closed, or is destroyed without running, the deleter still gives the
  // reference back.
  c->Post([c, owned, label] { c->AcceptRemoteChannel(owned, label); });
}

void ZrtcConnection::AcceptRemoteChannel(const std::shared_ptr<ZRTC_DataChannelOpaque>& owned,
                                         const std::string& label) {
  if (closed_) return;
  DataChannelInit init;
  init.reliable = true;
  rtc::scoped_refptr<ZrtcChannel> channel = new rtc::RefCountedObject<ZrtcChannel>(
      factory_, factory_->signaling(), label, init, DataChannelInterface::kConnecting);
  // Put on the list before anything is posted, because the local reference ends with this method
  // and the host does not have the channel yet.
  remoteChannels_.push_back(channel);
  // The binding reports the engine's state before it lets any message through, so the observer
  // has the channel before its first message.
  ZrtcChannel* announced = channel.get();
  channel->AnnounceOnceSettled([this, announced] {
    if (!closed_) observer_->OnDataChannel(announced);
  });
  std::shared_ptr<ChannelHandles> handles = channel->handles();
  std::shared_ptr<Link<ZrtcChannel>> channelLink = channel->link();
  factory_->PostToEngine([owned, handles, channelLink] {
    // BindOnEngine keeps the reference it is given, while the shared pointer releases its own when
    // the last closure goes. Without this second reference the handle would be released once too
    // often.
    ZRTC_Object_AddRef(owned.get());  // the binding's own reference
    ZrtcChannel::BindOnEngine(handles, channelLink.get(), owned.get());
  });
}

// Turns one library report into the legacy form and hands it to the observers waiting at that
// time. The JSON text is taken on the library's thread; parsing and delivery are done on the
// signalling thread.
void ZrtcConnection::OnStatsCb(void* context, ZRTC_PeerConnectionStatsOpaque* stats) {
  const std::string json = TakeText(ZRTC_PeerConnectionStats_ToJSON(stats));
  auto* link = static_cast<Link<ZrtcConnection>*>(context);
  std::lock_guard lock(link->mutex);
  ZrtcConnection* c = link->target;
  if (!c) return;
  c->Post([c, json] {
    std::vector<rtc::scoped_refptr<StatsObserver>> observers;
    // Swapped out before the observers are called, so one that asks for stats again from
    // OnComplete joins the next report's list and does not disturb this loop.
    observers.swap(c->statsObservers_);
    std::vector<StatsReport> reports = internal::ReportsFromJson(json);
    StatsReports pointers;
    // The pointers lead into the reports vector, which must not grow after this. They are valid
    // during OnComplete, and the vector goes when the closure ends.
    for (const StatsReport& r : reports) pointers.push_back(&r);
    for (const auto& o : observers) o->OnComplete(pointers);
  });
}

rtc::scoped_refptr<PeerConnectionInterface> ZrtcFactory::CreatePeerConnection(
    const PeerConnectionInterface::RTCConfiguration& configuration,
    const MediaConstraintsInterface*, PortAllocatorFactoryInterface* allocatorFactory,
    DTLSIdentityServiceInterface* identityService, PeerConnectionObserver* observer) {
  // The identity service belongs to this method from the call on, so it is deleted when no
  // connection is made. An observer is required because the connection calls it without testing
  // for null.
  if (!observer || !handle_) {
    delete identityService;
    return nullptr;
  }
  // The new connection holds a counted reference to this factory, so the host may drop the factory
  // first and the engine thread stays for the connection.
  rtc::scoped_refptr<ZrtcConnection> pc = new rtc::RefCountedObject<ZrtcConnection>(
      rtc::scoped_refptr<ZrtcFactory>(this), configuration, allocatorFactory, identityService,
      observer);
  pc->Start();
  return pc;
}

// The entry point for the code that chooses an engine: it builds a factory and hands it out only
// after Start has succeeded, so a caller gets a working factory or null.
class ZrtcLegacyEngine : public internal::LegacyEngine {
 public:
  rtc::scoped_refptr<PeerConnectionFactoryInterface> CreateFactory(
      rtc::Thread* worker, rtc::Thread* signaling, AudioDeviceModule* adm,
      cricket::WebRtcVideoEncoderFactory* enc, cricket::WebRtcVideoDecoderFactory* dec) override {
    if (!signaling) {
      // Both codec factories are passed in as owned pointers. On this path nothing has taken them
      // over yet, so they are deleted here; further down the new factory owns them.
      delete enc;
      delete dec;
      return nullptr;
    }
    rtc::scoped_refptr<ZrtcFactory> factory =
        new rtc::RefCountedObject<ZrtcFactory>(worker, signaling, adm, enc, dec);
    if (!factory->Start()) {
      rtc::LogMessage::Log(rtc::LS_ERROR, "The zrtc library made no peer connection factory");
      // Returning drops the last reference, and the factory's destructor frees the codec factories
      // and whatever library handles were made before the failure.
      return nullptr;
    }
    return factory;
  }
};

}  // namespace

namespace internal {

LegacyEngine* ZrtcEngine() {
  // One instance for the process, made at the first call; the language guarantees that two threads
  // calling at once make just one. The caller gets a plain pointer and must not delete it.
  static ZrtcLegacyEngine engine;
  return &engine;
}

}  // namespace internal
}  // namespace webrtc
