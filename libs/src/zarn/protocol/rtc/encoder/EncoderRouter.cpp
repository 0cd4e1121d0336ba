#include "zarn/protocol/rtc/encoder/EncoderRouter.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace zarn {

namespace {

// When an id occurs twice, the later description wins.
std::unordered_map<std::string, RtcVideoEncoderDescription> ById(
    const std::vector<RtcVideoEncoderDescription>& descriptions) {
  std::unordered_map<std::string, RtcVideoEncoderDescription> byId;
  for (const auto& description : descriptions) byId[description.id] = description;
  return byId;
}

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// ---- Router ----

EncoderRouter::Shared::Shared(LogComponentPtr log,
                              std::vector<RtcVideoEncoderDescription> descriptionList,
                              CreateEncoderFunction create)
    : log(std::move(log)),
      createEncoder(std::move(create)),
      descriptions(std::move(descriptionList)),
      descriptionsById(ById(descriptions)) {}

// The caller must hold the router's mutex. Preferred ids come first in their given order, then the
// rest in the order of the descriptions; unknown ids and other codecs are left out. With
// descriptions A, B, C and preferences C, X, C the result is C, A, B.
std::vector<std::string> EncoderRouter::Shared::CandidatesLocked(VideoCodec codec) const {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  auto consider = [&](const std::string& id) {
    const auto it = descriptionsById.find(id);
    if (it == descriptionsById.end() || it->second.codec != codec) return;
    // The insert reports false for an id already taken, so a preferred encoder is not listed again
    // by the second loop.
    if (seen.insert(id).second) result.push_back(id);
  };
  for (const std::string& id : preferredIds) consider(id);
  for (const auto& description : descriptions) consider(description.id);
  return result;
}

// The shared lock lasts through the creation itself. Several proxies can create at the same time,
// but the router's destructor has to wait for all of them.
std::unique_ptr<RtcVideoEncoderInterface> EncoderRouter::Shared::Create(const std::string& id) {
  std::shared_lock lock(createMutex);
  if (!createEncoder) return nullptr;
  return createEncoder(id);
}

EncoderRouter::EncoderRouter(const LogComponentPtr& parent,
                             std::vector<RtcVideoEncoderDescription> descriptions,
                             CreateEncoderFunction createEncoder)
    : shared_(std::make_shared<Shared>(parent->CreateChild("enc_router"), std::move(descriptions),
                                       std::move(createEncoder))),
      proxyEvents(shared_->proxyEvents) {}

// Taking the lock exclusively waits for creations still running. Afterwards the function is gone
// and Create returns null, so surviving proxies keep the encoder they have but get no new one.
EncoderRouter::~EncoderRouter() {
  std::unique_lock lock(shared_->createMutex);
  shared_->createEncoder = nullptr;
}

std::unique_ptr<EncoderRouterProxy> EncoderRouter::CreateProxy(VideoCodec codec) {
  return std::make_unique<EncoderRouterProxy>(shared_->log, shared_, codec);
}

// Recomputes the list of each registered proxy. The router's mutex is held throughout, so no proxy
// can unregister and be destroyed during the loop. No encoder is touched here; each proxy acts on
// its new list at its next InitEncode or Encode.
void EncoderRouter::SetPreferredEncoders(std::vector<std::string> ids) {
  std::lock_guard lock(shared_->mutex);
  shared_->preferredIds = std::move(ids);
  for (EncoderRouterProxy* proxy : shared_->proxies) {
    std::vector<std::string> candidates = shared_->CandidatesLocked(proxy->codec_);
    std::lock_guard stateLock(proxy->sharedState_->mutex);
    // Two copies with different readers: allCandidates stays for GetEncoderInfo, while
    // pendingCandidates is taken away once by the encoding side. The copy has to come before the
    // move.
    proxy->sharedState_->allCandidates = candidates;
    proxy->sharedState_->pendingCandidates = std::move(candidates);
    proxy->sharedState_->changed = true;
  }
}

// Kept as well as passed on, so that proxies created later start with the same control.
void EncoderRouter::SetControl(std::shared_ptr<RtcControl> control) {
  std::lock_guard lock(shared_->mutex);
  shared_->control = control;
  for (EncoderRouterProxy* proxy : shared_->proxies) proxy->SetControl(control);
}

std::vector<std::string> EncoderRouter::CandidatesForCodec(VideoCodec codec) {
  std::lock_guard lock(shared_->mutex);
  return shared_->CandidatesLocked(codec);
}

// ---- Proxy ----

EncoderRouterProxy::EncoderRouterProxy(const LogComponentPtr& parent,
                                       std::shared_ptr<EncoderRouter::Shared> router,
                                       VideoCodec codec)
    : log_(parent->CreateChild("enc_router_proxy")),
      router_(std::move(router)),
      codec_(codec),
      sharedState_(std::make_shared<SharedState>()) {
  // Candidates, control and registration in one step: a preference or control change can then
  // never fall between them and be missed.
  std::lock_guard lock(router_->mutex);
  // Set directly rather than as a pending change, so the first encoder can be chosen without any
  // setter having been called.
  candidates_ = router_->CandidatesLocked(codec_);
  {
    std::lock_guard stateLock(sharedState_->mutex);
    sharedState_->allCandidates = candidates_;
    if (router_->control) sharedState_->control = router_->control;
  }
  // A plain pointer, which is valid only because the destructor removes it under the same mutex.
  router_->proxies.push_back(this);
}

// The order matters: first the router can no longer reach this proxy, then the slots are cut off
// and awaited, and only then does the encoder go. The router's lock ends before the wait, so a
// slow slot does not hold up other proxies.
EncoderRouterProxy::~EncoderRouterProxy() {
  {
    std::lock_guard lock(router_->mutex);
    auto& proxies = router_->proxies;
    proxies.erase(std::remove(proxies.begin(), proxies.end(), this), proxies.end());
  }
  router_->proxyEvents("unregister");
  // Waits for the encoder's slots running on its own thread (a remote encoder's results).
  connections_.DisconnectAll(true);
  router_->proxyEvents("disconnect");
  current_.reset();  // without Release
}

// Does not raise the flag: the control is read when an encoder is created, so a running encoder
// keeps the one it was given. SetRunner works the same way.
void EncoderRouterProxy::SetControl(std::shared_ptr<RtcControl> control) {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->control = std::move(control);
}

// Only the newest value is kept. Two calls between frames reach the encoder as one, with the
// second value; the other setters that raise the flag behave alike.
void EncoderRouterProxy::SetRates(const ZRTC_RateControlParameters& rates) {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->rates = rates;
  sharedState_->changed = true;
}

void EncoderRouterProxy::OnPacketLossRateUpdate(float lossRate) {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->packetLoss = lossRate;
  sharedState_->changed = true;
}

void EncoderRouterProxy::OnRttUpdate(int64_t rttMs) {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->rtt = rttMs;
  sharedState_->changed = true;
}

void EncoderRouterProxy::OnLossNotification(const ZRTC_PacketLossNotification& notification) {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->lossNotification = notification;
  sharedState_->changed = true;
}

void EncoderRouterProxy::SetRunner(ThreadRunner* runner) {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->runner = runner;
}

void EncoderRouterProxy::SetMaxFPS(double fps) {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->maxFps = fps;
  sharedState_->changed = true;
}

// Moves what the setters and the error slot have left into fields that only the encoding side
// uses. Runs at the start of InitEncode and Encode, before an encoder is chosen.
void EncoderRouterProxy::TakePendingChanges() {
  // A plain read first: most frames find nothing new, and the exchange is a locked write.
  if (!sharedState_->changed.load(std::memory_order_acquire)) return;
  // The flag is cleared before the values are taken. A setter that comes in between raises it
  // again, at worst causing one pass that finds nothing; clearing it afterwards could lose that
  // change.
  if (!sharedState_->changed.exchange(false)) return;
  std::optional<std::vector<std::string>> candidates;
  std::optional<double> maxFps;
  std::optional<ZRTC_RateControlParameters> rates;
  std::optional<float> loss;
  std::optional<int64_t> rtt;
  std::optional<ZRTC_PacketLossNotification> lossNotification;
  std::optional<SharedState::EncoderError> error;
  {
    std::lock_guard lock(sharedState_->mutex);
    SharedState& s = *sharedState_;
    candidates = std::exchange(s.pendingCandidates, std::nullopt);
    maxFps = std::exchange(s.maxFps, std::nullopt);
    rates = std::exchange(s.rates, std::nullopt);
    loss = std::exchange(s.packetLoss, std::nullopt);
    rtt = std::exchange(s.rtt, std::nullopt);
    lossNotification = std::exchange(s.lossNotification, std::nullopt);
    // An error of an earlier encoder stays where it is.
    if (s.encoderError && s.encoderError->generation == generation_) {
      error = std::exchange(s.encoderError, std::nullopt);
    }
  }
  if (candidates) {
    candidates_ = std::move(*candidates);
    // A switch is wanted when the list's head is not the running encoder. An empty list asks for
    // none, so the current encoder stays.
    switchWanted_ = !candidates_.empty() && (!current_ || currentId_ != candidates_.front());
  }
  // Each value is stored twice: pending is delivered once to the current encoder, latest is kept
  // to be replayed to any successor.
  if (maxFps) latestMaxFps_ = pendingMaxFps_ = maxFps;
  if (rates) latestRates_ = pendingRates_ = rates;
  if (loss) latestLoss_ = pendingLoss_ = loss;
  if (rtt) latestRtt_ = pendingRtt_ = rtt;
  if (lossNotification) latestLossNotification_ = pendingLossNotification_ = lossNotification;
  // Only noted here; EnsureEncoder does the replacing.
  if (error) {
    lastError_ = error->code;
    reinitAfterError_ = true;
  }
}

// Returns the first id in list order that has not failed. With candidates A, B, C, A failed and B
// current, it gives C when the current one is skipped and B otherwise.
std::optional<std::string> EncoderRouterProxy::NextCandidate(bool skipCurrent) const {
  for (const std::string& id : candidates_) {
    if (Contains(failedIds_, id)) continue;
    if (skipCurrent && id == currentId_) continue;
    return id;
  }
  return std::nullopt;
}

// Control and runner are copied first so that the state lock is free during creation, which may
// take long; setters on other threads are not held up. Both are handed over before the encoder is
// initialised.
std::unique_ptr<RtcVideoEncoderInterface> EncoderRouterProxy::CreateEncoder(const std::string& id) {
  std::optional<std::shared_ptr<RtcControl>> control;
  std::optional<ThreadRunner*> runner;
  {
    std::lock_guard lock(sharedState_->mutex);
    control = sharedState_->control;
    runner = sharedState_->runner;
  }
  std::unique_ptr<RtcVideoEncoderInterface> encoder = router_->Create(id);
  if (!encoder) return nullptr;
  if (control) encoder->SetControl(*control);
  if (runner) encoder->SetRunner(*runner);
  return encoder;
}

// Makes the current choice visible to other threads: the error slot compares the generation and
// GetEncoderInfo reads the id. It must follow every change of the two fields, including the change
// to no encoder.
void EncoderRouterProxy::PublishCurrentEncoder() {
  std::lock_guard lock(sharedState_->mutex);
  sharedState_->publishedGeneration = generation_;
  sharedState_->publishedId = currentId_;
}

// Needs generation_ to be set already, since the error slot captures its value to recognise later
// whether its encoder is still the current one.
void EncoderRouterProxy::ConnectCurrentEncoder() {
  // The previous encoder is released and destroyed on this thread right after; its slots only
  // re-emit, so they need not be waited for.
  connections_.DisconnectAll(false);
  connections_.Add(current_->OnEncodedFrame.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const RtcEncodedFrame& frame) { OnEncodedFrame(frame); })));
  connections_.Add(current_->OnFrameDropped.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](ZRTC_DropReason reason) { OnFrameDropped(reason); })));
  std::weak_ptr<SharedState> weakState = sharedState_;
  // The slot only records the error. Replacing the encoder here would destroy it while it is still
  // emitting, so that waits for the next call on the encoding side.
  connections_.Add(current_->OnEncoderError.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this, weakState, generation = generation_](ZRTC_Video_ErrorCode code) {
        const std::shared_ptr<SharedState> state = weakState.lock();
        if (!state) return;
        {
          // The lock ends before the drop is reported, because a listener may call back into a
          // setter that takes the same mutex.
          std::lock_guard lock(state->mutex);
          // An encoder that has been replaced meanwhile no longer counts.
          if (generation != state->publishedGeneration) return;
          state->encoderError = SharedState::EncoderError{generation, code};
          state->changed = true;
        }
        OnFrameDropped(ZRTC_DROP_ENCODER);
      })));
}

