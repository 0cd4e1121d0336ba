/*
 * Judges from the QPs of successive frames whether the encoder still has something to gain.
 * OnEncodedQp first compares a QP with the last three, where clear progress extends the deadline
 * through TouchDupeFrame, and then with the minimum that the table gives for the current bitrate
 * level. The static helpers turn a level into encoder tuning and touch no state.
 */
#include "zarn/protocol/rtc/session/video/EncoderQualityTracker.h"

#include <algorithm>

namespace zarn {

EncoderQualityTracker::EncoderQualityTracker(const LogComponentPtr& parent)
    : log_(parent->CreateChild("rtc_venc_quality")) {}

uint32_t EncoderQualityTracker::QpScaleForNormalising() {
  if (qpScale_ > 0) return static_cast<uint32_t>(qpScale_);
  if (!loggedMissingScale_) {
    loggedMissingScale_ = true;
    log_->Log(Logger::Error, "QP scale not set, using 63");
  }
  return 63;
}

void EncoderQualityTracker::SetQualityTable(QualityTable table) {
  if (table.empty()) return;
  // Stable, so that of two pairs with the same threshold the one listed first stays the one
  // ValueForLevel finds.
  std::stable_sort(table.begin(), table.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  table_ = std::move(table);
}

bool EncoderQualityTracker::OnEncodedQp(int32_t qp) {
  // A negative QP means there is no reading: it counts as converged and leaves the history alone.
  if (qp < 0) return true;
  // A QP clearly better than the recent ones means the encoder is still gaining: keep the
  // window open. The bar comes from the history before this QP enters it.
  int32_t best = -1;
  for (int32_t h : history_) {
    if (h >= 0 && (best < 0 || h < best)) best = h;
  }
  if (best >= 0) {
    // With a scale of 63 the margin is 3, so after a best QP of 20 the bar is 17 and only 16 or
    // lower extends the window. The margin is at least 1, even with no scale set.
    const int32_t margin = std::max(1, static_cast<int32_t>(static_cast<float>(qpScale_) * 0.05f));
    const int32_t bar = std::max(0, best - margin);
    if (static_cast<uint32_t>(qp) < static_cast<uint32_t>(bar)) TouchDupeFrame("QP Improved");
  }
  history_[static_cast<size_t>(writeIndex_)] = qp;
  writeIndex_ = (writeIndex_ + 1) % 3;
  const int32_t floor = ValueForLevel();
  // Refining goes on only while both hold. Otherwise the history is emptied, so the next picture
  // is not measured against this one's QPs.
  if (static_cast<uint32_t>(qp) > static_cast<uint32_t>(floor) &&
      refreshDeadline_ >= TimeVal::Now()) {
    return false;
  }
  history_ = {-1, -1, -1};
  return true;
}

void EncoderQualityTracker::TouchDupeFrame(std::string_view reason) {
  log_->Log(Logger::Trace, "Touch dupe frame: {}", reason);
  refreshDeadline_ = TimeVal::Now() + TimeVal::FromSeconds(2);
}

int32_t EncoderQualityTracker::ValueForLevel(uint32_t level) const {
  for (const auto& [threshold, value] : table_) {
    // A level equal to a threshold moves on to the next pair. With the single pair (0, 6) no level
    // is below the threshold, so the fallback gives 6.
    if (threshold > level) return value;
  }
  return table_.back().second;
}

uint32_t EncoderQualityTracker::StaticThresholdForLevel(uint32_t level) {
  if (level <= 3072000) return 200;
  if (level < 5120000) return 100;
  if (level <= 10240000) return 50;
  if (level <= 20480000) return 25;
  if (level <= 25600000) return 10;
  return 5;
}

int32_t EncoderQualityTracker::CpuUsedForLevel(uint32_t level) {
  if (level == 0) return -8;
  if (level <= 18432000) return -10;
  if (level <= 25600000) return -12;
  if (level <= 30720000) return -14;
  if (level <= 40960000) return -16;
  return -8;
}

}  // namespace zarn
