#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/ipc/ByteStreamIOInterface.h"
#include "zarn/ipc/CompressZSTD.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"
#include "zarn/protocol/rtc/screencapture/diagnostics/VideoDiagnosticsConsumer.h"
#include "zarn/protocol/rtc/session/BulkTransferConsumeSession.h"
#include "zarn/protocol/rtc/session/MaxSessionTimeout.h"
#include "zarn/protocol/rtc/session/RtcCompress.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/RtcDesktopInterface.h"
#include "zarn/protocol/rtc/session/RtcPing.h"
#include "zarn/protocol/rtc/session/RtcStreamToByteStreamIO.h"
#include "zarn/protocol/rtc/session/SasInputInjector.h"
#include "zarn/protocol/rtc/session/SessionIdleTimeout.h"
#include "zarn/protocol/rtc/session/StatsBatchedSender.h"

namespace zarn {

class RemoteEncoderFactory_Client;
class RtcVideoEncoderInterface;
class StatsPeerConnectionJSON;
class VideoEncoderFactoryInterface;

// One viewer's session in the RTC session proxy: reads the viewer's control stream (the "rtc"
// data channel, through the compression filter), hands every message to the session's hub
// "rtc", lets only authentication, ping, peer information and compression start through until
// the viewer has authenticated, tells the viewer the host's capabilities once the stream is
// ready, carries peer signalling over the control channel once the connection is up, and owns
// the session's extensions (ping, timeouts, statistics, compression, the secure attention
// sequence). It puts the desktop media stream on the connection when the viewer asks for it,
// chooses encoders and bitrates within the configured policy, and turns the connection's
// statistics into parsed documents (on a pool thread) for the hub and the viewer.
//
// A control message whose length prefix announces more than kMaxMessageBytes (the compressor's
// limit; no peer sends more), or whose prefix is malformed, ends the session: otherwise a viewer
// could make the host buffer up to 4 GiB waiting for its body.
//
// The owner configures the session (the public settings below, the timeouts, the bitrates),
// calls Init with the peer connection, then wires the "rtc" channel: streamAdapter carries the
// channel, the compression filter is its consumer and writes through it. Everything runs on the
// peer connection's runner; not locked.
class RtcSession : public ByteStreamIOInterface {
 public:
  static constexpr uint64_t kMaxMessageBytes = CompressZSTD::kMaxInput;  // 32 MiB
  static constexpr TimeVal kControlReadyDelay{0, 250000};

  // Settings the owner fills before Init.
  struct Settings {
    // 1 Windows account, 2 interactive approval, 3 anonymous; empty: no authentication.
    std::vector<int32_t> authMethods;
    uint32_t encoderThreads = 0;
    std::string initialVideoCodecId;
    bool allowPeerToChangeVideoCodec = false;
    bool allowAudioStreaming = false;
    uint8_t maxVirtualDisplays = 0;
    int32_t persistentVirtualMonitorsPolicy = 0;
    bool privacyModeAvailable = false;
    connect::ConnectDeviceConfig_USBConfig usbConfig;
    // What bulk transfer may write to disk for this session, all its batches together.
    uint64_t bulkTransferMaxBytes = BulkTransferBudget::kDefaultMaxBytes;
    // Whether the viewer may fetch video diagnostics: its published frames and this process's
    // traced frames become files. Off, neither the bulk transfer service nor the consumer exists.
    bool allowVideoFrameDiagnostics = false;
  };

  RtcSession(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner);
  ~RtcSession() override;
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;

  // The filter's writing side: attached to the hub as its control stream.
  void SetOutput(ByteOutputStream* output) override;
  // Reads every complete message; stops at an incomplete one, or when a decompressor appeared
  // (the filter hands the rest on through it). False once the session has been ended.
  bool Consume(ByteInputStream* input) override;

  bool Init(std::shared_ptr<RtcPeerInterface> peer);