// Brings a replacement to the state its predecessor had: frame rate limit first, then the last
// accepted init info, then rates and network figures. Without init info it stays uninitialised and
// InitEncode has to follow. On false the caller discards the encoder.
bool EncoderRouterProxy::InitNewEncoder() {
  if (latestMaxFps_) {
    current_->SetMaxFPS(*latestMaxFps_);
    pendingMaxFps_.reset();
  }
  if (initInfo_) {
    const ZRTC_Video_ErrorCode result = current_->InitEncode(*initInfo_);
    if (result != 0) {
      log_->Log(Logger::Error, "Could not reinitialize encoder {}: {}", currentId_, result);
      return false;
    }
  }
  ApplyStoredParameters();
  return true;
}

// Sends the latest values, even those already delivered to an earlier encoder, because the new one
// has seen none of them. Clearing the pending copies keeps Encode from sending them again.
void EncoderRouterProxy::ApplyStoredParameters() {
  if (latestRates_) {
    current_->SetRates(*latestRates_);
    pendingRates_.reset();
  }
  if (latestLoss_) {
    current_->OnPacketLossRateUpdate(*latestLoss_);
    pendingLoss_.reset();
  }
  if (latestRtt_) {
    current_->OnRttUpdate(*latestRtt_);
    pendingRtt_.reset();
  }
  if (latestLossNotification_) {
    current_->OnLossNotification(*latestLossNotification_);
    pendingLossNotification_.reset();
  }
}

