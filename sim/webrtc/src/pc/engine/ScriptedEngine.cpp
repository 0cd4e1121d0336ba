// The scripted engine: connections answered from canned descriptions, driven by the controls of
// webrtc/PeerConnectionSim.h. Every callback is posted to the signalling thread.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../LegacyEngine.h"
#include "../PcInternal.h"
#include "cricket/PortAllocator.h"
#include "cricket/WebRtcVideoDecoderFactory.h"
#include "cricket/WebRtcVideoEncoderFactory.h"
#include "rtc/RefCountedObject.h"
#include "rtc/Thread.h"
#include "webrtc/AudioDeviceModule.h"
#include "webrtc/BitrateBounds.h"
#include "webrtc/PeerConnectionSim.h"
#include "webrtc/PortAllocatorFactory.h"

namespace webrtc {
namespace {

using internal::ClosurePoster;

// What the next calls of the controls' kind do.
struct Failures {
  // Guards the flags and texts below, which the controls set and the engine's calls take, possibly
  // on different threads.
  std::mutex mutex;
  bool factory = false;
  bool connection = false;
  // Being engaged is what makes the call fail; the string is the message its observer gets.
  std::optional<std::string> createDescription;
  std::optional<std::string> setDescription;
  bool candidate = false;
  bool dataChannel = false;

  template <class T>
  bool Take(T& flag) {
    // Reading and clearing under one lock makes a request good for exactly one call, even when two
    // threads ask at once.
    std::lock_guard lock(mutex);
    const bool set = static_cast<bool>(flag);
    flag = T{};
    return set;
  }
  std::optional<std::string> TakeText(std::optional<std::string>& text) {
    std::lock_guard lock(mutex);
    std::optional<std::string> out = std::move(text);
    // A moved-from optional stays engaged, so without this reset each later call would fail as
    // well.
    text.reset();
    return out;
  }
};
// One set for the whole process: an armed failure hits the next call of its kind on whichever
// factory or connection makes it.
Failures& Fail() {
  static Failures failures;
  return failures;
}

// Offer and answer differ only in the setup role: "actpass" for an offer, "active" for anything
// else. The text is otherwise fixed, whatever streams and channels the connection has.
std::string CannedSdp(const std::string& type) {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE audio data\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:audio\r\n"
         "a=setup:" +
         std::string(type == "offer" ? "actpass" : "active") +
         "\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=rtcp-fb:111 goog-remb\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=sendrecv\r\n"
         "m=application 9 DTLS/SCTP 5000\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:data\r\n";
}

// A handler that runs one closure by Send on a thread.
struct SendClosure : rtc::MessageHandler {
  explicit SendClosure(std::function<void()> f) : fn(std::move(f)) {}
  void OnMessage(rtc::Message*) override { fn(); }
  std::function<void()> fn;
};
// Blocks until `fn` has run, which is why the closure can live on this stack frame and callers may
// capture locals by reference. Without a thread it runs on the caller's.
void SendTo(rtc::Thread* thread, std::function<void()> fn) {
  SendClosure closure(std::move(fn));
  if (thread) {
    thread->Send(&closure);
  } else {
    closure.fn();
  }
}

class ScriptedChannel;

// Two channels of connected connections: what one sends, the other receives.
struct ChannelPipe {
  // Held both while a message is posted to the partner and while an end is cleared, so an end seen
  // as non-null stays alive for the length of the post.
  std::mutex mutex;
  // Not owning: each channel sets its own end to null in its destructor.
  ScriptedChannel* ends[2] = {nullptr, nullptr};
};

// The base class keeps the channel's state, buffered amount and send rules; this class supplies
// the sender and closer it calls. An accepted message has its size recorded for the controls and
// is then copied to the partner channel, if one is joined. Work for a channel runs through its own
// poster, so it is dropped when that channel dies.
class ScriptedChannel : public internal::LegacyDataChannel {
 public:
  ScriptedChannel(rtc::Thread* signaling, std::string label, const DataChannelInit& init,
                  DataState state, bool local)
      : LegacyDataChannel(std::move(label), init, state), local_(local), poster_(signaling) {
    SetSender([this](const DataBuffer& buffer) {
      {
        // The scope ends this lock before ToPartner() takes the pipe's, so the two are not held
        // together.
        std::lock_guard lock(sentMutex_);
        sent_.push_back(buffer.size());
      }
      // The caller's buffer may be gone when the partner's closure runs, so the bytes are copied.
      // The shared pointer lets the closure be copied without copying them again.
      auto copy = std::make_shared<DataBuffer>(buffer);
      ToPartner([copy](ScriptedChannel* other) { other->OnMessage(*copy); });
    });
    // Closing goes through closing to closed, each reported on the signalling thread; a partner
    // closes too.
    SetCloser([this] {
      // The change to closing happens inside the closer's call and the one to closed in a posted
      // message, so the two stay in this order.
      OnStateChange(kClosing);
      poster_.Post([this] { OnStateChange(kClosed); });
      // The partner goes straight to closed, without the closing step.
      ToPartner([](ScriptedChannel* other) { other->OnStateChange(kClosed); });
    });
  }
  void Post(std::function<void()> fn) { poster_.Post(std::move(fn)); }
  std::vector<size_t> Sent() {
    // Hands out a copy, so the caller can read it while more messages are sent.
    std::lock_guard lock(sentMutex_);
    return sent_;
  }
  // Made by its own connection (not announced by the peer).
  bool local() const { return local_; }
  // Pair() asks this so that it does not join a channel a second time.
  bool piped() const { return pipe_ != nullptr; }
  // Signalling thread: joins two channels; both open.
  static void Pipe(ScriptedChannel* a, ScriptedChannel* b) {
    // Both channels share the pipe, so its mutex survives whichever of them dies first.
    auto pipe = std::make_shared<ChannelPipe>();
    pipe->ends[0] = a;
    pipe->ends[1] = b;
    a->pipe_ = pipe;
    // The index lets a channel find its partner as ends[1 - end_]: `a` at 0 reaches ends[1], `b`
    // at 1 reaches ends[0].
    a->end_ = 0;
    b->pipe_ = pipe;
    b->end_ = 1;
    // Posted after both sides are wired, so an observer that sends as soon as it sees the channel
    // open already reaches the partner.
    for (ScriptedChannel* c : {a, b}) c->Post([c] { c->OnStateChange(kOpen); });
  }

