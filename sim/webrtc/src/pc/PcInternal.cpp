/*
 * Implements the parts that peer connections are built from: posting closures to a thread, data
 * channels, streams, tracks and video sources, the bitrate listener registry and the candidate
 * type tables. Data channels change their state under a mutex but call observers, closer_ and
 * sender_ after releasing it, so those may call back into the channel. Rendering and the bitrate
 * registry do the opposite and keep their lock during the calls, so that removal takes full effect
 * before it returns.
 */
#include "PcInternal.h"

#include <algorithm>
#include <set>

namespace webrtc::internal {
namespace {

struct ClosureData : rtc::MessageData {
  explicit ClosureData(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
};

std::mutex& BoundsMutex() {
  // Created on first use, so a listener may register during static initialisation, whatever the
  // order of the source files.
  static std::mutex mutex;
  return mutex;
}
std::set<BoundsListener*>& BoundsListeners() {
  static std::set<BoundsListener*> listeners;
  return listeners;
}

template <class Vec>
auto FindById(Vec& tracks, const std::string& id) {
  // Shared by the audio and video lists. Returns the end iterator when no track has the id.
  return std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t->id() == id; });
}

}  // namespace

ClosurePoster::~ClosurePoster() = default;

void ClosurePoster::Post(std::function<void()> fn) {
  // The message owns the closure until OnMessage takes it back. This poster must still exist when
  // the message is delivered.
  thread_->Post(this, 0, new ClosureData(std::move(fn)));
}

void ClosurePoster::OnMessage(rtc::Message* msg) {
  std::unique_ptr<ClosureData> data(static_cast<ClosureData*>(msg->pdata));
  // The unique_ptr now owns the payload; clearing the pointer keeps others from freeing it again.
  msg->pdata = nullptr;
  if (data && data->fn) data->fn();
}

// --- data channel ---

LegacyDataChannel::LegacyDataChannel(std::string label, const DataChannelInit& init,
                                     DataState state)
    : label_(std::move(label)), init_(init), state_(state) {}

void LegacyDataChannel::RegisterObserver(DataChannelObserver* observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer;
}

void LegacyDataChannel::UnregisterObserver() {
  std::lock_guard lock(mutex_);
  observer_ = nullptr;
}

bool LegacyDataChannel::reliable() const {
  // A negative value means that no limit was set. Either limit, even 0, makes the channel
  // unreliable.
  return init_.maxRetransmitTime < 0 && init_.maxRetransmits < 0;
}

DataChannelInterface::DataState LegacyDataChannel::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

uint64_t LegacyDataChannel::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

void LegacyDataChannel::Close() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == kClosing || state_ == kClosed) return;
  }
  // With a closer_ the state is not changed here; it has to arrive through OnStateChange. Without
  // one the channel closes at once.
  if (closer_) {
    closer_();
  } else {
    OnStateChange(kClosed);
  }
}

bool LegacyDataChannel::Send(const DataBuffer& buffer) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != kOpen) return false;
    // An empty message counts as sent but never reaches sender_.
    if (buffer.size() == 0) return true;
    // Tests what is already queued, not the new size, so a single message may take the total past
    // the limit. A refusal is remembered so that OnBufferedAmount can tell the observer when to
    // try again.
    if (buffered_ >= kMaxBufferedAmount) {
      blocked_ = true;
      return false;
    }
    // Added before sender_ runs, so that an amount reported during the call replaces this sum and
    // is not added to.
    buffered_ += buffer.size();
  }
  if (sender_) sender_(buffer);
  return true;
}

void LegacyDataChannel::OnStateChange(DataState state) {
  DataChannelObserver* observer;
  {
    std::lock_guard lock(mutex_);
    // Repeating the current state is silent, so observers hear of real changes.
    if (state_ == state) return;
    state_ = state;
    observer = observer_;
  }
  if (observer) observer->OnStateChange();
}

void LegacyDataChannel::OnMessage(const DataBuffer& buffer) {
  DataChannelObserver* observer;
  {
    std::lock_guard lock(mutex_);
    if (state_ != kOpen) return;
    observer = observer_;
  }
  if (observer) observer->OnMessage(buffer);
}

void LegacyDataChannel::OnBufferedAmount(uint64_t amount) {
  DataChannelObserver* observer = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The reported amount replaces the running sum that Send keeps.
    buffered_ = amount;
    // Clearing blocked_ makes this one notice per blocked spell, however many sends were refused.
    // A channel that was never blocked gives none.
    if (blocked_ && state_ == kOpen && amount <= kReadyToSendAmount) {
      blocked_ = false;
      observer = observer_;
    }
  }
  if (observer) observer->OnReadyToSend();
}

// --- media ---

AudioTrackVector MediaStream::GetAudioTracks() {
  std::lock_guard lock(mutex_);
  return audio_;
}

VideoTrackVector MediaStream::GetVideoTracks() {
  std::lock_guard lock(mutex_);
  return video_;
}

rtc::scoped_refptr<AudioTrackInterface> MediaStream::FindAudioTrack(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = FindById(audio_, id);
  return it == audio_.end() ? nullptr : *it;
}

rtc::scoped_refptr<VideoTrackInterface> MediaStream::FindVideoTrack(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = FindById(video_, id);
  return it == video_.end() ? nullptr : *it;
}

