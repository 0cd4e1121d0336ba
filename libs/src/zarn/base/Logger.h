#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "zarn/base/Event.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

class ThreadRunnerStdThread;

// The process-wide logger: named components with thresholds and fields, level rules, the sink
// list and one filter. Entries are formatted on the caller's thread and written by the one
// asynchronous logger thread.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  enum Level : int32_t {
    Sensitive = 10,
    Trace = 20,
    Debug = 30,
    Info = 40,
    Warn = 50,
    Error = 60,
    Off = 255,
    AlwaysLog = 256,
  };
  static const char* LevelName(int32_t level);

  struct Field {
    std::string key;
    std::string value;
  };
  using Fields = std::vector<Field>;

  struct LogEntry {
    Level level = Info;
    Fields fields;
    std::string component;
    uint64_t threadId = 0;
    TimeVal time;  // wall clock, since 1970-01-01 UTC
    fmt::memory_buffer message;

    std::string_view Message() const { return {message.data(), message.size()}; }
  };

  struct LevelRule {
    std::regex pattern;
    int32_t level;
  };

  class LogSink {
   public:
    virtual ~LogSink() = default;
    virtual void Write(const LogEntry& entry) = 0;
    // The logger thread hands a sink the lines of one drain as a batch: BeginBatch before the
    // first of them, EndBatch after the last (before a Flush waiting for them returns). A sink
    // may hold the lines in between and write them at once; outside a batch each Write stands
    // alone.
    virtual void BeginBatch() {}
    virtual void EndBatch() {}
  };

  class LogFilter {
   public:
    virtual ~LogFilter() = default;
    // Appends what passes in place of `entry` (nothing, the entry, made entries) to `out`, a
    // vector the caller owns and reuses line after line.
    virtual void Filter(std::shared_ptr<LogEntry> entry,
                        std::vector<std::shared_ptr<LogEntry>>& out) = 0;
  };

  using SinkList = std::vector<std::shared_ptr<LogSink>>;

  class LogComponent {
   public:
    LogComponent(std::string name, int32_t threshold, std::shared_ptr<Logger> logger);
    LogComponent(const LogComponent&) = delete;
    LogComponent& operator=(const LogComponent&) = delete;

    const std::string& Name() const { return name_; }
    int32_t Threshold() const { return threshold_.load(std::memory_order_relaxed); }
    bool IsEnabled(int32_t level) const { return level >= Threshold(); }
    Fields GetFields();

    // A plain message, not formatted.
    void Log(int32_t level, const char* text) {
      if (level < Threshold()) return;
      EmitPlain(level, text);
    }
    void Log(int32_t level, const std::string& text) { Log(level, text.c_str()); }
    // A "{}"-style template; a template that does not fit its arguments logs the text rendered
    // so far followed by "BAD LOG ENTRY: " and the formatting library's error.
    template <typename... Args>
    void Log(int32_t level, std::string_view format, const Args&... args) {
      if (level < Threshold()) return;
      EmitFormatted(level, format, fmt::make_format_args(args...));
    }
    // Level INFO with a printf-style format.
    template <typename... Args>
    void InfoPrintf(std::string_view format, const Args&... args) {
      if (Logger::Info < Threshold()) return;
      EmitPrintf(Logger::Info, format, fmt::make_printf_args(args...));
    }

    std::shared_ptr<LogComponent> CreateChild(const std::string& name, const Fields& extra = {});
    std::shared_ptr<LogComponent> CreateSubComponent(const std::string& suffix,
                                                     const Fields& extra = {});
    // Appends the fields to this component and every live descendant.
    void AddFields(const Fields& fields);
    void SetFields(const Fields& fields);

   private:
    friend class Logger;
    friend class AsyncLogger;
    void EmitPlain(int32_t level, const char* text);
    void EmitFormatted(int32_t level, std::string_view format, fmt::format_args args);
    void EmitPrintf(int32_t level, std::string_view format, fmt::printf_args args);
    void ReplaceFields(Fields fields);  // with mutex_ held
    void SetThreshold(int32_t level) { threshold_.store(level, std::memory_order_relaxed); }

    const std::string name_;
    std::atomic<int32_t> threshold_;
    std::mutex mutex_;
    // Replaced, never changed in place, and only under the log queue's lock as well: a log call
    // takes that one lock and copies the list in force into its line.
    std::shared_ptr<const Fields> fields_ = std::make_shared<Fields>();
    std::vector<std::weak_ptr<LogComponent>> children_;
    std::shared_ptr<Logger> logger_;
  };

  // The process-wide logger, created on first use with a DuplicateFilter and no sinks, and never
  // destroyed: threads that are never stopped may log while the process exits.
  static std::shared_ptr<Logger> Instance();
  // A separate logger (tests); the process uses Instance().
  static std::shared_ptr<Logger> Create();

  std::shared_ptr<LogComponent> CreateComponent(const std::string& name, const Fields& fields);
  void ApplyRegexRules(std::vector<LevelRule> rules);
  void SetSinks(std::vector<std::shared_ptr<LogSink>> sinks);
  std::vector<std::shared_ptr<LogSink>> GetSinks();
  void SetFilter(std::shared_ptr<LogFilter> filter);
  std::shared_ptr<LogFilter> GetFilter();
  // Builds an entry from a name, fields and text without formatting, and dispatches it.
  void LogMessage(const std::string& component, const Fields& fields, int32_t level,
                  const char* text);
  // Queues a finished entry for the sinks.
  void Dispatch(std::shared_ptr<LogEntry> entry);

  // Appends "YYYY-MM-DD hh:mm:ss:mmm pid:tid LEVEL [component values] " to `out`.
  static void FormatLinePrefix(fmt::memory_buffer& out, const LogEntry& entry);

 private:
  friend class AsyncLogger;
  Logger() = default;
  static bool Matches(const LevelRule& rule, const std::string& name);

  std::mutex mutex_;
  std::list<LogComponent> components_;
  std::vector<LevelRule> rules_;
  // Replaced, never changed in place. Each change is queued in line with the entries, so an
  // entry is written with the sinks and filter in force when it was logged.
  std::shared_ptr<const SinkList> sinks_ = std::make_shared<SinkList>();
  std::shared_ptr<LogFilter> filter_;
  // The sinks and filter the logger thread applies; touched on that thread only.
  std::shared_ptr<const SinkList> writing_sinks_;
  std::shared_ptr<LogFilter> writing_filter_;
};