 protected:
  ~ScriptedChannel() override {
    if (!pipe_) return;
    // Waits for a partner that is just posting to this channel. From then on the partner finds
    // null, and messages already posted die with `poster_`.
    std::lock_guard lock(pipe_->mutex);
    pipe_->ends[end_] = nullptr;
  }

 private:
  // Runs `fn` with the partner on the partner's signalling thread, while it lives.
  void ToPartner(std::function<void(ScriptedChannel*)> fn) {
    // An unjoined channel has no one to tell; a sent message is then recorded and goes no further.
    if (!pipe_) return;
    std::lock_guard lock(pipe_->mutex);
    ScriptedChannel* other = pipe_->ends[1 - end_];
    // Posting under the lock keeps `other` from being destroyed between the lookup and the post.
    // The raw pointer in the closure is good because the closure is queued on that channel's own
    // poster and dies with it.
    if (other) other->Post([other, fn] { fn(other); });
  }

  const bool local_;
  std::shared_ptr<ChannelPipe> pipe_;
  // This channel's place in `pipe_->ends`; it has a meaning only once `pipe_` is set.
  int end_ = 0;
  ClosurePoster poster_;
  std::mutex sentMutex_;
  std::vector<size_t> sent_;
};

// Hands one capturer's frames to a connected peer's remote track, on the capturing thread.
class FrameBridge : public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  FrameBridge(rtc::scoped_refptr<VideoTrackInterface> local,
              rtc::scoped_refptr<internal::VideoTrack> remote)
      : local_(std::move(local)), remote_(std::move(remote)) {
    // A track may have no source, or a source no capturer; the bridge then stays idle.
    if (cricket::VideoCapturer* capturer = Capturer()) {
      capturer->SignalVideoFrame.connect(this, &FrameBridge::OnFrame);
    }
  }
  ~FrameBridge() override {
    // Disconnects while `remote_` is still alive. The slot base class would disconnect as well,
    // but only after the members are gone, and a frame arriving in between would use a dead track.
    if (cricket::VideoCapturer* capturer = Capturer()) capturer->SignalVideoFrame.disconnect(this);
  }

 private:
  cricket::VideoCapturer* Capturer() {
    VideoSourceInterface* source = local_->GetSource();
    return source ? source->GetVideoCapturer() : nullptr;
  }
  void OnFrame(cricket::VideoCapturer*, const cricket::VideoFrame* frame) {
    // Checked for each frame, so disabling the local track stops the peer's picture from the next
    // frame on.
    if (local_->enabled()) remote_->Render(frame);
  }

  const rtc::scoped_refptr<VideoTrackInterface> local_;
  const rtc::scoped_refptr<internal::VideoTrack> remote_;
};

// The delay a scripted video receiver would apply without the zero-jitter switch.
constexpr int kScriptedJitterMs = 40;

class ScriptedFactory;

// A connection without a network. Calls note what they were given in `record_`, which the controls
// read back, and observers hear of results through closures posted to the signalling thread.
// Description calls first wait in `pending_` until the identity has arrived. Two connections
// joined by sim::Connect also mirror each other's streams and channels, and a connection is
// reachable by the controls from its constructor to its destructor.
class ScriptedConnection : public PeerConnectionInterface, public internal::BoundsListener {
 public:
  ScriptedConnection(rtc::scoped_refptr<ScriptedFactory> factory,
                     const RTCConfiguration& configuration,
                     PortAllocatorFactoryInterface* allocatorFactory,
                     DTLSIdentityServiceInterface* identityService,
                     PeerConnectionObserver* observer);

  // Asks for the identity; separate from the constructor so that the request may answer at once.
  void Start();

  rtc::scoped_refptr<StreamCollectionInterface> local_streams() override {
    // The collection gets a copy of the list, so streams added or removed later do not show in it.
    return new rtc::RefCountedObject<internal::StreamCollection>(local_);
  }
  rtc::scoped_refptr<StreamCollectionInterface> remote_streams() override {
    return new rtc::RefCountedObject<internal::StreamCollection>(remote_);
  }
  bool AddStream(MediaStreamInterface* stream) override;
  void RemoveStream(MediaStreamInterface* stream) override;
  rtc::scoped_refptr<DataChannelInterface> CreateDataChannel(
      const std::string& label, const DataChannelInit* config) override;
  bool GetStats(StatsObserver* observer, MediaStreamTrackInterface* track,
                StatsOutputLevel level) override;
  void CreateOffer(CreateSessionDescriptionObserver* observer,
                   const MediaConstraintsInterface* constraints) override;
  void CreateAnswer(CreateSessionDescriptionObserver* observer,
                    const MediaConstraintsInterface* constraints) override;
  void SetLocalDescription(SetSessionDescriptionObserver* observer,
                           SessionDescriptionInterface* desc) override;
  void SetRemoteDescription(SetSessionDescriptionObserver* observer,
                            SessionDescriptionInterface* desc) override;
  bool AddIceCandidate(const IceCandidateInterface* candidate) override;
  SignalingState signaling_state() override { return signaling_; }
  IceConnectionState ice_connection_state() override { return ice_; }
  IceGatheringState ice_gathering_state() override { return gathering_; }
  void Close() override;

  void ApplyBitrateBounds(int minBps, int startBps, int maxBps) override {
    // The bitrate setters reach this through the listener registry, from whatever thread they are
    // called on.
    std::lock_guard lock(recordMutex_);
    record_.minBitrateBps = minBps;
    record_.startBitrateBps = startBps;
    record_.maxBitrateBps = maxBps;
  }

