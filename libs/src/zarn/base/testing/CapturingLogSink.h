#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"

namespace zarn::test {

// Collects log entries for assertions. Install() adds it to the process logger's sinks (and
// Uninstall/the destructor removes it); Flush() is the barrier that returns once every entry
// logged before the call has reached the sink.
class CapturingLogSink : public Logger::LogSink {
 public:
  struct Line {
    int32_t level;
    std::string component;
    std::string message;
    std::vector<std::string> fieldValues;
  };

  void Write(const Logger::LogEntry& entry) override;

  std::vector<Line> Lines();                                             // flushes first
  std::vector<std::string> Messages(const std::string& component = {});  // flushes first
  bool Contains(const std::string& text, const std::string& component = {});
  void Clear();
  static void Flush() { AsyncLogger::Instance().Flush(); }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Adds a capturing sink to a logger (by default the process logger) for the scope's lifetime.
// A duplicate filter of the logger starts afresh, so each test sees its own runs of repeats.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::shared_ptr<Logger> logger = Logger::Instance());
  ~ScopedLogCapture();
  CapturingLogSink& sink() { return *sink_; }
  CapturingLogSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<CapturingLogSink> sink_;
};

}  // namespace zarn::test
