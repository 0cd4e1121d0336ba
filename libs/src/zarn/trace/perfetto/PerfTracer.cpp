/*
 * Records trace events from the program's threads into an in-memory ring and turns the ring into a
 * JSON trace file on request. A trace point passes through Emit to the session registry, which
 * stamps time and thread and appends the record to the sessions that want its category. The
 * registry also publishes the union of the sessions' categories in one atomic mask, so a disabled
 * trace point costs little more than a load. PerfTracer owns the session while the registry holds
 * a plain pointer to it, so a session must be removed there before it is freed. Where both mutexes
 * are needed, the tracer's is taken before the registry's.
 */
#include "zarn/trace/perfetto/PerfTracer.h"

#include <fnmatch.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "zarn/base/Logger.h"
#include "zarn/trace/perfetto/TraceBuffer.h"

namespace zarn {

namespace trace_internal {
std::atomic<uint32_t> enabledCategories{0};
}  // namespace trace_internal

namespace {

constexpr const char* kProcessTrackName = "Screen Capture";
constexpr const char* kTrackEventSource = "track_event";

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& component =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("perftrace", {}));
  return *component;
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int32_t CurrentThreadId() {
  thread_local const int32_t id = static_cast<int32_t>(syscall(SYS_gettid));
  return id;
}

std::string CurrentThreadName() {
  // PR_GET_NAME fills at most 16 bytes including the terminator, so the zeroed 17-byte buffer
  // always ends in a null.
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// Flow ids are scoped to the process: the caller's id mixed with a value of this process.
uint64_t ProcessScopedFlowId(uint64_t id) {
  // Computed once per process, so equal ids keep giving equal flow ids. XOR with a fixed value
  // also keeps different ids different.
  static const uint64_t processValue = [] {
    uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(MonotonicNs());
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }();
  return id ^ processValue;
}

}  // namespace

// A running session: its ring and the thread names seen by it.
class TraceSession {
 public:
  // The widening cast comes before the multiplication, so a large size in kilobytes does not wrap
  // at 32 bits.
  explicit TraceSession(const TraceConfig& config)
      : ring_(static_cast<size_t>(config.bufferSizeKb) * 1024) {
    // With another data source the mask stays 0, and the session runs without recording anything.
    if (config.dataSource != kTrackEventSource) return;
    for (size_t i = 0; i < kTraceCategoryNames.size(); ++i) {
      for (const std::string& pattern : config.enabledCategories) {
        // fnmatch returns 0 on a match. The pattern "encode" matches index 2 and sets bit 4, while
        // "*" sets the bits of all six names.
        if (fnmatch(pattern.c_str(), kTraceCategoryNames[i], 0) == 0) categories_ |= 1u << i;
      }
    }
  }

  uint32_t Categories() const { return categories_; }
  bool Records(TraceCategory category) const {
    return (categories_ & (1u << static_cast<unsigned>(category))) != 0;
  }
  void Append(const TraceRecord& record, const std::string* threadName) {
    ring_.Append(record);
    // The first name seen for a thread id is kept. Names stay in the map even after the ring has
    // overwritten that thread's records.
    if (threadName != nullptr) threadNames_.try_emplace(record.threadId, *threadName);
  }
  std::vector<TraceRecord> Snapshot() const { return ring_.Snapshot(); }
  std::map<int32_t, std::string> ThreadNames() const { return threadNames_; }

 private:
  TraceRingBuffer ring_;
  uint32_t categories_ = 0;
  std::map<int32_t, std::string> threadNames_;
};

namespace {

// The running sessions that trace points write to. Never destroyed, so trace points and
// tracers torn down at process exit find it intact.
class SessionRegistry {
 public:
  static SessionRegistry& Instance() {
    static SessionRegistry* instance = new SessionRegistry();
    return *instance;
  }