  // Controls.
  sim::ConnectionRecord Record() {
    std::lock_guard lock(recordMutex_);
    return record_;
  }
  void SetIce(IceConnectionState state) {
    // The comparison waits until the closure runs, so it sees the state left by earlier posts. Two
    // requests for connected in a row give one report, while checking followed by connected gives
    // both, in order.
    poster_.Post([this, state] {
      if (ice_ == state) return;
      ice_ = state;
      observer_->OnIceConnectionChange(state);
      observer_->OnStateChange(PeerConnectionObserver::kIceState);
    });
  }
  void SetGathering(IceGatheringState state) {
    poster_.Post([this, state] {
      if (gathering_ == state) return;
      gathering_ = state;
      observer_->OnIceGatheringChange(state);
      // Completion is reported twice, as a state change and through OnIceComplete().
      if (state == kIceGatheringComplete) observer_->OnIceComplete();
    });
  }
  void EmitCandidate(const std::string& mid, int index, const std::string& line) {
    const std::string type = internal::CandidateLineType(line);
    // Applies the configured filter to the line's type. With reflexive and relay allowed the
    // filter is 2 | 4 = 6: a host line (1 & 6 = 0) is dropped, a srflx line (2 & 6 = 2) passes.
    if ((internal::CandidateFilterBit(type) & Record().candidateFilter) == 0) return;
    // Shared rather than unique, because std::function needs a closure that can be copied.
    std::shared_ptr<IceCandidateInterface> candidate(CreateIceCandidate(mid, index, line));
    if (!candidate) return;
    poster_.Post([this, candidate] { observer_->OnIceCandidate(candidate.get()); });
  }
  void Renegotiate() {
    poster_.Post([this] { observer_->OnRenegotiationNeeded(); });
  }
  // A channel as the peer would announce it: open from the start and not local. It joins
  // `channels_` at once, but the observer hears of it only when the posted closure runs.
  DataChannelInterface* OpenRemote(const std::string& label) {
    DataChannelInit init;
    init.reliable = true;
    rtc::scoped_refptr<ScriptedChannel> channel = new rtc::RefCountedObject<ScriptedChannel>(
        signalingThread_, label, init, DataChannelInterface::kOpen, false);
    channels_.push_back(channel);
    poster_.Post([this, channel] { observer_->OnDataChannel(channel.get()); });
    // The pointer carries no reference for the caller; `channels_` keeps the channel alive.
    return channel.get();
  }
  ScriptedChannel* OpenRemoteScripted(const std::string& label) {
    // The downcast holds because OpenRemote() makes nothing but ScriptedChannel objects.
    return static_cast<ScriptedChannel*>(OpenRemote(label));
  }
  std::vector<DataChannelInterface*> Channels() {
    std::vector<DataChannelInterface*> out;
    // Nothing is taken out of `channels_` while the connection lives, so these pointers last as
    // long as the connection does.
    for (auto& c : channels_) out.push_back(c.get());
    return out;
  }
  // Builds the stream on the calling thread and returns it at once, so that Mirror() can attach
  // its bridges. Only the entry in `remote_` and the observer's call wait for the signalling
  // thread.
  rtc::scoped_refptr<MediaStreamInterface> AddRemote(const std::string& label,
                                                     const std::vector<std::string>& audio,
                                                     const std::vector<std::string>& video) {
    rtc::scoped_refptr<MediaStreamInterface> stream =
        new rtc::RefCountedObject<internal::MediaStream>(label);
    for (const auto& id : audio) {
      stream->AddTrack(new rtc::RefCountedObject<internal::RemoteAudioTrack>(id));
    }
    for (const auto& id : video) {
      // There is no source behind a remote track; its frames come through Render(), from a bridge
      // or from sim::RenderFrame.
      stream->AddTrack(new rtc::RefCountedObject<internal::VideoTrack>(id, nullptr));
      std::lock_guard lock(recordMutex_);
      // One entry for each video track: 40 normally, 0 when the zero-jitter switch is on at this
      // moment. Later changes of the switch don't alter it.
      record_.playoutDelaysMs.push_back(JitterDelayMs(kScriptedJitterMs));
    }
    poster_.Post([this, stream] {
      remote_.push_back(stream);
      observer_->OnAddStream(stream.get());
    });
    return stream;
  }
  // Signalling thread: pairs this connection with `peer` (see sim::Connect).
  void Pair(ScriptedConnection* peer);
  ScriptedConnection* Peer();
  // The peer's remote stream for a local one, with the local capturers' frames bridged to it.
  void Mirror(ScriptedConnection* peer, MediaStreamInterface* stream);
  void RemoveRemote(const std::string& label) {
    poster_.Post([this, label] {
      // Looked up inside the closure, so a stream whose AddRemote() was called just before is
      // already in the list.
      auto it = std::find_if(remote_.begin(), remote_.end(),
                             [&](const auto& s) { return s->label() == label; });
      if (it == remote_.end()) return;
      // Keeps the stream alive through the callback after the list has let go of it.
      rtc::scoped_refptr<MediaStreamInterface> stream = *it;
      remote_.erase(it);
      observer_->OnRemoveStream(stream.get());
    });
  }
  void DeliverStats(const std::vector<StatsReport>& reports) {
    std::vector<rtc::scoped_refptr<StatsObserver>> observers;
    // Empties the waiting list, so each GetStats() call is answered at most once. Reports
    // delivered while no one waits are lost.
    observers.swap(statsObservers_);
    // The observers get pointers to the reports, so the closure must own the copy they point into.
    // The pointers are good only during OnComplete().
    auto copy = std::make_shared<std::vector<StatsReport>>(reports);
    poster_.Post([observers, copy] {
      StatsReports pointers;
      for (const StatsReport& report : *copy) pointers.push_back(&report);
      for (const auto& observer : observers) observer->OnComplete(pointers);
    });
  }
  int Render(const std::string& trackId, const cricket::VideoFrame* frame) {
    for (auto& stream : remote_) {
      if (auto track = stream->FindVideoTrack(trackId)) {
        // The downcast holds because remote streams come from AddRemote(), which puts only
        // internal::VideoTrack objects in them. The first stream with the id gets the frame; the
        // others are not tried.
        return static_cast<internal::VideoTrack*>(track.get())->Render(frame);
      }
    }
    return 0;
  }
  ScriptedFactory& factory() { return *factory_; }

