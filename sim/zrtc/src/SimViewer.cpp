// zrtc::sim::Viewer: a second real peer in the process, on the library's threads, with the
// engine's built-in codecs. It speaks SDP only; every call waits for its answer.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Engine.h"
#include "Export.h"
#include "Journal.h"
#include "Object.h"
#include "StringObject.h"
#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/notifier.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "p2p/client/basic_port_allocator.h"
#include "zrtc/ZrtcSim.h"

namespace zrtcimpl {
namespace {

using PC = webrtc::PeerConnectionInterface;

class ViewerObject;

// The viewer's microphone: a sine tone in 10 ms chunks, paced by its own thread.
class ToneSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  explicit ToneSource(int hz) : hz_(hz) {}
  ~ToneSource() override { Stop(); }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    // Run holds this mutex while it calls the sinks, so once RemoveSink returns the sink is not
    // being called and will not be called again.
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }
  // Meant for one call per source: assigning over a thread that is still joinable ends the
  // process, and after Stop the flag stays set, so a new thread would leave at once.
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // May be called repeatedly, as Close, LastReleased and the destructor do; the join happens once.
  // It must not be called from the tone's own thread, which would then join itself.
  void Stop() {
    {
      // The flag is set under the mutex so that the change cannot fall between Run's check and its
      // wait. The lock is released before the join because Run needs it to wake and leave.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    // 480 frames at 48,000 per second make 10 ms.
    constexpr int kRate = 48000, kFrames = 480;
    int16_t chunk[kFrames * 2];
    int64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // n runs on from chunk to chunk, so the wave has no jump at the seams. At 1000 Hz a period
      // is 48 frames, with the first peak of 8000 at n = 12. Both channels carry the same sample.
      for (int i = 0; i < kFrames; ++i, ++n) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz_ * n / kRate));
        chunk[2 * i] = chunk[2 * i + 1] = v;
      }
      for (auto* sink : sinks_) sink->OnData(chunk, 16, kRate, 2, kFrames);
      // Each deadline is counted from the previous one and not from the current time, so small
      // delays do not add up; after a late chunk the following ones come sooner. The wait releases
      // the mutex, which is when sinks can be added or removed.
      next += std::chrono::milliseconds(10);
      stopped_.wait_until(lock, next, [&] { return stop_; });
    }
  }

  const int hz_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
  bool stop_ = false;
  std::thread thread_;
};

// Names "multiopus" with `channels` in the audio section of an offer, as its last codec.
std::string AddMultiopus(const std::string& sdp, int channels) {
  const char* mapping = channels == 6 ? "0,4,1,2,3,5" : "0,6,1,2,3,4,5,7";
  // Each coupled stream carries two channels and each other stream one, so streams plus coupled
  // must equal the channel count: 4 + 2 = 6 and 5 + 3 = 8. The mapping has one entry per channel.
  const int streams = channels == 6 ? 4 : 5;
  const int coupled = channels == 6 ? 2 : 3;
  const std::string pt = channels == 6 ? "118" : "119";
  std::string out;
  std::istringstream in(sdp);
  std::string line;
  bool audio = false;
  while (std::getline(in, line)) {
    // getline splits at the line feed and leaves the carriage return, which is removed here so
    // that the appended payload type does not land behind it. Each line gets its full ending back
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      // Each m= line sets the flag anew, so codec lines of video or data sections pass through
      // unchanged. The payload type goes last in the list, for example "m=audio 9
      // UDP/TLS/RTP/SAVPF 0 8" becomes "m=audio 9 UDP/TLS/RTP/SAVPF 0 8 118".
      audio = line.rfind("m=audio", 0) == 0;
      if (audio) line += " " + pt;
    }
    if (audio && line.rfind("a=rtpmap:", 0) == 0) {
      audio = false;  // once, ahead of the first codec
      out += "a=rtpmap:" + pt + " multiopus/48000/" + std::to_string(channels) + "\r\n";
      out += "a=fmtp:" + pt + " channel_mapping=" + mapping +
             ";coupled_streams=" + std::to_string(coupled) +
             ";minptime=10;num_streams=" + std::to_string(streams) + ";useinbandfec=1\r\n";
    }
    out += line + "\r\n";
  }
  return out;
}