using LogComponentPtr = std::shared_ptr<Logger::LogComponent>;

// The one asynchronous queue whose thread "com.tevlo.logger.async" filters entries and hands
// them to the sinks. Created on first use, never stopped.
//
// The queue is bounded: a line logged while kQueueLimit lines wait is dropped and counted, so
// that no caller ever waits for the logger thread (capture, audio and input threads log). Once
// the logger thread has written what was queued, one WARN line of the component "logger"
// reports the count: "Log queue full: dropped N lines".
//
// A log call fills the entry of its slot under one short lock and marks it ready; the logger
// thread takes every ready line in order and writes it without that lock, so a burst of callers
// never holds it up. Once it has written what was ready, and no line followed within a few
// microseconds, it lingers for kLinger before it sleeps: lines logged meanwhile wait for the end
// of the linger (or a Flush, or kLingerBacklog lines) instead of each caller making a system
// call to wake it. A caller wakes it only when it has said that it sleeps. Slots keep their
// entries, which the filter and sinks get as they are: steady logging copies a line's text once
// and allocates nothing.
class AsyncLogger {
 public:
  static constexpr size_t kQueueLimit = 8192;
  // How long lines may wait for the lingering logger thread; a caller wakes it sooner once
  // kLingerBacklog lines wait, so that a storm keeps it busy.
  static constexpr TimeVal kLinger = TimeVal(0, 200);
  static constexpr uint64_t kLingerBacklog = 64;

  static AsyncLogger& Instance();
  // Queues one line of the component; false when it was dropped.
  bool Queue(Logger::LogComponent& component, int32_t level, std::string_view message);
  // Queues a finished entry of the logger.
  bool Queue(Logger& logger, const Logger::LogEntry& entry);
  // Returns once every line queued before the call has been handed to its sinks, and every
  // change of sinks or filter made before it is in force (at once on the logger thread itself).
  // Lines that other threads keep logging meanwhile do not hold it up.
  void Flush();