 protected:
  ~ScriptedConnection() override;

 private:
  // Runs `op` now when the identity is there, else once it arrives, in call order.
  void WhenReady(std::function<void()> op) {
    // With the identity there, the operation runs inside the caller's call; its observer is still
    // told later, by a post.
    if (identityArrived_) {
      op();
    } else {
      pending_.push_back(std::move(op));
    }
  }
  void OnIdentity(const std::string& cert, const std::string& key);
  void ApplyDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc,
                        bool local);
  void ChangeSignaling(SignalingState state) {
    // Setting the state it already has reports nothing. A real change is reported through both
    // observer calls, the specific one first.
    if (signaling_ == state) return;
    signaling_ = state;
    observer_->OnSignalingChange(state);
    observer_->OnStateChange(PeerConnectionObserver::kSignalingState);
  }

  // A separate counted object, because the identity service may answer after the connection is
  // gone. The destructor clears `owner`, and a late answer then does nothing.
  struct IdentityObserver : DTLSIdentityRequestObserver {
    std::mutex mutex;
    ScriptedConnection* owner = nullptr;
    void OnFailure(int) override {}
    void OnSuccess(const std::string& cert, const std::string& key) override {
      // Held through OnIdentity(), so the destructor can't finish while an answer is being
      // handled.
      std::lock_guard lock(mutex);
      if (owner) owner->OnIdentity(cert, key);
    }
  };

  // Declared first: the members below are initialised through it. It also keeps the codec
  // factories alive for AskEncoder() and AskDecoder().
  rtc::scoped_refptr<ScriptedFactory> factory_;
  rtc::Thread* const signalingThread_;
  // Not owned; it must outlive the connection, whose posted closures call it unchecked.
  PeerConnectionObserver* const observer_;
  std::unique_ptr<DTLSIdentityServiceInterface> identityService_;
  std::unique_ptr<cricket::PortAllocator> allocator_;
  rtc::scoped_refptr<IdentityObserver> identityObserver_;
  bool identityArrived_ = false;
  // Description calls made before the identity arrived, oldest first.
  std::deque<std::function<void()>> pending_;
  SignalingState signaling_ = kStable;
  IceConnectionState ice_ = kIceConnectionNew;
  IceGatheringState gathering_ = kIceGatheringNew;
  bool remoteSet_ = false;  // a remote description is applied or queued
  bool closed_ = false;
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> local_;
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> remote_;
  std::vector<rtc::scoped_refptr<ScriptedChannel>> channels_;
  // Held on the sending side: these carry this connection's local frames outwards.
  std::vector<std::unique_ptr<FrameBridge>> bridges_;  // to the connected peer's remote tracks
  // Waiting for the next DeliverStats().
  std::vector<rtc::scoped_refptr<StatsObserver>> statsObservers_;
  // Guards `record_` alone. It isn't recursive, so it must be free whenever queued operations run.
  std::mutex recordMutex_;
  sim::ConnectionRecord record_;
  ScriptedConnection* peer_ = nullptr;  // the connected one, under gLiveMutex
  // Last: its messages die before the members they use.
  ClosurePoster poster_;
};

// The engine's side of the audio module: what playout pulls is a constant pattern (each sample
// 0x0101), so that tests can see the path.
class ScriptedTransport : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t&) override {
    // Recorded audio is dropped, and reported as taken.
    return 0;
  }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*,
                           int64_t*) override {
    // Reports no samples on this path; the pattern comes through PullRenderData().
    out = 0;
    return 0;
  }
  void PullRenderData(int bitsPerSample, int, size_t channels, size_t frames, void* audioData,
                      int64_t* elapsedMs, int64_t* ntpMs) override {
    // Fills bytes, not samples. For 16 bits, 2 channels and 480 frames that is 2 * 480 * 2 = 1920
    // bytes.
    std::fill_n(static_cast<uint8_t*>(audioData), channels * frames * (bitsPerSample / 8), 1);
    if (elapsedMs) *elapsedMs = -1;
    if (ntpMs) *ntpMs = -1;
  }
};

// Makes the scripted objects and owns what they share: both codec factories, a reference to the
// audio module and the transport that module calls. Connections hold a reference to it, so it
// outlives them.
class ScriptedFactory : public PeerConnectionFactoryInterface {
 public:
  ScriptedFactory(rtc::Thread* worker, rtc::Thread* signaling, AudioDeviceModule* adm,
                  cricket::WebRtcVideoEncoderFactory* enc, cricket::WebRtcVideoDecoderFactory* dec)
      : worker_(worker), signaling_(signaling), adm_(adm), encoders_(enc), decoders_(dec) {
    // The module gets a pointer to a member, which is why the destructor must take it back.
    if (adm_) adm_->RegisterAudioCallback(&transport_);
  }