// Observes one data channel and queues its messages. The viewer's map owns it while the engine
// holds a plain pointer to it as observer, so the observer must be unregistered before the entry
// goes, as LastReleased does.
class ViewerChannel : public webrtc::DataChannelObserver {
 public:
  ViewerChannel(ViewerObject* viewer, rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
      : viewer_(viewer), channel(std::move(channel)) {}
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;

  ViewerObject* viewer_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::deque<std::string> messages;  // under the viewer's mutex
};

// A peer connection with blocking calls around it. Callers' threads start an operation and wait on
// a future or on changed_; the engine's threads call the observer methods, which record what
// happened under mutex_ and wake the waiters. Start must have succeeded before the methods that
// negotiate are used, since they take pc_ and factory_ as present; ZRTC_Sim_Viewer_Create gives
// out no handle otherwise.
class ViewerObject final : public Object,
                           public webrtc::PeerConnectionObserver,
                           public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  static constexpr Kind kKind = Kind::Viewer;
  // The option strings are copied, with null read as empty. A multiopus channel count other than 6
  // or 8 becomes 0, which leaves the offer without that codec.
  explicit ViewerObject(const ZRTC_Sim_ViewerOptions& options)
      : Object(kKind),
        channelsToOpen_(options.channels ? options.channels : ""),
        receiveVideo_(options.receiveVideo != 0),
        receiveAudio_(options.receiveAudio != 0),
        trickle_(options.trickle != 0),
        toneHz_(options.toneHz),
        multiopus_(options.multiopusChannels == 6 || options.multiopusChannels == 8
                       ? options.multiopusChannels
                       : 0),
        videoCodec_(options.videoCodec != nullptr ? options.videoCodec : "") {}

  bool Start(std::string* error) {
    Engine& engine = Engine::Get();
    // Runs on the same network, worker and signalling threads as the engine. The null arguments
    // leave the audio device, mixer and audio processing to the library's defaults.
    factory_ = webrtc::CreatePeerConnectionFactory(
        engine.network(), engine.worker(), engine.signal(), nullptr,
        webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
        webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
        nullptr, nullptr);
    if (!factory_) {
      *error = "no factory";
      return false;
    }
    PC::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // UDP only, as the outside viewers (aiortc) are. A TCP connection of the engine that the
    // far side closed posts a delayed task that destroys it; when the connection was destroyed
    // before the task ran, the task destroys it again and aborts the process ("Calling
    // Destroy() twice?"), as fifty connections closing on a busy machine showed.
    config.tcp_candidate_policy = PC::kTcpCandidatePolicyDisabled;
    auto allocator = std::make_unique<cricket::BasicPortAllocator>(engine.networkManager(),
                                                                   engine.socketFactory());
    // The allocator by default ignores loopback adapters. In the other network modes the empty
    // mask admits them too.
    if (engine.networkMode() != "default") {
      allocator->SetNetworkIgnoreMask(0);
    }
    // The connection calls back into this object through a plain pointer, so it has to be closed
    // before the object is destroyed.
    webrtc::PeerConnectionDependencies deps(this);
    deps.allocator = std::move(allocator);
    auto result = factory_->CreatePeerConnectionOrError(config, std::move(deps));
    if (!result.ok()) {
      *error = result.error().message();
      return false;
    }
    pc_ = result.MoveValue();
    return true;
  }

