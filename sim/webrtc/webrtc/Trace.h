#pragma once

#include <cstdint>
#include <string>

namespace webrtc {

enum TraceLevel {
  kTraceNone = 0x0000,
  kTraceStateInfo = 0x0001,
  kTraceWarning = 0x0002,
  kTraceError = 0x0004,
  kTraceCritical = 0x0008,
  kTraceApiCall = 0x0010,
  kTraceDefault = 0x00ff,
  kTraceModuleCall = 0x0020,
  kTraceMemory = 0x0100,
  kTraceTimer = 0x0200,
  kTraceStream = 0x0400,
  kTraceDebug = 0x0800,
  kTraceInfo = 0x1000,
  kTraceTerseInfo = 0x2000,
  kTraceAll = 0xffff,
};

// Receives the trace lines that pass the level filter.
class TraceCallback {
 public:
  virtual void Print(TraceLevel level, const char* message, int length) = 0;

 protected:
  virtual ~TraceCallback() = default;
};

// The engine's trace: lines whose level has a bit in the filter go to the callback.
class Trace {
 public:
  static void CreateTrace();
  static void ReturnTrace();
  static void set_level_filter(int filter);
  static int level_filter();
  // Not owned, never freed; null stops the output.
  static int32_t SetTraceCallback(TraceCallback* callback);
  static void Add(TraceLevel level, const std::string& text);
};

}  // namespace webrtc