  rtc::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      const MediaConstraintsInterface*, PortAllocatorFactoryInterface* allocatorFactory,
      DTLSIdentityServiceInterface* identityService, PeerConnectionObserver* observer) override {
    // The armed failure is taken first, so it is used up even when the call would have failed for
    // its missing observer.
    if (Fail().Take(Fail().connection) || !observer) {
      // The service belongs to this call from here on: a refused call must delete it, an accepted
      // one passes it to the connection.
      delete identityService;
      return nullptr;
    }
    rtc::scoped_refptr<ScriptedConnection> pc = new rtc::RefCountedObject<ScriptedConnection>(
        rtc::scoped_refptr<ScriptedFactory>(this), configuration, allocatorFactory, identityService,
        observer);
    // Called only once `pc` holds a reference, because the service may answer during the request.
    pc->Start();
    return pc;
  }
  rtc::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(
      const std::string& label) override {
    return new rtc::RefCountedObject<internal::MediaStream>(label);
  }
  rtc::scoped_refptr<VideoSourceInterface> CreateVideoSource(
      cricket::VideoCapturer* capturer, const MediaConstraintsInterface*) override {
    // Without a capturer nothing is made; otherwise the source takes ownership of it.
    if (!capturer) return nullptr;
    return new rtc::RefCountedObject<internal::VideoSource>(capturer);
  }
  rtc::scoped_refptr<VideoTrackInterface> CreateVideoTrack(const std::string& id,
                                                           VideoSourceInterface* source) override {
    return new rtc::RefCountedObject<internal::VideoTrack>(id, source);
  }

  rtc::Thread* signaling() const { return signaling_; }
  AudioDeviceModule* adm() const { return adm_.get(); }

  // Asks the factory on the worker thread, blocking until it has answered, and destroys the
  // encoder in the same step; only the fact that one was made comes back. False also when there is
  // no encoder factory.
  bool AskEncoder(VideoCodecType type) {
    bool made = false;
    SendTo(worker_, [&] {
      if (!encoders_) return;
      VideoEncoder* encoder = encoders_->CreateVideoEncoder(type);
      made = encoder != nullptr;
      if (encoder) encoders_->DestroyVideoEncoder(encoder);
    });
    return made;
  }
  bool AskDecoder(VideoCodecType type) {
    bool made = false;
    // Works as AskEncoder() does: made and destroyed on the worker thread, with `made` written by
    // reference while this call waits.
    SendTo(worker_, [&] {
      if (!decoders_) return;
      VideoDecoder* decoder = decoders_->CreateVideoDecoder(type);
      made = decoder != nullptr;
      if (decoder) decoders_->DestroyVideoDecoder(decoder);
    });
    return made;
  }

 protected:
  ~ScriptedFactory() override {
    // Runs before the members are destroyed, so the module lets go of `transport_` while it still
    // exists.
    if (adm_) adm_->RegisterAudioCallback(nullptr);
  }

 private:
  rtc::Thread* const worker_;
  rtc::Thread* const signaling_;
  rtc::scoped_refptr<AudioDeviceModule> adm_;
  std::unique_ptr<cricket::WebRtcVideoEncoderFactory> encoders_;
  std::unique_ptr<cricket::WebRtcVideoDecoderFactory> decoders_;
  ScriptedTransport transport_;
};

// Live connections, oldest first.
std::mutex gLiveMutex;
// Holds no references: the constructor adds a connection and the destructor removes it, so an
// entry stands for an object that still exists.
std::vector<ScriptedConnection*> gLive;

// Compares the handle with the live list without using it, so a dead or foreign handle gives null
// instead of a crash. The lock is gone on return; the caller must keep the connection alive while
// it uses the result.
ScriptedConnection* Scripted(PeerConnectionInterface* pc) {
  std::lock_guard lock(gLiveMutex);
  auto it = std::find(gLive.begin(), gLive.end(), pc);
  return it == gLive.end() ? nullptr : *it;
}

// `factory` is moved into `factory_` first, so the later initialisers must go through `factory_`;
// the parameter is empty by then.
ScriptedConnection::ScriptedConnection(rtc::scoped_refptr<ScriptedFactory> factory,
                                       const RTCConfiguration& configuration,
                                       PortAllocatorFactoryInterface* allocatorFactory,
                                       DTLSIdentityServiceInterface* identityService,
                                       PeerConnectionObserver* observer)
    : factory_(std::move(factory)),
      signalingThread_(factory_->signaling()),
      observer_(observer),
      identityService_(identityService),
      identityObserver_(new rtc::RefCountedObject<IdentityObserver>()),
      poster_(factory_->signaling()) {
  identityObserver_->owner = this;
  if (allocatorFactory) allocator_.reset(allocatorFactory->CreatePortAllocator({}, {}));
  // No factory, or one that returns null, falls back to a plain allocator, so the lines below need
  // no check.
  if (!allocator_) allocator_ = std::make_unique<cricket::PortAllocator>();
  allocator_->set_candidate_filter(CandidateFilterFor(configuration.type));
  record_.configuration = configuration;
  // Read back from the allocator, so the record shows what the allocator holds and not what was
  // asked of it.
  record_.candidateFilter = allocator_->candidate_filter();
  record_.userAgent = allocator_->user_agent();
  record_.proxy = allocator_->proxy();
  record_.minPort = allocator_->min_port();
  record_.maxPort = allocator_->max_port();
  // The bounds at creation; later changes come through ApplyBitrateBounds().
  record_.minBitrateBps = GetVideoMinBitrateBps();
  record_.startBitrateBps = GetVideoStartBitrateBps();
  record_.maxBitrateBps = GetVideoMaxBitrateBps();
  internal::AddBoundsListener(this);
  std::lock_guard lock(gLiveMutex);
  // Last, so that the controls can't find a connection that is only half built.
  gLive.push_back(this);
}

void ScriptedConnection::Start() {
  if (identityService_) {
    identityService_->RequestIdentity("WebRTC", "WebRTC", identityObserver_.get());
  }
}

ScriptedConnection::~ScriptedConnection() {
  {
    // Waits for an answer that is being handled; afterwards a late one finds no owner.
    std::lock_guard lock(identityObserver_->mutex);
    identityObserver_->owner = nullptr;
  }
  internal::RemoveBoundsListener(this);
  // Stops the local capturers from feeding the peer's tracks before anything else is torn down.
  bridges_.clear();
  std::lock_guard lock(gLiveMutex);
  gLive.erase(std::remove(gLive.begin(), gLive.end(), this), gLive.end());
  for (ScriptedConnection* c : gLive) {
    // A connected peer forgets this one, so its Peer() returns null instead of a dead pointer.
    if (c->peer_ == this) c->peer_ = nullptr;
  }
}

ScriptedConnection* ScriptedConnection::Peer() {
  // Another connection's destructor may clear `peer_` under this lock.
  std::lock_guard lock(gLiveMutex);
  return peer_;
}

