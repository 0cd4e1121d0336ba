#pragma once

#include <string>

namespace zarn {

// Where finished event texts go besides the service's own log files: the system's event log.
// Implementations are called from any thread and report no failure to the caller.
class SystemLoggerInterface {
 public:
  virtual ~SystemLoggerInterface() = default;
  // Writes one event whose text is `text` (UTF-8).
  virtual void LogEvent(const std::string& text) = 0;
};

}  // namespace zarn
