#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

  void Filter(std::shared_ptr<Logger::LogEntry> entry,
              std::vector<std::shared_ptr<Logger::LogEntry>>& out) override;

 private:
  // The text of the current run, kept as a copy: holding the entry itself would keep it from
  // being reused for the next line.
  std::string last_;
  bool started_ = false;
  uint64_t repeats_ = 0;  // copies of it seen since its first
};

}  // namespace zarn
