#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/config/StaticTables.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

class EncoderRouterProxy;

// Knows every encoder of the factory and the session's preference order, and hands out one
// EncoderRouterProxy per video stream. Its state is shared with the proxies it made: a proxy
// may outlive the router (the library can still hold an encoder when the factory that owns the
// router is replaced); such a proxy keeps its encoder but creates no new one.
//
// Lock order: the router's mutex before a proxy's shared-state mutex.
class EncoderRouter {
 public:
  using CreateEncoderFunction =
      std::function<std::unique_ptr<RtcVideoEncoderInterface>(const std::string& id)>;

  // What the router and its proxies share.
  struct Shared {
    signals::signal<void(const char*)> proxyEvents;
    LogComponentPtr log;
    // Held shared while an encoder is created and exclusively while the router goes, so that
    // the creation function (which reaches into the factory) never runs once the router is gone.
    std::shared_mutex createMutex;
    CreateEncoderFunction createEncoder;  // emptied when the router goes

    std::mutex mutex;  // guards preferredIds, proxies and control
    std::vector<std::string> preferredIds;
    std::vector<EncoderRouterProxy*> proxies;  // every living proxy, not owned
    std::shared_ptr<RtcControl> control;

    // Fixed at construction: read without the mutex.
    const std::vector<RtcVideoEncoderDescription> descriptions;
    const std::unordered_map<std::string, RtcVideoEncoderDescription> descriptionsById;

    Shared(LogComponentPtr log, std::vector<RtcVideoEncoderDescription> descriptions,
           CreateEncoderFunction createEncoder);
    // The encoder ids of `codec`, best first: the preferred ones in preference order, then the
    // others in description order; each once, unknown ids and other codecs' ids left out. With
    // `mutex` held.
    std::vector<std::string> CandidatesLocked(VideoCodec codec) const;
    // A new encoder through the creation function; none once the router is gone.
    std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id);
  };

  // `descriptions` in collection order; a later description with the same id replaces an
  // earlier one in the lookup by id.
  EncoderRouter(const LogComponentPtr& parent, std::vector<RtcVideoEncoderDescription> descriptions,
                CreateEncoderFunction createEncoder);
  // Waits for creations in progress; the proxies stay usable.
  ~EncoderRouter();
  EncoderRouter(const EncoderRouter&) = delete;
  EncoderRouter& operator=(const EncoderRouter&) = delete;

 private:
  std::shared_ptr<Shared> shared_;

 public:
  // Emitted with "unregister" and "disconnect" while a proxy is destroyed (diagnostics).
  signals::signal<void(const char*)>& proxyEvents;

  std::unique_ptr<EncoderRouterProxy> CreateProxy(VideoCodec codec);
  // A new preference order; each proxy switches at its next Encode or InitEncode.
  void SetPreferredEncoders(std::vector<std::string> ids);
  // The control for every proxy, and for those made later.
  void SetControl(std::shared_ptr<RtcControl> control);
  std::vector<std::string> CandidatesForCodec(VideoCodec codec);
};

// One video stream's encoder as the library sees it: owns at most one concrete encoder of the
// stream's codec, creates it through the router when a frame or initialisation needs it,
// forwards the calls, re-emits its signals and switches to the next candidate when the current
// one fails, reports an error or is no longer preferred.
//
// Encode, InitEncode, Release and the destructor come from one thread at a time (the library's
// encoding thread), and only they touch the concrete encoder. The settings (SetControl,
// SetRates, OnPacketLossRateUpdate, OnRttUpdate, OnLossNotification, SetRunner, SetMaxFPS) may
// come from any thread: they are stored in the shared state and reach the encoder at the next
// Encode or InitEncode. GetEncoderInfo may be called from any thread.
class EncoderRouterProxy : public RtcVideoEncoderInterface {
 public:
  struct SharedState {
    struct EncoderError {
      int64_t generation;
      ZRTC_Video_ErrorCode code;
    };

