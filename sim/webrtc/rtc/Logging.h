#pragma once

#include <string>

namespace rtc {

class StreamInterface;

enum LoggingSeverity {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_INFO = 2,
  LS_WARNING = 3,
  LS_ERROR = 4,
  LS_NONE = 5
};

// Where the stack's log lines go: an installed stream and standard error, each with its own
// threshold. A line is its text plus "\n", without prefix.
class LogMessage {
 public:
  // Takes ownership of `stream` and deletes the one installed before; null removes it.
  static void LogToStream(StreamInterface* stream, int min_sev);
  // The standard-error threshold; by default nothing goes there.
  static void LogToDebug(int min_sev);
  // Writes a line at or above the thresholds. Thread-safe.
  static void Log(LoggingSeverity sev, const std::string& text);
};

}  // namespace rtc