  void Add(TraceSession* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(session);
    UpdateEnabled();
  }
  // Record appends under the same lock, so once this returns no thread is still writing to the
  // session and its owner may free it.
  void Remove(TraceSession* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(sessions_, session);
    UpdateEnabled();
  }
  void Record(TraceRecord record) {
    // Emit has tested this already; a session removed in between is noticed here before the clock
    // and the lock are used.
    if (!IsTraceCategoryEnabled(record.category)) return;
    record.timestampNs = MonotonicNs();
    record.threadId = CurrentThreadId();
    // Read once per thread, at its first record that gets this far, so a later rename of the
    // thread does not show in the trace.
    thread_local const std::string threadName = CurrentThreadName();
    std::lock_guard<std::mutex> lock(mutex_);
    for (TraceSession* session : sessions_) {
      // The mask is the union over the sessions, so each one still has to be asked whether it
      // wants this category.
      if (session->Records(record.category)) session->Append(record, &threadName);
    }
  }
  // The session's records and thread names, read under the lock that writers take.
  void Read(const TraceSession& session, std::vector<TraceRecord>& records,
            std::map<int32_t, std::string>& threadNames) {
    std::lock_guard<std::mutex> lock(mutex_);
    records = session.Snapshot();
    threadNames = session.ThreadNames();
  }