// Also bars the encoder's id from being chosen again until InitEncode or Release clears the list
// of failures. Works without a current encoder too, and then only resets the fields.
void EncoderRouterProxy::DropCurrentEncoder() {
  if (!currentId_.empty() && !Contains(failedIds_, currentId_)) failedIds_.push_back(currentId_);
  if (current_) {
    // Released while still connected, so anything it emits in doing so is passed on.
    current_->Release();
    connections_.DisconnectAll(false);
    current_.reset();
  }
  currentId_.clear();
  generation_ = 0;
  // Queued again so that the next encoder learns the limit whichever way it comes into use.
  pendingMaxFps_ = latestMaxFps_;
  PublishCurrentEncoder();
}

// Tries candidates until one works or none is left. It ends because each failed pass adds its id
// to the failures, which NextCandidate skips. With initNow false the caller must call InitEncode
// itself. If no candidate can even be created, the current encoder is left as it was.
bool EncoderRouterProxy::TryNextEncoder(Mode mode, bool initNow) {
  for (;;) {
    const std::optional<std::string> id = NextCandidate(mode != kFirst);
    if (!id) return false;
    std::unique_ptr<RtcVideoEncoderInterface> encoder = CreateEncoder(*id);
    if (!encoder) {
      failedIds_.push_back(*id);
      continue;
    }
    // The old encoder is held aside until the new one has been initialised, but its signals are
    // already disconnected by then.
    std::unique_ptr<RtcVideoEncoderInterface> old = std::move(current_);
    current_ = std::move(encoder);
    currentId_ = *id;
    generation_ = nextGeneration_++;
    ConnectCurrentEncoder();
    PublishCurrentEncoder();
    if (!initNow || InitNewEncoder()) {
      if (old) old->Release();
      // The new encoder shares no reference pictures with the old one, so the stream can only
      // continue from a key frame.
      if (mode != kFirst) forceKeyFrame_ = true;
      lastError_ = 0;
      switchWanted_ = false;
      reinitAfterError_ = false;
      return true;  // the old encoder goes here
    }
    // The new encoder failed its initialisation: it goes, and so does the old one.
    failedIds_.push_back(currentId_);
    connections_.DisconnectAll(false);
    current_.reset();
    // With the id cleared, the next pass may choose the replaced encoder's id again. Given
    // candidates B, A with A running, a failed initialisation of B leads to a new instance of A.
    currentId_.clear();
    generation_ = 0;
    pendingMaxFps_ = latestMaxFps_;
    PublishCurrentEncoder();
  }
}

