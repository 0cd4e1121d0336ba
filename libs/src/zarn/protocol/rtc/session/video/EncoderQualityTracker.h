#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// Decides from the encoder's quantiser (QP) when the picture has converged: while a refresh
// window is open (2 s after the last touch: a changed frame, packet loss, a clearly better QP)
// and the QP is above the floor for the bitrate, the encoder keeps refining.
class EncoderQualityTracker {
 public:
  // (threshold in bit/s, minimum QP), ascending by threshold; never empty.
  using QualityTable = std::vector<std::pair<uint32_t, int32_t>>;

  explicit EncoderQualityTracker(const LogComponentPtr& parent);

  // The level is the target bitrate in bits per second.
  void SetLevel(uint32_t level) { level_ = level; }
  uint32_t Level() const { return level_; }
  // The encoder's maximum QP (63 for VP8); set in the encoder's initialisation.
  void SetQpScale(int32_t scale) { qpScale_ = scale; }
  // The scale to normalise QPs with: a scale that was never set counts as 63 (logged once).
  uint32_t QpScaleForNormalising();
  // Replaces the table (sorted here); an empty table is ignored.
  void SetQualityTable(QualityTable table);
  const QualityTable& GetQualityTable() const { return table_; }

  // The verdict on one encoded frame's QP: true when the picture has converged.
  bool OnEncodedQp(int32_t qp);
  // Opens the refresh window for 2 s from now.
  void TouchDupeFrame(std::string_view reason);

  // The minimum QP for a level: the value of the first pair whose threshold is above it, else
  // of the last pair.
  int32_t ValueForLevel(uint32_t level) const;
  int32_t ValueForLevel() const { return ValueForLevel(level_); }
  // VP8 tuning by level.
  static uint32_t StaticThresholdForLevel(uint32_t level);
  static int32_t CpuUsedForLevel(uint32_t level);

  const std::array<int32_t, 3>& History() const { return history_; }
  const TimeVal& RefreshDeadline() const { return refreshDeadline_; }

 private:
  LogComponentPtr log_;
  uint32_t level_ = 0;
  std::array<int32_t, 3> history_{-1, -1, -1};
  int32_t writeIndex_ = 0;
  TimeVal refreshDeadline_;
  int32_t qpScale_ = 0;
  bool loggedMissingScale_ = false;
  QualityTable table_{{0, 6}};
};

}  // namespace zarn
