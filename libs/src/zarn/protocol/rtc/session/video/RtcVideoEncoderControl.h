#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/messages/display.pb.h"
#include "zarn/protocol/messages/stats.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"
#include "zarn/protocol/rtc/session/video/BandwidthMonitor.h"
#include "zarn/protocol/rtc/session/video/EncoderActiveMap.h"
#include "zarn/protocol/rtc/session/video/EncoderQualityTracker.h"

namespace zarn {

// The capture's timing of one composed frame: four durations and the screen buffers ingested
// since the previous compose.
struct CaptureTimingRecord {
  std::array<TimeVal, 4> durations{};
  uint64_t ingested = 0;
};

// The control object every video encoder embeds: it times each encode, judges the picture's
// convergence from the QP and tells the capturer whether unchanged frames may be suppressed,
// keeps the active map, owns the bandwidth monitor, applies the viewer's frame-rate limit and
// reports encoder and capture statistics when the hub asks for them.
//
// The hooks run on the encoder's thread; the statistics report on the thread that emits the
// hub's request.
class RtcVideoEncoderControl : public RtcControlExtension {
 public:
  explicit RtcVideoEncoderControl(const LogComponentPtr& encoderLog);
  ~RtcVideoEncoderControl() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;

  void ResetBandwidthMonitor();
  // The new target bitrate in bits per second.
  void OnSetRates(int64_t targetBps);
  // Loss as a fraction 0..1.
  void OnPacketLossRateUpdate(float fraction);
  // The round-trip time as one statistics sample.
  void AddRttSample(int64_t rttMs);
  void AddCaptureStats(const CaptureTimingRecord& record);
  // `traceId` links the encode slice into the frame's flow (0: none).
  void OnEncodeStart(uint64_t traceId);
  // `qp` is -1 when the codec could not tell it.
  void OnEncodeDone(uint64_t bytes, int32_t qp, bool dirty);
  void OnSetDesktopCaptureDisplay(const rtcproto::SetDesktopCaptureDisplayMesg& request);

  // Tells the capture side (through the hub, to every process) whether unchanged frames may be
  // suppressed.
  void SendSupressDuplicateFrames(bool suppress);
  void SendEncoderStats();
  void SendCaptureStats();

  double GetMaxFps() const { return maxFps_.load(); }
  void SetMaxFps(double fps) { maxFps_.store(fps); }
  int64_t TargetBps() const { return targetBps_; }
  // The target until the first rate update (bits/s); ResetBandwidthMonitor hands it on.
  void SetTargetBps(int64_t targetBps) { targetBps_ = targetBps; }

  EncoderActiveMap& ActiveMap() { return activeMap_; }
  EncoderQualityTracker& QualityTracker() { return quality_; }
  BandwidthMonitor& Bandwidth() { return bandwidth_; }

 private:
  void OnRequestStats();

  std::atomic<double> maxFps_{60.0};
  std::shared_ptr<RtcControl> control_;
  SignalConnections connections_{nullptr, "unknown"};
  LogComponentPtr log_;
  // The statistics are written on the encoder's thread and reported on the hub's.
  std::mutex statsMutex_;
  rtcproto::StatsVideoEncoderCombinedMesg encoderStats_;
  rtcproto::StatsDesktopCaptureMesg captureStats_;
  int64_t targetBps_ = 0;
  TimeVal encodeStart_;
  TimeVal encodeEnd_;
  EncoderActiveMap activeMap_;
  EncoderQualityTracker quality_;
  BandwidthMonitor bandwidth_;
  std::atomic<uint64_t> ingested_{0};
  std::atomic<uint64_t> composed_{0};
  // Lets a posted duplicate-frame event find out that this object is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zarn