// Returns at once while the current encoder is fit and no switch is wanted. True means that there
// is an encoder to use, not necessarily a new one.
bool EncoderRouterProxy::EnsureEncoder(bool initNow) {
  if (current_ && !switchWanted_ && !reinitAfterError_) return true;
  // An error outranks a preference, since the current encoder may stay after a failed switch but
  // not after an error.
  const Mode mode = !current_ ? kFirst : reinitAfterError_ ? kReplacement : kPreferenceSwitch;
  const bool done = TryNextEncoder(mode, initNow);
  if (done) return true;
  if (mode == kPreferenceSwitch && current_) {
    // No other encoder works: the current one stays.
    switchWanted_ = false;
    return true;
  }
  if (reinitAfterError_) {
    DropCurrentEncoder();
    reinitAfterError_ = false;
  }
  return false;
}

// Starts afresh, so encoders that failed earlier get another chance. Candidates are initialised
// one after another until one accepts; each refusal bars its id, so the loop ends. If all refuse,
// the last one's code is returned.
ZRTC_Video_ErrorCode EncoderRouterProxy::InitEncode(const ZRTC_VideoEncoderInitInfo& info) {
  failedIds_.clear();
  lastError_ = 0;
  reinitAfterError_ = false;
  {
    std::lock_guard lock(sharedState_->mutex);
    // Must come before TakePendingChanges, which would otherwise turn an error from before this
    // call into a replacement.
    if (sharedState_->encoderError && sharedState_->encoderError->generation == generation_) {
      sharedState_->encoderError.reset();
    }
  }
  TakePendingChanges();
  for (;;) {
    if (!EnsureEncoder(false)) return ZRTC_UNINITIALIZED;
    if (latestMaxFps_) {
      current_->SetMaxFPS(*latestMaxFps_);
      pendingMaxFps_.reset();
    }
    const ZRTC_Video_ErrorCode result = current_->InitEncode(info);
    if (result == 0) {
      // Stored only once accepted, so later replacements are initialised with settings that have
      // worked.
      initInfo_ = info;
      ApplyStoredParameters();
      return 0;
    }
    DropCurrentEncoder();
    if (!TryNextEncoder(kFirst, false)) {
      lastError_ = result;
      return result;
    }
  }
}