 private:
  // The caller holds mutex_. Relaxed order is enough because the mask only filters; the session
  // list itself is read under the lock.
  void UpdateEnabled() {
    uint32_t enabled = 0;
    for (const TraceSession* session : sessions_) enabled |= session->Categories();
    trace_internal::enabledCategories.store(enabled, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::vector<TraceSession*> sessions_;
};

void AppendJsonString(fmt::memory_buffer& out, const char* text) {
  out.push_back('"');
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// The JSON trace event format: thread-track slices as "B"/"E", instants as "i", slices on
// object tracks as nestable async "b"/"e" keyed by the track, flows bound with "bind_id".
fmt::memory_buffer FormatJsonTrace(const std::vector<TraceRecord>& records,
                                   const std::map<int32_t, std::string>& threadNames) {
  const int pid = static_cast<int>(getpid());
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
  // This event is always written, so every later one can start with a comma and no special case
  // for the first is needed.
  fmt::format_to(
      it,
      "{{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":", pid,
      pid);
  AppendJsonString(out, kProcessTrackName);
  fmt::format_to(it, "}}}}");
  for (const auto& [tid, name] : threadNames) {
    fmt::format_to(
        it, ",\n{{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":",
        pid, tid);
    AppendJsonString(out, name.c_str());
    fmt::format_to(it, "}}}}");
  }

  // An end on an object track repeats the name of the slice it closes.
  std::map<uint64_t, std::vector<const char*>> openOnTrack;
  for (const TraceRecord& record : records) {
    const char* name = record.name;
    char phase = 'i';
    switch (record.phase) {
      case TracePhase::Instant:
        phase = 'i';
        break;
      case TracePhase::Begin:
        phase = record.track != 0 ? 'b' : 'B';
        if (record.track != 0) openOnTrack[record.track].push_back(name);
        break;
      case TracePhase::End:
        phase = record.track != 0 ? 'e' : 'E';
        if (record.track != 0) {
          std::vector<const char*>& open = openOnTrack[record.track];
          // The stack is empty when the ring has already overwritten the matching begin; the end
          // is then written without a name.
          if (!open.empty()) {
            name = open.back();
            open.pop_back();
          }
        }
        break;
    }
    // The format counts in microseconds, so 1234567 ns is written as 1234.567. The remainder is
    // padded to three digits, otherwise 5000042 ns would read 5000.42 instead of 5000.042.
    fmt::format_to(it, ",\n{{\"ph\":\"{}\",\"cat\":\"{}\",\"pid\":{},\"tid\":{},\"ts\":{}.{:03}",
                   phase, kTraceCategoryNames[static_cast<size_t>(record.category)], pid,
                   record.threadId, record.timestampNs / 1000, record.timestampNs % 1000);
    if (name != nullptr) {
      fmt::format_to(it, ",\"name\":");
      AppendJsonString(out, name);
    }
    if (record.phase == TracePhase::Instant) fmt::format_to(it, ",\"s\":\"t\"");
    if (record.track != 0) fmt::format_to(it, ",\"id\":\"0x{:x}\"", record.track);
    if (record.hasFlow) {
      fmt::format_to(it, ",\"bind_id\":\"0x{:x}\",\"flow_in\":true,\"flow_out\":true",
                     record.flowId);
    }
    fmt::format_to(it, "}}");
  }
  fmt::format_to(it, "\n]}}\n");
  return out;
}

}  // namespace

namespace {

void Emit(TraceCategory category, TracePhase phase, const char* name, const void* track,
          const uint64_t* flowId) {
  // Tested before the record is built, so a disabled category needs neither the flow id nor the
  // registry.
  if (!IsTraceCategoryEnabled(category)) return;
  TraceRecord record;
  record.category = category;
  record.phase = phase;
  record.name = name;
  record.track = reinterpret_cast<uintptr_t>(track);
  // Presence is told by the pointer and not by the value, so 0 is a usable flow id.
  if (flowId != nullptr) {
    record.hasFlow = true;
    record.flowId = ProcessScopedFlowId(*flowId);
  }
  SessionRegistry::Instance().Record(record);
}

}  // namespace

void TraceInstant(TraceCategory category, const char* name) {
  Emit(category, TracePhase::Instant, name, nullptr, nullptr);
}

void TraceBegin(TraceCategory category, const char* name, const void* track) {
  Emit(category, TracePhase::Begin, name, track, nullptr);
}

void TraceBeginWithFlow(TraceCategory category, const char* name, const void* track,
                        uint64_t flowId) {
  Emit(category, TracePhase::Begin, name, track, &flowId);
}

void TraceEnd(TraceCategory category, const void* track) {
  Emit(category, TracePhase::End, nullptr, track, nullptr);
}

PerfTracer::PerfTracer() = default;

PerfTracer::~PerfTracer() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs before the members are destroyed, so trace points lose the pointer before session_ frees
  // the session.
  if (session_) SessionRegistry::Instance().Remove(session_.get());
}

PerfTracer& PerfTracer::Instance() {
  static PerfTracer instance;
  return instance;
}

TraceConfig PerfTracer::BuildTraceConfig() {
  TraceConfig config;
  config.bufferSizeKb = 8192;
  config.dataSource = kTrackEventSource;
  config.enabledCategories = {"*"};
  return config;
}

void PerfTracer::EnsureInitialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) return;
  // The categories are compiled in and the process track gets its name when the trace is
  // written; what is left is to create the session list the trace points write through.
  SessionRegistry::Instance();
  initialized_ = true;
}

void PerfTracer::Start() {
  // Takes and releases mutex_ itself, so it has to come before the lock below; std::mutex cannot
  // be locked twice by one thread.
  EnsureInitialized();
  Log().Log(Logger::Info, "Starting perf trace...");
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_) return;
  session_ = std::make_unique<TraceSession>(BuildTraceConfig());
  SessionRegistry::Instance().Add(session_.get());
}

bool PerfTracer::StartIfWanted() {
  // A threshold above Trace means tracing was not asked for, but a session begun by an earlier
  // Start still counts as running.
  if (Log().Threshold() > Logger::Trace) {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr;
  }
  Start();
  return true;
}

bool PerfTracer::WriteTrace(const std::string& path) { return Write(path, false); }

bool PerfTracer::WriteTraceOrEmpty(const std::string& path) { return Write(path, true); }

bool PerfTracer::Write(const std::string& path, bool withoutSession) {
  std::vector<TraceRecord> records;
  std::map<int32_t, std::string> threadNames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns before the file is opened, so an existing file at the path keeps its contents.
    if (!session_ && !withoutSession) return false;
    // Only the copy is made under the locks. Formatting and disk writes follow after their
    // release, so trace points are not held up by them.
    if (session_) SessionRegistry::Instance().Read(*session_, records, threadNames);
  }
  const fmt::memory_buffer json = FormatJsonTrace(records, threadNames);

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(json.data(), static_cast<std::streamsize>(json.size()));
  // Closing flushes the remaining buffer, so a write error that appears only then is still seen by
  // the check below.
  file.close();
  return !file.fail();
}

}  // namespace zarn
