#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/base/Logger.h"

namespace zarn {

// Collapses runs of log entries with the same message text (level, component, fields and time
// are not compared). The first five of a run pass; the sixth becomes the notice "Suppressing
// duplicate log messages..."; later copies are dropped, and the next different entry is
// preceded by "Suppressed N messages: <text>" when any were dropped. Runs on the logger thread.
class DuplicateFilter : public Logger::LogFilter {
 public:
  static constexpr uint64_t kPassedRepeats = 5;

  std::vector<std::shared_ptr<Logger::LogEntry>> Filter(
      std::shared_ptr<Logger::LogEntry> entry) override;

 private:
  std::shared_ptr<Logger::LogEntry> last_;  // the first entry of the current run
  uint64_t repeats_ = 0;                    // copies of it seen since
};

}  // namespace zarn