// Does one direction; sim::Connect calls it once on each side. It opens a counterpart on the peer
// for each local channel, mirrors the local streams, then reports the connection as up.
void ScriptedConnection::Pair(ScriptedConnection* peer) {
  {
    std::lock_guard lock(gLiveMutex);
    peer_ = peer;
  }
  for (const auto& channel : std::vector<rtc::scoped_refptr<ScriptedChannel>>(channels_)) {
    // The local() test keeps the second call from echoing channels back. When x's channel "rtc"
    // has opened an "rtc" on y, y's own Pair() finds that one not local and leaves it alone.
    if (channel->local() && !channel->piped()) {
      ScriptedChannel::Pipe(channel.get(), peer->OpenRemoteScripted(channel->label()));
    }
  }
  for (const auto& stream : local_) Mirror(peer, stream.get());
  // Two posts, run in this order, so the observer sees checking before connected.
  SetIce(kIceConnectionChecking);
  SetIce(kIceConnectionConnected);
}

void ScriptedConnection::Mirror(ScriptedConnection* peer, MediaStreamInterface* stream) {
  std::vector<std::string> audio;
  std::vector<std::string> video;
  for (const auto& t : stream->GetAudioTracks()) audio.push_back(t->id());
  for (const auto& t : stream->GetVideoTracks()) video.push_back(t->id());
  rtc::scoped_refptr<MediaStreamInterface> remote = peer->AddRemote(stream->label(), audio, video);
  // Only video gets a bridge; audio tracks are mirrored by id and carry no sound.
  for (const auto& t : stream->GetVideoTracks()) {
    rtc::scoped_refptr<VideoTrackInterface> mirrored = remote->FindVideoTrack(t->id());
    bridges_.push_back(std::make_unique<FrameBridge>(
        t, rtc::scoped_refptr<internal::VideoTrack>(
               static_cast<internal::VideoTrack*>(mirrored.get()))));
  }
}

void ScriptedConnection::OnIdentity(const std::string& cert, const std::string& key) {
  // A second answer changes nothing; the first identity stays on record.
  if (identityArrived_) return;
  {
    // The scope matters: the queued operations below lock this mutex again in ApplyDescription().
    std::lock_guard lock(recordMutex_);
    record_.identityArrived = true;
    record_.certificateDer = cert;
    record_.privateKeyDer = key;
  }
  // Set before the queue is drained, so an operation that calls WhenReady() itself runs at once
  // instead of being queued.
  identityArrived_ = true;
  while (!pending_.empty()) {
    // Taken out of the queue before it runs, so an operation may change or clear `pending_`
    // without destroying itself.
    auto op = std::move(pending_.front());
    pending_.pop_front();
    op();
  }
}

bool ScriptedConnection::AddStream(MediaStreamInterface* stream) {
  if (!stream || closed_) return false;
  for (auto& s : local_) {
    // Labels are unique among the local streams; a second stream with the same label is refused.
    if (s->label() == stream->label()) return false;
  }
  local_.emplace_back(stream);
  {
    std::lock_guard lock(recordMutex_);
    record_.localStreams.push_back(stream->label());
  }
  // A stream added after the connections were joined is mirrored here; Pair() takes care of those
  // added earlier.
  if (ScriptedConnection* peer = Peer()) Mirror(peer, stream);
  return true;
}

void ScriptedConnection::RemoveStream(MediaStreamInterface* stream) {
  local_.erase(std::remove(local_.begin(), local_.end(), stream), local_.end());
  remote_.erase(std::remove(remote_.begin(), remote_.end(), stream), remote_.end());
  std::lock_guard lock(recordMutex_);
  auto& labels = record_.localStreams;
  if (stream)
    labels.erase(std::remove(labels.begin(), labels.end(), stream->label()), labels.end());
}

rtc::scoped_refptr<DataChannelInterface> ScriptedConnection::CreateDataChannel(
    const std::string& label, const DataChannelInit* config) {
  // The armed refusal is used up even on a closed connection, since it is tested first.
  if (Fail().Take(Fail().dataChannel) || closed_) return nullptr;
  rtc::scoped_refptr<ScriptedChannel> channel = new rtc::RefCountedObject<ScriptedChannel>(
      signalingThread_, label, config ? *config : DataChannelInit(),
      DataChannelInterface::kConnecting, true);
  channels_.push_back(channel);
  // Already joined to a peer: its side gets a channel with the same label at once, and both are
  // set open.
  if (ScriptedConnection* peer = Peer()) {
    ScriptedChannel::Pipe(channel.get(), peer->OpenRemoteScripted(label));
  }
  return channel;
}

bool ScriptedConnection::GetStats(StatsObserver* observer, MediaStreamTrackInterface*,
                                  StatsOutputLevel) {
  if (!observer) return false;
  // The track and the level play no part. The observer is kept until DeliverStats() answers it;
  // nothing is gathered here.
  statsObservers_.emplace_back(observer);
  std::lock_guard lock(recordMutex_);
  ++record_.statsRequests;
  return true;
}

void ScriptedConnection::CreateOffer(CreateSessionDescriptionObserver* observer,
                                     const MediaConstraintsInterface*) {
  // Holds the observer across the wait for the identity and the post that follows.
  rtc::scoped_refptr<CreateSessionDescriptionObserver> keep(observer);
  WhenReady([this, keep] {
    // Taken when the operation runs, not when CreateOffer() is called, so a failure armed while
    // the identity is still outstanding also hits this call.
    std::optional<std::string> failure = Fail().TakeText(Fail().createDescription);
    poster_.Post([keep, failure] {
      if (failure) {
        keep->OnFailure(*failure);
      } else {
        keep->OnSuccess(CreateSessionDescription("offer", CannedSdp("offer")));
      }
    });
  });
}