  // Creates the idle timeout on first use; zero turns it off.
  void SetIdleTimeout(const TimeVal& limit);
  // Creates the maximum-duration timeout on first use and (re)arms it from now.
  void SetMaxSessionTimeout(const TimeVal& duration);
  // Stores the bounds after four corrections, each logged: start raised to min, max raised to
  // min, start lowered to max, a non-zero max allowed lowered to max. Handed to the connection
  // once it is set.
  void SetBitrates(uint32_t start, uint32_t min, uint32_t max, uint32_t maxAllowed);

  // ---- Encoders and bitrates ----

  // The viewer's request to lower (or restore, with 0) the connection's maximum bitrate.
  void OnConnectionControl(const rtcproto::ConnectionControl& control);
  // Puts `encoderId` first in the factory's preference and switches the track's codec when it
  // differs; false, with an ERROR line, when there is no factory, the id is unknown or the
  // connection refuses the codec.
  bool SetVideoEncoder(const std::string& trackId, const std::string& encoderId);
  void OnVideoStreamEncoderControl(const rtcproto::VideoStreamEncoderControl& control);
  void OnAudioStreamEncoderControl(const rtcproto::AudioStreamEncoderControl& control);
  void OnEncoderSelected(const std::string& trackId, VideoCodec codec);
  // Always answers AV1.
  void OnEncoderBroken(const std::string& trackId, std::optional<VideoCodec>& fallback);
  // The factory's create-encoder request: an encoder of the desktop proxy when the desktop has
  // a remote factory and that factory makes one; otherwise the factory's own collections.
  void CreateRemoteVideoEncoder(const std::string& encoderId,
                                std::unique_ptr<RtcVideoEncoderInterface>& encoder, bool& handled);
  // The older stack's codecs: always VP8, whatever type it asks for.
  void CreateVP8Encoder(webrtc::VideoCodecType type, webrtc::VideoEncoder** encoder);
  void CreateVP8Decoder(webrtc::VideoCodecType type, webrtc::VideoDecoder** decoder);

  // ---- The desktop stream and media control ----

  void OnAddDesktopMediaStream(const rtcproto::AddDesktopMediaStream& request);
  // The viewer's suspend or resume; refused for a stream a local component suspended.
  void OnPeerMediaControl(const rtcproto::MediaControlMesg& control);
  void OnLocalMediaControl(const rtcproto::MediaControlMesg& control);

  // ---- Statistics ----

  void OnLocalWebrtc2Stats(const zrtc::PeerConnectionStats& stats);
  void OnPeerWebrtc2StatsMesg(const rtcproto::StatsMesg& stats);
  void OnRequestStats();
  // Where statistics are parsed: the process-wide pool of priority 0 unless a test sets another.
  void SetStatsRunner(ThreadRunner* runner) { statsRunner_ = runner; }

  // The authentication result; a second one is refused with an ERROR line, but the pending
  // stream request is replayed either way.
  void SetAuthInfo(const RtcControl::AuthInfo& info);
  void SendPeerInfo();

  const std::shared_ptr<RtcControl>& GetControl() const { return control_; }
  const std::optional<RtcControl::AuthInfo>& GetAuthInfo() const { return authInfo_; }
  const rtcproto::PeerInfoMesg& GetViewerPeerInfo() const { return viewerPeerInfo_; }
  uint32_t GetStartBitrate() const { return startBitrate_; }
  uint32_t GetMinBitrate() const { return minBitrate_; }
  uint32_t GetMaxBitrate() const { return maxBitrate_; }
  uint32_t GetMaxAllowedBitrate() const { return maxAllowedBitrate_; }
  const std::map<std::string, std::string>& GetTrackEncoders() const { return trackEncoders_; }
  const std::set<std::string>& GetLocallySuspendedStreams() const {
    return locallySuspendedStreams_;
  }
  const std::shared_ptr<RtcDesktopInterface>& GetDesktop() const { return desktop_; }
  RtcInputInjector* GetInputInjector() const { return inputInjector_.get(); }
  RtcControlExtension* GetClipboard() const { return clipboard_.get(); }
  RtcCompress& GetCompress() { return compress_; }
  FilteringIOStream& GetFilter() { return compress_.GetStream(); }
  RtcStreamToByteStreamIO& GetStreamAdapter() { return streamAdapter_; }
  BulkTransferSessionManager* GetBulkTransferManager() { return bulkTransferManager_.get(); }
  BulkTransferConsumerService* GetBulkTransferService() { return bulkTransferService_.get(); }
  VideoDiagnosticsConsumer* GetVideoDiagnostics() { return videoDiagnostics_.get(); }