  // The options for channels, video and tone take effect here and not in Answer, so a viewer that
  // answers brings no tone or channels of its own.
  std::string CreateOffer() {
    std::stringstream labels(channelsToOpen_);
    std::string label;
    // Labels are separated by commas and empty ones are skipped: "chat,,control" opens two
    // channels.
    while (std::getline(labels, label, ',')) {
      if (label.empty()) continue;
      webrtc::DataChannelInit init;
      auto channel = pc_->CreateDataChannelOrError(label, &init);
      if (channel.ok()) AddChannel(channel.MoveValue());
    }
    webrtc::RtpTransceiverInit recvOnly;
    recvOnly.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    if (receiveVideo_) {
      auto video = pc_->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, recvOnly);
      if (video.ok() && !videoCodec_.empty()) PreferVideo(video.value());
    }
    // A tone needs an audio transceiver that sends, and the same one also receives if audio is
    // wanted. Without a tone, audio is receive-only or absent.
    if (toneHz_ > 0) {
      tone_ = rtc::make_ref_counted<ToneSource>(toneHz_);
      webrtc::RtpTransceiverInit sendRecv;
      sendRecv.direction = receiveAudio_ ? webrtc::RtpTransceiverDirection::kSendRecv
                                         : webrtc::RtpTransceiverDirection::kSendOnly;
      pc_->AddTransceiver(factory_->CreateAudioTrack("tone", tone_.get()), sendRecv);
      tone_->Start();
    } else if (receiveAudio_) {
      pc_->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, recvOnly);
    }
    return Describe(/*offer=*/true);
  }

  std::string Answer(const std::string& offerSdp) {
    // The offer has to be applied first, as an answer can only be created against a remote offer.
    // Failure at either step gives an empty string.
    if (!SetRemote(webrtc::SdpType::kOffer, offerSdp)) return {};
    return Describe(/*offer=*/false);
  }

  bool SetRemote(webrtc::SdpType type, const std::string& sdp) {
    webrtc::SdpParseError parseError;
    auto desc = webrtc::CreateSessionDescription(type, sdp, &parseError);
    if (!desc) {
      JournalLine("viewer: bad remote description: " + parseError.line + ": " +
                  parseError.description);
      return false;
    }
    // The promise is shared with the observer because the result may come after the five-second
    // wait has given up and this call has returned.
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    // release() passes ownership of the description to the connection.
    pc_->SetRemoteDescription(rtc::make_ref_counted<SetObserver>(done).get(), desc.release());
    // get() is reached only when the future is ready; after a timeout it would block on. The
    // observer reports from the signalling thread, so the caller must be on another one.
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready && future.get();
  }

  bool AddCandidate(const std::string& mid, int index, const std::string& line) {
    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(mid, index, line, &parseError));
    if (!candidate) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    // The callback holds the shared promise by value, for the same late-answer reason as in
    // SetRemote.
    pc_->AddIceCandidate(std::move(candidate),
                         [done](webrtc::RTCError error) { done->set_value(error.ok()); });
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready && future.get();
  }

  std::string TakeLocalCandidates() {
    std::lock_guard lock(mutex_);
    std::string lines;
    // Swapping empties the store, so each candidate is handed out once and a second call returns
    // just those that came since.
    lines.swap(candidates_);
    return lines;
  }

  bool WaitState(bool connected, int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // With connected false, any of closed, failed or disconnected ends the wait. A connection
    // still in its new or connecting state satisfies neither question.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return connected ? state_ == PC::PeerConnectionState::kConnected
                       : state_ == PC::PeerConnectionState::kClosed ||
                             state_ == PC::PeerConnectionState::kFailed ||
                             state_ == PC::PeerConnectionState::kDisconnected;
    });
  }

  ViewerChannel* Find(const std::string& label) {  // under mutex_
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second.get();
  }

  bool WaitChannelOpen(const std::string& label, int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      auto* c = Find(label);
      return c != nullptr && c->channel->state() == webrtc::DataChannelInterface::kOpen;
    });
  }

  bool Send(const std::string& label, const std::string& bytes) {
    // The channel reference is copied under the lock and used after it is released, so the engine
    // can run callbacks that need mutex_ while Send is in progress.
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    {
      std::lock_guard lock(mutex_);
      auto* c = Find(label);
      if (c == nullptr) return false;
      channel = c->channel;
    }
    // The flag marks the message as binary, whatever the bytes are.
    return channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes), true));
  }

  bool WaitMessage(const std::string& label, int64_t timeoutMs, std::string* message) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
          auto* c = Find(label);
          return c != nullptr && !c->messages.empty();
        })) {
      return false;
    }
    // The wait returns with the lock held and its condition true, so the channel is there and has
    // a message. Messages come out in order of arrival, one per call.
    auto* c = Find(label);
    *message = std::move(c->messages.front());
    c->messages.pop_front();
    return true;
  }

  std::string RemoteChannels() {
    std::lock_guard lock(mutex_);
    std::string labels;
    // Lists channels opened by the far side in order of arrival, such as "chat,control"; those
    // opened by CreateOffer are not included.
    for (const auto& label : remoteLabels_) {
      labels += (labels.empty() ? "" : ",") + label;
    }
    return labels;
  }

  // count is a total since the viewer was created, not a number of further frames: after 10
  // frames, waiting for 10 returns at once.
  bool WaitFrames(int64_t count, int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return frames_ >= count; });
  }

  // Leaves pc_, the channels and their queued messages in place, so messages already received can
  // still be read; LastReleased does the rest of the teardown.
  void Close() {
    if (tone_) tone_->Stop();
    if (pc_) pc_->Close();
  }

  // The preferred codec first among what the engine receives.
  void PreferVideo(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    auto capabilities = factory_->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO);
    // The stable partition keeps the engine's order within both groups: preferring H264 in VP8,
    // H264, VP9 gives H264, VP8, VP9. The other codecs stay on offer, and a name that matches
    // nothing leaves the order as it was. The comparison is case-sensitive.
    std::stable_partition(
        capabilities.codecs.begin(), capabilities.codecs.end(),
        [&](const webrtc::RtpCodecCapability& c) { return c.name == videoCodec_; });
    auto result = transceiver->SetCodecPreferences(capabilities.codecs);
    if (!result.ok()) JournalLine(std::string("viewer: codec preferences: ") + result.message());
  }

  void Notify() { changed_.notify_all(); }
  // Guards what callbacks write and callers read: channels and their messages, remote labels,
  // video tracks, candidates, the two states and the frame count. It is public because
  // ViewerChannel::OnMessage locks it.
  std::mutex mutex_;

  // webrtc::PeerConnectionObserver, on the signalling thread.
  void OnSignalingChange(PC::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    {
      // The lock ends before AddChannel, which takes the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      remoteLabels_.push_back(channel->label());
    }
    AddChannel(std::move(channel));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    candidate->ToString(&line);
    // One line per candidate: mid, line index and candidate text, parted by spaces. AddCandidate
    // takes the same three values as separate arguments. Nobody is woken, since no call waits for
    // a candidate.
    std::lock_guard lock(mutex_);
    candidates_ += candidate->sdp_mid() + " " + std::to_string(candidate->sdp_mline_index()) + " " +
                   line + "\n";
  }
  void OnIceGatheringChange(PC::IceGatheringState state) override {
    {
      std::lock_guard lock(mutex_);
      gathering_ = state;
    }
    Notify();
  }
  void OnConnectionChange(PC::PeerConnectionState state) override {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
    }
    Notify();
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      // The kind check above makes this cast valid. The sink is attached before mutex_ is taken,
      // because OnFrame takes that mutex while the track's sink lock is held.
      static_cast<webrtc::VideoTrackInterface*>(track.get())
          ->AddOrUpdateSink(this, rtc::VideoSinkWants());
      std::lock_guard lock(mutex_);
      // The track is kept so that LastReleased can detach the sink from it.
      videoTracks_.push_back(track);
    }
  }

  // Decoded frames, on the engine's decoding thread.
  void OnFrame(const webrtc::VideoFrame&) override {
    {
      std::lock_guard lock(mutex_);
      ++frames_;
    }
    Notify();
  }

 private:
  // Turns the engine's callback into a value that SetRemote and Describe can wait for. The engine
  // calls either OnSuccess or OnFailure, once, which matters because a promise can be set only
  // once.
  class SetObserver : public webrtc::SetSessionDescriptionObserver {
   public:
    explicit SetObserver(std::shared_ptr<std::promise<bool>> done) : done_(std::move(done)) {}
    void OnSuccess() override { done_->set_value(true); }
    void OnFailure(webrtc::RTCError error) override {
      JournalLine(std::string("viewer: ") + error.message());
      done_->set_value(false);
    }

   private:
    std::shared_ptr<std::promise<bool>> done_;
  };

  class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
   public:
    explicit CreateObserver(
        std::shared_ptr<std::promise<webrtc::SessionDescriptionInterface*>> done)
        : done_(std::move(done)) {}
    // The description arrives as a raw pointer owned by the receiver; Describe passes it on to
    // SetLocalDescription, which takes it over. Null stands for failure.
    void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { done_->set_value(desc); }
    void OnFailure(webrtc::RTCError error) override {
      JournalLine(std::string("viewer: ") + error.message());
      done_->set_value(nullptr);
    }

   private:
    std::shared_ptr<std::promise<webrtc::SessionDescriptionInterface*>> done_;
  };

  // Creates the offer or answer, applies it and gives its text: at once when trickling,
  // otherwise after gathering completes, with the candidates inside.
  std::string Describe(bool offer) {
    auto created = std::make_shared<std::promise<webrtc::SessionDescriptionInterface*>>();
    auto createdFuture = created->get_future();
    auto observer = rtc::make_ref_counted<CreateObserver>(created);
    if (offer) {
      pc_->CreateOffer(observer.get(), PC::RTCOfferAnswerOptions());
    } else {
      pc_->CreateAnswer(observer.get(), PC::RTCOfferAnswerOptions());
    }
    if (createdFuture.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
    webrtc::SessionDescriptionInterface* desc = createdFuture.get();
    if (desc == nullptr) return {};
    auto set = std::make_shared<std::promise<bool>>();
    auto setFuture = set->get_future();
    // From here the connection owns desc, so the text is read back from the connection further
    // down and not from this pointer.
    pc_->SetLocalDescription(rtc::make_ref_counted<SetObserver>(set).get(), desc);
    if (setFuture.wait_for(std::chrono::seconds(5)) != std::future_status::ready ||
        !setFuture.get()) {
      return {};
    }
    if (!trickle_) {
      std::unique_lock lock(mutex_);
      // The result of the wait is ignored on purpose of the flow: after five seconds the text is
      // given with whatever candidates have been gathered by then.
      changed_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return gathering_ == PC::kIceGatheringComplete; });
    }
    std::string sdp;
    // local_description returns a pointer into the connection's own state, which may be replaced
    // on the signalling thread. Serialising there keeps it valid while it is read.
    Engine::Get().signal()->BlockingCall([&] {
      if (const auto* local = pc_->local_description()) local->ToString(&sdp);
    });
    // Named in the offer only: this engine build has no Opus, so the viewer itself could not
    // receive it, and a host of the same engine leaves it out of its answer.
    return offer && multiopus_ != 0 ? AddMultiopus(sdp, multiopus_) : sdp;
  }

  void AddChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    auto entry = std::make_unique<ViewerChannel>(this, channel);
    // The observer's address stays the same when its unique_ptr moves into the map, so the raw
    // pointer can be registered afterwards.
    ViewerChannel* raw = entry.get();
    {
      std::lock_guard lock(mutex_);
      channels_[channel->label()] = std::move(entry);
    }
    // Registered without the lock, because the engine may deliver waiting messages during this
    // call and OnMessage takes mutex_. The map entry is already in place, so callers can find what
    // arrives.
    channel->RegisterObserver(raw);
    // The channel may already be open, with no further state change to come, so waiters are made
    // to look again.
    Notify();
  }

  ~ViewerObject() override = default;

  // The order matters: the tone stops first, then the observers and sinks that point into this
  // object are detached, then the connection is closed and released, and the factory goes last.
  // After a failed Start pc_ is null and that part is skipped.
  void LastReleased() override {
    if (tone_) tone_->Stop();
    if (pc_) {
      for (auto& [label, channel] : channels_) channel->channel->UnregisterObserver();
      // RemoveSink waits for the engine's worker, which takes the track's sink lock; a frame being
      // delivered holds that lock and wants ours in OnFrame. So the sinks are removed without ours.
      decltype(videoTracks_) tracks;
      {
        std::lock_guard lock(mutex_);
        tracks.swap(videoTracks_);
      }
      for (auto& track : tracks) {
        static_cast<webrtc::VideoTrackInterface*>(track.get())->RemoveSink(this);
      }
      pc_->Close();
      pc_ = nullptr;
    }
    factory_ = nullptr;
  }

  const std::string channelsToOpen_;
  const bool receiveVideo_;
  const bool receiveAudio_;
  const bool trickle_;
  const int toneHz_;
  const int multiopus_;
  const std::string videoCodec_;
  rtc::scoped_refptr<ToneSource> tone_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<PC> pc_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<ViewerChannel>> channels_;
  std::vector<std::string> remoteLabels_;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> videoTracks_;
  std::string candidates_;
  PC::IceGatheringState gathering_ = PC::kIceGatheringNew;
  PC::PeerConnectionState state_ = PC::PeerConnectionState::kNew;
  int64_t frames_ = 0;
};