void ScriptedConnection::CreateAnswer(CreateSessionDescriptionObserver* observer,
                                      const MediaConstraintsInterface*) {
  rtc::scoped_refptr<CreateSessionDescriptionObserver> keep(observer);
  WhenReady([this, keep] {
    std::optional<std::string> failure = Fail().TakeText(Fail().createDescription);
    poster_.Post([this, keep, failure] {
      if (failure) {
        keep->OnFailure(*failure);
      } else if (signaling_ != kHaveRemoteOffer && signaling_ != kHaveLocalPrAnswer) {
        keep->OnFailure("CreateAnswer called without a remote offer");
      } else {
        keep->OnSuccess(CreateSessionDescription("answer", CannedSdp("answer")));
      }
    });
  });
}

void ScriptedConnection::SetLocalDescription(SetSessionDescriptionObserver* observer,
                                             SessionDescriptionInterface* desc) {
  rtc::scoped_refptr<SetSessionDescriptionObserver> keep(observer);
  // Takes ownership at once, so the description is freed even when the operation is dropped unrun.
  std::shared_ptr<SessionDescriptionInterface> owned(desc);
  WhenReady([this, keep, owned] { ApplyDescription(keep.get(), owned.get(), true); });
}

void ScriptedConnection::SetRemoteDescription(SetSessionDescriptionObserver* observer,
                                              SessionDescriptionInterface* desc) {
  rtc::scoped_refptr<SetSessionDescriptionObserver> keep(observer);
  std::shared_ptr<SessionDescriptionInterface> owned(desc);
  // Set at the call and not when the description is applied, so candidates that follow directly
  // are accepted while the identity is still outstanding.
  if (desc) remoteSet_ = true;
  WhenReady([this, keep, owned] { ApplyDescription(keep.get(), owned.get(), false); });
}

// Works in two steps. The outcome is decided and the text recorded right away; the state change
// and the observer's call follow in a post, in the order of the calls.
void ScriptedConnection::ApplyDescription(SetSessionDescriptionObserver* observer,
                                          SessionDescriptionInterface* desc, bool local) {
  std::optional<std::string> failure = Fail().TakeText(Fail().setDescription);
  if (!desc) failure = "no description";
  // The later test wins: on a closed connection this text replaces both "no description" and an
  // armed error.
  if (closed_) failure = "the connection is closed";
  std::string text;
  std::optional<SignalingState> next;
  if (!failure) {
    desc->ToString(&text);
    const std::string type = desc->type();
    // The side decides between the local and remote states, while an answer from either side ends
    // in stable. A type with no match leaves `next` empty: the description is accepted and the
    // state stays.
    if (type == "offer") next = local ? kHaveLocalOffer : kHaveRemoteOffer;
    if (type == "pranswer") next = local ? kHaveLocalPrAnswer : kHaveRemotePrAnswer;
    if (type == "answer") next = kStable;
    std::lock_guard lock(recordMutex_);
    (local ? record_.localDescription : record_.remoteDescription) = text;
  }
  rtc::scoped_refptr<SetSessionDescriptionObserver> keep(observer);
  poster_.Post([this, keep, failure, next] {
    if (failure) {
      keep->OnFailure(*failure);
      return;
    }
    // The state changes first, so the observer already finds the new one in signaling_state() when
    // it hears of the success.
    if (next) ChangeSignaling(*next);
    keep->OnSuccess();
  });
}

bool ScriptedConnection::AddIceCandidate(const IceCandidateInterface* candidate) {
  // These tests come before the armed refusal is taken, so a candidate turned down here does not
  // use it up.
  if (!candidate || closed_ || !remoteSet_) return false;
  if (Fail().Take(Fail().candidate)) return false;
  std::string line;
  candidate->ToString(&line);
  std::lock_guard lock(recordMutex_);
  record_.remoteCandidates.push_back(line);
  return true;
}

void ScriptedConnection::Close() {
  if (closed_) return;
  // Set at once, so calls made after Close() are refused even before its callbacks have run.
  closed_ = true;
  // Operations still waiting for the identity are dropped, which also releases the observers and
  // descriptions they hold.
  pending_.clear();
  {
    std::lock_guard lock(recordMutex_);
    record_.closed = true;
  }
  for (auto& channel : channels_) {
    ScriptedChannel* c = channel.get();
    // Posted on the channel's own poster, so the raw pointer can't outlive the channel.
    c->Post([c] { c->OnStateChange(DataChannelInterface::kClosed); });
  }
  poster_.Post([this] {
    ChangeSignaling(kClosed);
    // A control may have set ICE to closed already; it is then not reported again.
    if (ice_ != kIceConnectionClosed) {
      ice_ = kIceConnectionClosed;
      observer_->OnIceConnectionChange(ice_);
      observer_->OnStateChange(PeerConnectionObserver::kIceState);
    }
  });
}

class ScriptedLegacyEngine : public internal::LegacyEngine {
 public:
  rtc::scoped_refptr<PeerConnectionFactoryInterface> CreateFactory(
      rtc::Thread* worker, rtc::Thread* signaling, AudioDeviceModule* adm,
      cricket::WebRtcVideoEncoderFactory* enc, cricket::WebRtcVideoDecoderFactory* dec) override {
    if (Fail().Take(Fail().factory) || !signaling) {
      // The codec factories belong to this call: freed here on refusal, otherwise owned by the new
      // factory.
      delete enc;
      delete dec;
      return nullptr;
    }
    return new rtc::RefCountedObject<ScriptedFactory>(worker, signaling, adm, enc, dec);
  }
};

}  // namespace

namespace internal {

// Built on first use and kept for the rest of the process.
LegacyEngine& ScriptedEngine() {
  static ScriptedLegacyEngine engine;
  return engine;
}

}  // namespace internal