 private:
  friend class Logger;
  // One queued line. The slots and their entries are reused.
  struct alignas(64) Slot {
    std::atomic<uint64_t> ready{0};  // the line's number + 1 once its entry is filled
    Logger* logger = nullptr;
    // Held only for a finished entry queued without a component.
    std::shared_ptr<Logger> owner;
    std::shared_ptr<Logger::LogEntry> entry;
  };
  // New sinks or filter of a logger, in force from the line numbered `from` on.
  struct Change {
    uint64_t from;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<const Logger::SinkList> sinks;
    std::shared_ptr<Logger::LogFilter> filter;
  };
  // A released component's logger: kept until every line queued before it (numbered below
  // `until`) has been written.
  struct Retired {
    uint64_t until;
    std::shared_ptr<Logger> logger;
  };
  AsyncLogger();
  void Retire(std::shared_ptr<Logger> logger);
  ThreadRunnerStdThread* Runner();
  // With mutex_ held: the slot for line number `number`, with an entry to fill, or null when the
  // queue is full.
  Slot* Claim(const std::shared_ptr<Logger>& logger, uint64_t& number);
  // After a line was queued or work was noted for the logger thread: starts it and wakes it
  // when it sleeps, or also when it lingers if `urgent`.
  void Wake(bool urgent);
  // After line `number` was queued: wakes the logger thread when it sleeps, or when it lingers
  // with kLingerBacklog lines waiting.
  void WakeForLine(uint64_t number);
  void NoteControl();               // with mutex_ held
  void QueueChange(Change change);  // with the logger's mutex held
  void Drain();
  bool HasWork(uint64_t next) const;
  void Write(Logger& logger, const std::shared_ptr<Logger::LogEntry>& entry);
  std::shared_ptr<Logger::LogEntry> SpareEntry();
  // Ends the batch of every sink written since the last call.
  void EndBatches();
  void Recycle(std::shared_ptr<Logger::LogEntry> entry);

  std::once_flag once_;
  std::unique_ptr<ThreadRunnerStdThread> runner_;
  // The ring of kQueueLimit slots, line n in slot n % kQueueLimit, made a block at a time when a
  // line first reaches it: a process that logs a few lines touches a few pages of it, not half a
  // megabyte at its start. Blocks are set under mutex_ and never freed.
  static constexpr size_t kSlotsPerBlock = 256;
  std::array<std::atomic<Slot*>, kQueueLimit / kSlotsPerBlock> blocks_{};
  // Line `number`'s slot; null while its block does not exist (no line reached it yet).
  Slot* SlotOf(uint64_t number) const {
    Slot* block = blocks_[number % kQueueLimit / kSlotsPerBlock].load(std::memory_order_acquire);
    return block ? block + number % kSlotsPerBlock : nullptr;
  }

  // The one lock of a log call; also guards every component's field list pointer.
  alignas(64) std::mutex mutex_;
  std::condition_variable flushed_;
  uint64_t queued_ = 0;  // lines ever queued
  std::vector<Change> changes_;
  std::vector<Retired> retired_;
  uint64_t changesQueued_ = 0;
  uint64_t changesApplied_ = 0;
  uint64_t dropped_ = 0;      // since the last report
  uint64_t droppedFrom_ = 0;  // the number of the first line dropped since then
  std::shared_ptr<Logger> droppedLogger_;

  // Written by the logger thread as it goes through a pass: the slots given back (read by every
  // log call), and the lines handed to their sinks with every batch ended.
  alignas(64) std::atomic<uint64_t> freed_{0};
  std::atomic<uint64_t> written_{0};

  // Read by every log call, seldom written.
  alignas(64) std::atomic<bool> started_{false};
  // What the logger thread does: runs, lingers after a pass or sleeps (it may be waiting on
  // wakeUp_ in the last two).
  enum State : int { kRunning = 0, kLingering = 1, kSleeping = 2 };
  std::atomic<int> state_{kRunning};
  std::atomic<bool> control_{false};   // changes, retired loggers or drops wait (under mutex_)
  std::atomic<bool> changePending_{false};
  std::atomic<size_t> flushWaiters_{0};

  Event wakeUp_;

  // The logger thread's own.
  alignas(64) uint64_t next_ = 0;  // the number of the next line to write
  std::vector<Change> applying_;
  std::vector<Retired> released_;
  // Spare entries, and entries a filter still held when they were written.
  std::vector<std::shared_ptr<Logger::LogEntry>> spare_;
  std::vector<std::shared_ptr<Logger::LogEntry>> held_;
  // What the filter passes for one line; reused.
  std::vector<std::shared_ptr<Logger::LogEntry>> filtered_;
  // The sinks written in the current pass, each told of the batch once, and the last list
  // checked against them.
  std::vector<std::shared_ptr<Logger::LogSink>> batchSinks_;
  const Logger::SinkList* batchedList_ = nullptr;
};

}  // namespace zarn
