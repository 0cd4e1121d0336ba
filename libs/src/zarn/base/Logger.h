#pragma once

#include <atomic>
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
  };

  class LogFilter {
   public:
    virtual ~LogFilter() = default;
    virtual std::vector<std::shared_ptr<LogEntry>> Filter(std::shared_ptr<LogEntry> entry) = 0;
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
    void EmitPlain(int32_t level, const char* text);
    void EmitFormatted(int32_t level, std::string_view format, fmt::format_args args);
    void EmitPrintf(int32_t level, std::string_view format, fmt::printf_args args);
    std::shared_ptr<LogEntry> NewEntry(int32_t level);
    void SetThreshold(int32_t level) { threshold_.store(level, std::memory_order_relaxed); }

    const std::string name_;
    std::atomic<int32_t> threshold_;
    std::mutex mutex_;
    Fields fields_;
    std::vector<std::weak_ptr<LogComponent>> children_;
    std::shared_ptr<Logger> logger_;
  };

  // The process-wide logger, created on first use with a DuplicateFilter and no sinks.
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
  void Dispatch(std::shared_ptr<LogEntry> entry);

  // Appends "YYYY-MM-DD hh:mm:ss:mmm pid:tid LEVEL [component values] " to `out`.
  static void FormatLinePrefix(fmt::memory_buffer& out, const LogEntry& entry);

 private:
  Logger() = default;
  static bool Matches(const LevelRule& rule, const std::string& name);

  std::mutex mutex_;
  std::list<LogComponent> components_;
  std::vector<LevelRule> rules_;
  // Replaced, never changed in place: an entry carries the list in force when it was logged.
  std::shared_ptr<const SinkList> sinks_ = std::make_shared<SinkList>();
  std::shared_ptr<LogFilter> filter_;
};

using LogComponentPtr = std::shared_ptr<Logger::LogComponent>;

// The one asynchronous queue whose thread "com.tevlo.logger.async" filters entries and hands
// them to the sinks. Created on first use, never stopped.
class AsyncLogger {
 public:
  static AsyncLogger& Instance();
  // Hands the entry, with the sink list and filter in force, to the logger thread.
  void Queue(std::shared_ptr<Logger::LogEntry> entry, std::shared_ptr<const Logger::SinkList> sinks,
             std::shared_ptr<Logger::LogFilter> filter);
  // Returns once every entry queued before the call has been handed to its sinks.
  void Flush();
  // An empty entry to fill: one the logger thread finished with when there is one, so that
  // steady logging allocates nothing; otherwise a new one.
  std::shared_ptr<Logger::LogEntry> NewEntry();

 private:
  struct Pending {
    std::shared_ptr<Logger::LogEntry> entry;
    std::shared_ptr<const Logger::SinkList> sinks;
    std::shared_ptr<Logger::LogFilter> filter;
  };
  AsyncLogger() = default;
  ThreadRunnerStdThread* Runner();
  void Drain();

  std::once_flag once_;
  std::unique_ptr<ThreadRunnerStdThread> runner_;
  // Entries waiting for the logger thread, in queueing order. One drain task is posted when the
  // list becomes non-empty, so a burst of entries costs one wake-up of the thread, not one each.
  std::mutex mutex_;
  std::vector<Pending> pending_;
  // Entries written and no longer referenced anywhere, kept for reuse (bounded).
  std::mutex spare_mutex_;
  std::vector<std::shared_ptr<Logger::LogEntry>> spare_;
};

}  // namespace zarn
