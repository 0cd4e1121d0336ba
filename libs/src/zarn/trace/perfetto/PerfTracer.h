#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {

// What a tracing session records: one in-memory ring of `bufferSizeKb` (oldest events
// overwritten when full) filled by the data source `dataSource` ("track_event", the trace
// points of TraceEvent.h) with the categories whose names match one of `enabledCategories`
// (shell-style patterns: "*" is every category).
struct TraceConfig {
  uint32_t bufferSizeKb = 0;
  std::string dataSource;
  std::vector<std::string> enabledCategories;
};

class TraceSession;

// The process's tracing set-up: a ring-buffer session started on demand, whose current contents
// can be written to a file in the JSON trace event format at any time.
class PerfTracer {
 public:
  PerfTracer();
  ~PerfTracer();
  PerfTracer(const PerfTracer&) = delete;
  PerfTracer& operator=(const PerfTracer&) = delete;

  // The process-wide tracer, created on first use.
  static PerfTracer& Instance();
  static TraceConfig BuildTraceConfig();

  // One-time set-up: the category list and the process's track name.
  void EnsureInitialized();
  // Logs "Starting perf trace..." and starts the session unless one runs.
  void Start();
  // Starts when the log rules bring the component "perftrace" to TRACE or lower; true when a
  // session runs afterwards.
  bool StartIfWanted();
  // Writes what the ring holds so far; the session keeps tracing. False without a session or
  // when the file cannot be written.
  bool WriteTrace(const std::string& path);
  // WriteTrace, except that without a session it writes a trace holding no events, for the
  // collections that always carry the file. False when the file cannot be written.
  bool WriteTraceOrEmpty(const std::string& path);

 private:
  bool Write(const std::string& path, bool withoutSession);

  std::mutex mutex_;
  bool initialized_ = false;
  std::unique_ptr<TraceSession> session_;
};

}  // namespace zarn
