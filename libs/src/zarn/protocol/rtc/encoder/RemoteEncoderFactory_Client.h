#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/protocol/messages/remote_encoder.pb.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

// The link between one forwarding encoder and the factory: the encoder raises the call signals,
// the factory answers through the result signals. Shared by both, so either may go first.
struct RemoteVideoEncoderClientSharedState {
  std::string encoderId;
  // The last initialisation record, its start bitrate brought up to the last rates; all zero
  // until the first InitEncode. Factory's runner only.
  ZRTC_VideoEncoderInitInfo initInfo{};

  // Calls, from the encoder.
  signals::signal<void()> destroySignal;
  signals::signal<void(const RtcVideoEncoderInterface::RtcEncodeInfo&)> encodeSignal;
  signals::signal<void(const ZRTC_VideoEncoderInitInfo&)> initSignal;
  signals::signal<void()> releaseSignal;
  signals::signal<void(const ZRTC_RateControlParameters&)> ratesSignal;
  signals::signal<void(float)> packetLossSignal;
  signals::signal<void(int64_t)> rttSignal;
  signals::signal<void(const ZRTC_PacketLossNotification&)> lossNotificationSignal;
  // Results, from the factory.
  signals::signal<void(const RtcVideoEncoderInterface::RtcEncodedFrame&)> encodedFrameSignal;
  signals::signal<void(ZRTC_DropReason)> droppedSignal;
  signals::signal<void(ZRTC_Video_ErrorCode)> errorSignal;
};

// An encoder of the RTC session proxy that encodes nothing itself: every call becomes a message
// for the desktop proxy, and the desktop proxy's results come back as its own signals, on the
// factory's runner. Encode never blocks: it hands the frame on and answers "no output now".
class RemoteVideoEncoderClientImpl : public RtcVideoEncoderInterface {
 public:
  explicit RemoteVideoEncoderClientImpl(const std::string& encoderId);
  ~RemoteVideoEncoderClientImpl() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  // The last error the desktop proxy reported, until InitEncode or Release; 4 (and nothing sent)
  // for a frame that is not a remote bitmap; else 3, the result following as a signal.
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

  const std::shared_ptr<RemoteVideoEncoderClientSharedState>& State() const { return state_; }

 private:
  std::shared_ptr<RemoteVideoEncoderClientSharedState> state_;
  SignalConnections connections_;
  RtcVideoEncoderInfo encoderInfo_;
  std::atomic<int32_t> lastError_{0};
};

// Hands the RTC session proxy's encoders out as forwarding encoders whose real counterparts run
// in the desktop proxy. The encoders' calls are carried to the factory's runner and sent from
// there (SendClientMesg); the desktop proxy's results are handed in on that runner
// (HandleServerMessage). Encoder numbers count from 0 and are never reused. Encoders may outlive
// the factory: their calls are then dropped.
class RemoteEncoderFactory_Client : public RtcVideoEncoderFactory {
 public:
  RemoteEncoderFactory_Client(const LogComponentPtr& logger, ThreadRunner* runner);
  ~RemoteEncoderFactory_Client() override;
  RemoteEncoderFactory_Client(const RemoteEncoderFactory_Client&) = delete;
  RemoteEncoderFactory_Client& operator=(const RemoteEncoderFactory_Client&) = delete;

  // Any thread; never fails.
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& encoderId) override;
  // On the runner: every sub-message present, in field order.
  void HandleServerMessage(const rtcproto::RemoteEncoderServerMesg& message);
  // On the runner, once a desktop proxy has connected: every live encoder in ascending number,
  // each as its creation and its last initialisation.
  void ReplayEncoders();

  signals::signal<void(const rtcproto::RemoteEncoderClientMesg&)> SendClientMesg;

 private:
  std::shared_ptr<RemoteVideoEncoderClientSharedState> FindEncoder(int32_t encid);
  std::shared_ptr<RemoteVideoEncoderClientSharedState> Lookup(int32_t encid);

  void OnEncode(int32_t encid, const RtcVideoEncoderInterface::RtcEncodeInfo& info);
  void OnInit(int32_t encid, const ZRTC_VideoEncoderInitInfo& info);
  void OnRelease(int32_t encid);
  void OnDestroy(int32_t encid);
  void OnRates(int32_t encid, const ZRTC_RateControlParameters& rates);
  void OnPLR(int32_t encid, float rate);
  void OnRtt(int32_t encid, int64_t rtt);
  void OnLN(int32_t encid, const ZRTC_PacketLossNotification& notification);
  void SendCreate(int32_t encid, const std::string& encoderId);

  void OnEncodedFrame(const rtcproto::RemoteEncoderServer_OnEncodedFrameMesg& message);

  LogComponentPtr logger_;
  std::mutex mutex_;  // guards nextId_ and encoders_: Create runs on the caller's thread
  int32_t nextId_ = 0;
  std::map<int32_t, std::shared_ptr<RemoteVideoEncoderClientSharedState>> encoders_;
  SignalConnections connections_;
};

}  // namespace zarn