void ViewerChannel::OnStateChange() { viewer_->Notify(); }

void ViewerChannel::OnMessage(const webrtc::DataBuffer& buffer) {
  {
    std::lock_guard lock(viewer_->mutex_);
    // The bytes are copied because the buffer is only lent for the call. Taking the length
    // explicitly keeps zero bytes inside a message.
    messages.emplace_back(buffer.data.cdata<char>(), buffer.data.size());
  }
  viewer_->Notify();
}

ViewerObject* V(void* viewer, const char* function) {
  return static_cast<ViewerObject*>(CheckHandle(viewer, Kind::Viewer, function));
}

}  // namespace
}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT void* ZRTC_Sim_Viewer_Create(const ZRTC_Sim_ViewerOptions* options) {
  // Null options mean all zero: no channels, no media and no trickling, so a description waits for
  // gathering to finish.
  ZRTC_Sim_ViewerOptions defaults{};
  auto* viewer = new ViewerObject(options != nullptr ? *options : defaults);
  std::string error;
  if (!viewer->Start(&error)) {
    JournalLine("ZRTC_Sim_Viewer_Create failed: " + error);
    // Release, not delete: the object is reference-counted and its destructor is private.
    viewer->Release();
    return nullptr;
  }
  // The viewer has several bases, so the handle is fixed as the address of its Object part before
  // the type is lost.
  return static_cast<Object*>(viewer);
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_Viewer_CreateOffer(void* viewer) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_CreateOffer");
  // A null result means a bad handle, whereas an offer that could not be made comes back as an
  // empty string. ZRTC_Sim_Viewer_Answer keeps the same distinction.
  return v == nullptr ? nullptr : MakeString(v->CreateOffer());
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_Viewer_Answer(void* viewer, const char* offerSdp) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_Answer");
  return v == nullptr || offerSdp == nullptr ? nullptr : MakeString(v->Answer(offerSdp));
}