namespace sim {

// Arms one failure. Calling it twice before a factory is made still fails only one, since it is a
// flag and not a count.
void FailNextFactory() {
  std::lock_guard lock(Fail().mutex);
  Fail().factory = true;
}
void FailNextPeerConnection() {
  std::lock_guard lock(Fail().mutex);
  Fail().connection = true;
}
// Serves offers and answers alike, whichever runs next. A second call before that replaces the
// text.
void FailNextCreateDescription(const std::string& error) {
  std::lock_guard lock(Fail().mutex);
  Fail().createDescription = error;
}
// Hits the next local or remote description, on whichever connection applies one first.
void FailNextSetDescription(const std::string& error) {
  std::lock_guard lock(Fail().mutex);
  Fail().setDescription = error;
}
void RefuseNextCandidate() {
  std::lock_guard lock(Fail().mutex);
  Fail().candidate = true;
}
void RefuseNextDataChannel() {
  std::lock_guard lock(Fail().mutex);
  Fail().dataChannel = true;
}

// Call on the signalling thread, as Pair() requires. Dead handles, foreign ones and a connection
// paired with itself are ignored.
void Connect(PeerConnectionInterface* a, PeerConnectionInterface* b) {
  ScriptedConnection* x = Scripted(a);
  ScriptedConnection* y = Scripted(b);
  if (!x || !y || x == y) return;
  // Both directions are needed, because each call carries over only its own side's channels and
  // streams.
  x->Pair(y);
  y->Pair(x);
}

// A snapshot without references; a connection may die after it is taken.
std::vector<PeerConnectionInterface*> LiveConnections() {
  std::lock_guard lock(gLiveMutex);
  return {gLive.begin(), gLive.end()};
}

PeerConnectionInterface* LatestConnection() {
  std::lock_guard lock(gLiveMutex);
  // Connections join the list as they are built, so the last entry is the newest one alive.
  return gLive.empty() ? nullptr : gLive.back();
}

ConnectionRecord Record(PeerConnectionInterface* pc) {
  ScriptedConnection* c = Scripted(pc);
  // An unknown connection gives a default record, which looks like one where nothing has happened.
  return c ? c->Record() : ConnectionRecord();
}

void SetIceConnectionState(PeerConnectionInterface* pc,
                           PeerConnectionInterface::IceConnectionState state) {
  if (ScriptedConnection* c = Scripted(pc)) c->SetIce(state);
}
void SetIceGatheringState(PeerConnectionInterface* pc,
                          PeerConnectionInterface::IceGatheringState state) {
  if (ScriptedConnection* c = Scripted(pc)) c->SetGathering(state);
}
void EmitLocalCandidate(PeerConnectionInterface* pc, const std::string& mid, int index,
                        const std::string& line) {
  if (ScriptedConnection* c = Scripted(pc)) c->EmitCandidate(mid, index, line);
}
void RequestRenegotiation(PeerConnectionInterface* pc) {
  if (ScriptedConnection* c = Scripted(pc)) c->Renegotiate();
}
DataChannelInterface* OpenRemoteDataChannel(PeerConnectionInterface* pc, const std::string& label) {
  ScriptedConnection* c = Scripted(pc);
  return c ? c->OpenRemote(label) : nullptr;
}
std::vector<DataChannelInterface*> Channels(PeerConnectionInterface* pc) {
  ScriptedConnection* c = Scripted(pc);
  return c ? c->Channels() : std::vector<DataChannelInterface*>();
}
void DeliverMessage(DataChannelInterface* channel, const std::string& bytes) {
  // Unchecked: the channel must be one this engine made. The same holds for the channel controls
  // below.
  auto* c = static_cast<ScriptedChannel*>(channel);
  // The bytes are captured by value, so the caller's string may go away at once. The message
  // arrives marked as binary.
  c->Post([c, bytes] {
    c->OnMessage(DataBuffer(
        rtc::Buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), true));
  });
}
void SetChannelState(DataChannelInterface* channel, DataChannelInterface::DataState state) {
  auto* c = static_cast<ScriptedChannel*>(channel);
  // Changes this end only: the closer doesn't run and the partner isn't told.
  c->Post([c, state] { c->OnStateChange(state); });
}
void ReportBufferedAmount(DataChannelInterface* channel, uint64_t amount) {
  auto* c = static_cast<ScriptedChannel*>(channel);
  // Posted like the transport's own report would be; a blocked channel that has drained far enough
  // calls back from here.
  c->Post([c, amount] { c->OnBufferedAmount(amount); });
}
std::vector<size_t> SentMessages(DataChannelInterface* channel) {
  return static_cast<ScriptedChannel*>(channel)->Sent();
}
void AddRemoteStream(PeerConnectionInterface* pc, const std::string& label,
                     const std::vector<std::string>& audioTrackIds,
                     const std::vector<std::string>& videoTrackIds) {
  if (ScriptedConnection* c = Scripted(pc)) c->AddRemote(label, audioTrackIds, videoTrackIds);
}
void RemoveRemoteStream(PeerConnectionInterface* pc, const std::string& label) {
  if (ScriptedConnection* c = Scripted(pc)) c->RemoveRemote(label);
}
void DeliverStats(PeerConnectionInterface* pc, const std::vector<StatsReport>& reports) {
  if (ScriptedConnection* c = Scripted(pc)) c->DeliverStats(reports);
}
int RenderFrame(PeerConnectionInterface* pc, const std::string& trackId,
                const cricket::VideoFrame* frame) {
  ScriptedConnection* c = Scripted(pc);
  // Runs on the calling thread and returns when the renderers are done, so the frame need only
  // last for this call. 0 when the connection or the track is unknown.
  return c ? c->Render(trackId, frame) : 0;
}
void PushAudioPayload(PeerConnectionInterface* pc) {
  ScriptedConnection* c = Scripted(pc);
  // Does nothing for a factory that was made without an audio module.
  if (c && c->factory().adm()) c->factory().adm()->OnIncomingAudioPacket();
}
bool AskEncoder(PeerConnectionInterface* pc, VideoCodecType type) {
  ScriptedConnection* c = Scripted(pc);
  // False for an unknown connection as well as for a type the factory can't make.
  return c && c->factory().AskEncoder(type);
}
bool AskDecoder(PeerConnectionInterface* pc, VideoCodecType type) {
  ScriptedConnection* c = Scripted(pc);
  return c && c->factory().AskDecoder(type);
}

}  // namespace sim
}  // namespace webrtc