    std::mutex mutex;  // guards every member
    std::vector<std::string> allCandidates;
    std::optional<std::vector<std::string>> pendingCandidates;
    std::optional<double> maxFps;
    std::optional<ZRTC_RateControlParameters> rates;
    std::optional<float> packetLoss;
    std::optional<int64_t> rtt;
    std::optional<ZRTC_PacketLossNotification> lossNotification;
    std::optional<EncoderError> encoderError;
    int64_t publishedGeneration = 0;
    std::string publishedId;
    std::optional<std::shared_ptr<RtcControl>> control;
    std::optional<ThreadRunner*> runner;
    // Set, with the mutex held, after a member the frame path takes (candidates, rates, loss,
    // round trip, loss notification, frame-rate limit, encoder error) is written: a frame with
    // nothing new to take does not lock.
    std::atomic<bool> changed{false};
  };

  // Registers with the router; takes its candidates and control as they are now.
  EncoderRouterProxy(const LogComponentPtr& parent, std::shared_ptr<EncoderRouter::Shared> router,
                     VideoCodec codec);
  ~EncoderRouterProxy() override;
  EncoderRouterProxy(const EncoderRouterProxy&) = delete;
  EncoderRouterProxy& operator=(const EncoderRouterProxy&) = delete;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override;
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) override;
  RtcVideoEncoderInfo GetEncoderInfo() override;
  void Release() override;
  void SetRates(const ZRTC_RateControlParameters& rates) override;
  void OnPacketLossRateUpdate(float lossRate) override;
  void OnRttUpdate(int64_t rttMs) override;
  void OnLossNotification(const ZRTC_PacketLossNotification& notification) override;
  void SetRunner(ThreadRunner* runner) override;
  void SetMaxFPS(double fps) override;

  VideoCodec Codec() const { return codec_; }

 private:
  friend class EncoderRouter;

  // Switching modes of TryNextEncoder.
  enum Mode { kFirst = 0, kPreferenceSwitch = 1, kReplacement = 2 };

  void TakePendingChanges();
  std::optional<std::string> NextCandidate(bool skipCurrent) const;
  std::unique_ptr<RtcVideoEncoderInterface> CreateEncoder(const std::string& id);
  void PublishCurrentEncoder();
  void ConnectCurrentEncoder();
  bool InitNewEncoder();
  void ApplyStoredParameters();
  void DropCurrentEncoder();
  bool TryNextEncoder(Mode mode, bool initNow);
  bool EnsureEncoder(bool initNow);

  LogComponentPtr log_;
  const std::shared_ptr<EncoderRouter::Shared> router_;
  const VideoCodec codec_;
  const std::shared_ptr<SharedState> sharedState_;
  std::vector<std::string> candidates_;
  std::vector<std::string> failedIds_;
  std::unique_ptr<RtcVideoEncoderInterface> current_;
  std::string currentId_;
  int64_t generation_ = 0;
  int64_t nextGeneration_ = 1;
  SignalConnections connections_{nullptr, "enc_router_proxy"};
  bool switchWanted_ = false;
  bool reinitAfterError_ = false;
  bool forceKeyFrame_ = false;
  ZRTC_Video_ErrorCode lastError_ = 0;
  std::optional<ZRTC_VideoEncoderInitInfo> initInfo_;

  // The last value of each setting, replayed into every new encoder.
  std::optional<ZRTC_RateControlParameters> latestRates_;
  std::optional<float> latestLoss_;
  std::optional<int64_t> latestRtt_;
  std::optional<ZRTC_PacketLossNotification> latestLossNotification_;
  std::optional<double> latestMaxFps_;
  // Values not yet given to the current encoder.
  std::optional<double> pendingMaxFps_;
  std::optional<ZRTC_RateControlParameters> pendingRates_;
  std::optional<float> pendingLoss_;
  std::optional<int64_t> pendingRtt_;
  std::optional<ZRTC_PacketLossNotification> pendingLossNotification_;
};

}  // namespace zarn
