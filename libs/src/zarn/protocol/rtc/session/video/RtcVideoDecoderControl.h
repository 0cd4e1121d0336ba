#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/messages/stats.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Two readings of the monotonic clock (microsecond ticks) around a piece of work.
struct QpcStopwatch {
  static constexpr int64_t kFrequency = 1000000;
  static int64_t Read() { return static_cast<int64_t>(TimeVal::Now().TotalMicroseconds()); }

  void Start() { start = Read(); }
  void Stop() { end = Read(); }
  int64_t ElapsedNanoseconds() const {
    return end > start ? (end - start) * 1000000000 / kFrequency : 0;
  }
  TimeVal Elapsed() const {
    return TimeVal::FromMicroseconds(static_cast<uint64_t>(ElapsedNanoseconds() / 1000));
  }

  int64_t start = 0;
  int64_t end = 0;
};

// Times every decode of one VP8 decoder, publishes a running decode time on the hub and
// answers the hub's statistics requests with the decode times since the last one. The ring and
// stopwatch belong to the decoding thread; the statistics are shared under the mutex.
class RtcVideoDecoderControl : public RtcControlExtension {
 public:
  explicit RtcVideoDecoderControl(const LogComponentPtr& parent);
  ~RtcVideoDecoderControl() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;

  void StartDecode() { stopwatch_.Start(); }
  void EndDecode();
  void ReportDecodeTime(const TimeVal& elapsed);
  void SendDecoderStats();

 private:
  QpcStopwatch stopwatch_;
  std::shared_ptr<RtcControl> control_;
  std::array<int64_t, 8> recent_{};
  int64_t count_ = 0;
  SignalConnections connections_;
  LogComponentPtr log_;
  std::mutex mutex_;
  rtcproto::StatsMinMaxAvgInt64 decodeTimes_;
};

}  // namespace zarn