bool MediaStream::AddTrack(AudioTrackInterface* track) {
  std::lock_guard lock(mutex_);
  // Ids are unique within the audio list. The video list is checked separately, so the same id may
  // appear in both.
  if (!track || FindById(audio_, track->id()) != audio_.end()) return false;
  audio_.emplace_back(track);
  return true;
}

bool MediaStream::AddTrack(VideoTrackInterface* track) {
  std::lock_guard lock(mutex_);
  if (!track || FindById(video_, track->id()) != video_.end()) return false;
  video_.emplace_back(track);
  return true;
}

bool MediaStream::RemoveTrack(AudioTrackInterface* track) {
  std::lock_guard lock(mutex_);
  // Matches the object itself, not its id: another track with an equal id is not removed.
  auto it = std::find(audio_.begin(), audio_.end(), track);
  if (it == audio_.end()) return false;
  audio_.erase(it);
  return true;
}

bool MediaStream::RemoveTrack(VideoTrackInterface* track) {
  std::lock_guard lock(mutex_);
  auto it = std::find(video_.begin(), video_.end(), track);
  if (it == video_.end()) return false;
  video_.erase(it);
  return true;
}

// The returned pointer is borrowed from the collection. The first match wins if labels repeat.
MediaStreamInterface* StreamCollection::find(const std::string& label) {
  for (auto& stream : streams_) {
    if (stream->label() == label) return stream.get();
  }
  return nullptr;
}

VideoSource::VideoSource(cricket::VideoCapturer* capturer) : capturer_(capturer) {
  if (!capturer_) return;
  cricket::VideoFormat best;
  // Without a best format the capturer is still started, with a default-constructed one. The
  // choice is kept for Restart.
  if (!capturer_->GetBestCaptureFormat(cricket::VideoFormat(), &best)) best = {};
  format_ = best;
  const cricket::CaptureState started = capturer_->Start(format_);
  // Any result other than CS_FAILED counts as live, including a start that is still in progress.
  state_ = (started == cricket::CS_FAILED) ? kEnded : kLive;
}

VideoSource::~VideoSource() {
  if (capturer_ && capturer_->IsRunning()) capturer_->Stop();
}

void VideoSource::Stop() {
  if (capturer_ && capturer_->IsRunning()) capturer_->Stop();
  // Set even without a capturer or when it was not running.
  state_ = kMuted;
}

void VideoSource::Restart() {
  if (!capturer_) return;
  // A running capturer is left alone, and state_ with it.
  if (!capturer_->IsRunning()) {
    state_ = capturer_->Start(format_) == cricket::CS_FAILED ? kEnded : kLive;
  }
}

bool VideoTrack::set_enabled(bool enable) {
  enabled_ = enable;
  return true;
}

bool VideoTrack::set_state(TrackState state) {
  state_ = state;
  return true;
}

void VideoTrack::AddRenderer(VideoRendererInterface* renderer) {
  std::lock_guard lock(mutex_);
  // Null and repeated renderers are ignored, so one frame reaches a renderer once and one
  // RemoveRenderer is enough.
  if (renderer && std::find(renderers_.begin(), renderers_.end(), renderer) == renderers_.end()) {
    renderers_.push_back(renderer);
  }
}

void VideoTrack::RemoveRenderer(VideoRendererInterface* renderer) {
  std::lock_guard lock(mutex_);
  renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), renderer), renderers_.end());
}

int VideoTrack::Render(const cricket::VideoFrame* frame) {
  // Held while rendering, so that a renderer removed on another thread is not called after
  // RemoveRenderer returns.
  std::lock_guard lock(mutex_);
  for (VideoRendererInterface* renderer : renderers_) renderer->RenderFrame(frame);
  // The number of renderers called, 0 when nobody is watching.
  return static_cast<int>(renderers_.size());
}

size_t VideoTrack::RendererCount() {
  std::lock_guard lock(mutex_);
  return renderers_.size();
}

// --- bounds registry ---

void AddBoundsListener(BoundsListener* listener) {
  std::lock_guard lock(BoundsMutex());
  // Adding does not call the listener; it hears of the bounds at the next change. The set holds
  // plain pointers, so a listener must be removed before it is destroyed.
  BoundsListeners().insert(listener);
}

void RemoveBoundsListener(BoundsListener* listener) {
  std::lock_guard lock(BoundsMutex());
  BoundsListeners().erase(listener);
}

void ReapplyBitrateBounds(int minBps, int startBps, int maxBps) {
  // This mutex is not recursive: ApplyBitrateBounds must not add or remove listeners, nor call the
  // bitrate setters, which lead back here.
  std::lock_guard lock(BoundsMutex());
  for (BoundsListener* listener : BoundsListeners()) {
    listener->ApplyBitrateBounds(minBps, startBps, maxBps);
  }
}

// --- candidates ---

std::string OldCandidateTypeName(const std::string& standardType) {
  if (standardType == "host") return cricket::kLocalPortType;
  if (standardType == "srflx") return cricket::kStunPortType;
  if (standardType == "prflx") return cricket::kPrflxPortType;
  if (standardType == "relay") return cricket::kRelayPortType;
  return {};
}

uint32_t CandidateFilterBit(const std::string& standardType) {
  if (standardType == "host") return CF_HOST;
  // Both reflexive types share one bit, so a filter cannot tell them apart. An unknown type gives
  // 0, which matches no filter.
  if (standardType == "srflx" || standardType == "prflx") return CF_REFLEXIVE;
  if (standardType == "relay") return CF_RELAY;
  return 0;
}

}  // namespace webrtc::internal