// Collects changes, makes sure of an encoder, delivers pending values and encodes. When every
// candidate has failed, it keeps returning the last error until InitEncode or Release lifts the
// bars or new candidates arrive.
ZRTC_Video_ErrorCode EncoderRouterProxy::Encode(const RtcEncodeInfo& info) {
  TakePendingChanges();
  EnsureEncoder(true);
  if (!current_) return lastError_ != 0 ? lastError_ : ZRTC_UNINITIALIZED;
  if (lastError_ != 0) return lastError_;

  // Taken out as they are delivered, so each value reaches the encoder once. A replacement that
  // was just set up has had them already.
  if (pendingMaxFps_) current_->SetMaxFPS(*std::exchange(pendingMaxFps_, std::nullopt));
  if (pendingRates_) current_->SetRates(*std::exchange(pendingRates_, std::nullopt));
  if (pendingLoss_) current_->OnPacketLossRateUpdate(*std::exchange(pendingLoss_, std::nullopt));
  if (pendingRtt_) current_->OnRttUpdate(*std::exchange(pendingRtt_, std::nullopt));
  if (pendingLossNotification_) {
    current_->OnLossNotification(*std::exchange(pendingLossNotification_, std::nullopt));
  }

  const ZRTC_Video_ErrorCode result = [&] {
    if (!forceKeyFrame_) return current_->Encode(info);
    RtcEncodeInfo keyFrame = info;  // the frame's storage is shared
    keyFrame.keyFrameRequested = true;
    // Cleared whatever the outcome: if this encoder fails, its replacement sets it again.
    forceKeyFrame_ = false;
    return current_->Encode(keyFrame);
  }();
  // No output is a normal result, such as a dropped frame, and does not count against the encoder.
  if (result == 0 || result == ZRTC_NO_OUTPUT) return result;
  DropCurrentEncoder();
  // The failed frame is not encoded again. It is reported as a drop, and the replacement starts
  // with a key frame on the next call.
  if (TryNextEncoder(kReplacement, true)) {
    OnFrameDropped(ZRTC_DROP_ENCODER);
    return ZRTC_NO_OUTPUT;
  }
  lastError_ = result;
  return result;
}

// Reads only the published id and the descriptions, never current_, so it does not depend on the
// encoding side. Before an encoder exists it reports the first candidate; an unknown id gives a
// default result.
RtcVideoEncoderInterface::RtcVideoEncoderInfo EncoderRouterProxy::GetEncoderInfo() {
  std::string id;
  {
    std::lock_guard lock(sharedState_->mutex);
    id = sharedState_->publishedId;
    if (id.empty() && !sharedState_->allCandidates.empty()) {
      id = sharedState_->allCandidates.front();
    }
  }
  const auto it = router_->descriptionsById.find(id);
  if (it == router_->descriptionsById.end()) return {};
  return {it->second.id, it->second.kind == 2};
}

// The encoder object stays and can be initialised again. Rates, loss and round-trip values are
// forgotten, while the frame rate limit survives and is queued again. Without init info, an
// encoder created before the next InitEncode is left uninitialised.
void EncoderRouterProxy::Release() {
  if (current_) current_->Release();
  failedIds_.clear();
  lastError_ = 0;
  pendingMaxFps_ = latestMaxFps_;
  reinitAfterError_ = false;
  forceKeyFrame_ = false;
  initInfo_.reset();
  latestRates_.reset();
  pendingRates_.reset();
  latestLoss_.reset();
  pendingLoss_.reset();
  latestRtt_.reset();
  pendingRtt_.reset();
  latestLossNotification_.reset();
  pendingLossNotification_.reset();
}

}  // namespace zarn