ZRTC_EXPORT bool ZRTC_Sim_Viewer_SetAnswer(void* viewer, const char* answerSdp) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_SetAnswer");
  return v != nullptr && answerSdp != nullptr && v->SetRemote(webrtc::SdpType::kAnswer, answerSdp);
}

ZRTC_EXPORT bool ZRTC_Sim_Viewer_AddCandidate(void* viewer, const char* mid, int index,
                                              const char* line) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_AddCandidate");
  return v != nullptr && mid != nullptr && line != nullptr && v->AddCandidate(mid, index, line);
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_Viewer_TakeLocalCandidates(void* viewer) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_TakeLocalCandidates");
  return v == nullptr ? nullptr : MakeString(v->TakeLocalCandidates());
}

ZRTC_EXPORT bool ZRTC_Sim_Viewer_WaitState(void* viewer, bool connected, int64_t timeoutMs) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_WaitState");
  return v != nullptr && v->WaitState(connected, timeoutMs);
}

ZRTC_EXPORT bool ZRTC_Sim_Viewer_WaitChannelOpen(void* viewer, const char* label,
                                                 int64_t timeoutMs) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_WaitChannelOpen");
  return v != nullptr && label != nullptr && v->WaitChannelOpen(label, timeoutMs);
}

ZRTC_EXPORT bool ZRTC_Sim_Viewer_Send(void* viewer, const char* label, const void* data,
                                      uint64_t size) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_Send");
  // Null data is allowed for an empty message only.
  if (v == nullptr || label == nullptr || (data == nullptr && size != 0)) return false;
  return v->Send(label, std::string(static_cast<const char*>(data), size));
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_Viewer_WaitMessage(void* viewer, const char* label,
                                                           int64_t timeoutMs) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_WaitMessage");
  std::string message;
  // A timeout and a bad argument both give null; a message without bytes gives an empty string, so
  // the two can be told apart.
  if (v == nullptr || label == nullptr || !v->WaitMessage(label, timeoutMs, &message)) {
    return nullptr;
  }
  return MakeString(std::move(message));
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_Viewer_RemoteChannels(void* viewer) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_RemoteChannels");
  return v == nullptr ? nullptr : MakeString(v->RemoteChannels());
}

ZRTC_EXPORT bool ZRTC_Sim_Viewer_WaitFrames(void* viewer, int64_t count, int64_t timeoutMs) {
  auto* v = V(viewer, "ZRTC_Sim_Viewer_WaitFrames");
  return v != nullptr && v->WaitFrames(count, timeoutMs);
}

ZRTC_EXPORT void ZRTC_Sim_Viewer_Close(void* viewer) {
  if (auto* v = V(viewer, "ZRTC_Sim_Viewer_Close")) v->Close();
}