  Settings settings;
  // Raised on the session's runner when the session needs its desktop (the viewer asked for the
  // desktop stream); the owner's slot fills the argument before the emission returns.
  signals::signal<void(std::shared_ptr<RtcDesktopInterface>&)> desktopRequested;
  // The Windows session of the connected desktop proxy; set by the desktop proxy server.
  std::optional<uint32_t> captureSessionId;

 private:
  void ParseRemoteStats(std::string text);
  bool Authenticating() const { return !settings.authMethods.empty() && !authInfo_; }
  // Hands the message just read (readRecord_) to the hub, reduced while authenticating.
  void HandleViewerMessage();
  void EndForBadFrame(const std::string& reason);
  void OnControlReadySignal();
  void OnControlReady();
  void OnOutgoingPeerSignal(const std::string& text, bool& handled);
  void OnIncomingPeerSignal(const std::string& text);
  void OnPeerClosed();
  // The connection's encoder factory when it is the system's own; none otherwise.
  VideoEncoderFactoryInterface* GetEncoderFactory() const;
  void ApplyLocalStats(const std::shared_ptr<StatsPeerConnectionJSON>& stats);
  void ApplyRemoteStats(const std::shared_ptr<StatsPeerConnectionJSON>& stats);

  std::shared_ptr<Logger::LogComponent> log_;  // "rtc_sess"
  std::shared_ptr<RtcControl> control_;
  RtcPing ping_;
  std::optional<RtcControl::AuthInfo> authInfo_;
  rtcproto::PeerInfoMesg viewerPeerInfo_;
  StatsBatchedSender statsSender_;
  uint32_t maxAllowedBitrate_ = 0;
  uint32_t startBitrate_ = 500000;
  uint32_t minBitrate_ = 300000;
  uint32_t maxBitrate_ = 20000000;
  SasInputInjector sasInjector_;
  std::shared_ptr<RtcDesktopInterface> desktop_;
  std::shared_ptr<RtcPeerInterface> peer_;
  RtcStreamToByteStreamIO streamAdapter_;
  std::unique_ptr<RtcInputInjector> inputInjector_;
  std::unique_ptr<RtcControlExtension> clipboard_;
  std::unique_ptr<BulkTransferSessionManager> bulkTransferManager_;
  // Both only with settings.allowVideoFrameDiagnostics; the consumer goes before the manager.
  std::shared_ptr<BulkTransferConsumerService> bulkTransferService_;
  std::unique_ptr<VideoDiagnosticsConsumer> videoDiagnostics_;
  std::unique_ptr<SessionIdleTimeout> idleTimeout_;
  std::unique_ptr<MaxSessionTimeout> maxSessionTimeout_;
  std::set<std::string> locallySuspendedStreams_;
  // Read on the library's encoder thread when the factory asks for an encoder.
  std::mutex remoteEncoderMutex_;
  std::shared_ptr<RemoteEncoderFactory_Client> remoteEncoderFactory_;  // remoteEncoderMutex_
  std::map<std::string, std::string> trackEncoders_;
  rtcproto::ControlPeerAndEvent pendingStreamRequest_;
  std::string localCandidatePair_;
  std::string remoteCandidatePair_;
  // The viewer's statistics: whether a parse is on the pool, and the newest document waiting.
  bool remoteParseInFlight_ = false;
  std::optional<std::string> nextRemoteStats_;
  std::string lastSelectedPairId_;
  ThreadRunner* statsRunner_;
  rtcproto::ControlPeerAndEvent readRecord_;
  RtcCompress compress_;
  bool ended_ = false;
  TrackedRunner runner_;
  SignalConnections connections_;
};

}  // namespace zarn
