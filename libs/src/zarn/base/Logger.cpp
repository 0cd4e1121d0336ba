#include "zarn/base/Logger.h"

#include <unistd.h>
#include <ctime>

#include "zarn/base/DuplicateFilter.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {

const char* Logger::LevelName(int32_t level) {
  switch (level) {
    case Sensitive:
      return "SENSITIVE";
    case Trace:
      return "TRACE";
    case Debug:
      return "DEBUG";
    case Info:
      return "INFO";
    case Warn:
      return "WARN";
    case Error:
      return "ERROR";
    case Off:
      return "OFF";
    case AlwaysLog:
      return "ALWAYSLOG";
    default:
      return "UNKNOWN";
  }
}

// ---------------------------------------------------------------------------------------------
// Logger

std::shared_ptr<Logger> Logger::Instance() {
  static const std::shared_ptr<Logger> instance = [] {
    std::shared_ptr<Logger> logger = Create();
    logger->SetFilter(std::make_shared<DuplicateFilter>());
    return logger;
  }();
  return instance;
}

std::shared_ptr<Logger> Logger::Create() { return std::shared_ptr<Logger>(new Logger()); }

bool Logger::Matches(const LevelRule& rule, const std::string& name) {
  return std::regex_match(name, rule.pattern);
}

std::shared_ptr<Logger::LogComponent> Logger::CreateComponent(const std::string& name,
                                                              const Fields& fields) {
  std::list<LogComponent>::iterator node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t threshold = Info;
    for (const LevelRule& rule : rules_) {
      if (Matches(rule, name)) threshold = rule.level;
    }
    components_.emplace_back(name, threshold, shared_from_this());
    node = std::prev(components_.end());
  }
  LogComponent* component = &*node;
  std::shared_ptr<LogComponent> result(component, [node](LogComponent* c) {
    // Keep the logger alive while the node is unlinked from its list.
    std::shared_ptr<Logger> logger = c->logger_;
    std::lock_guard<std::mutex> lock(logger->mutex_);
    logger->components_.erase(node);
  });
  result->SetFields(fields);
  return result;
}

void Logger::ApplyRegexRules(std::vector<LevelRule> rules) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  for (const LevelRule& rule : rules_) {
    for (LogComponent& component : components_) {
      if (Matches(rule, component.name_)) component.SetThreshold(rule.level);
    }
  }
}

void Logger::SetSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
  auto list = std::make_shared<const SinkList>(std::move(sinks));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.swap(list);
  }
  // The replaced list is released outside the lock: a sink may own components of this logger,
  // whose release takes the lock again.
}

std::vector<std::shared_ptr<Logger::LogSink>> Logger::GetSinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return *sinks_;
}

void Logger::SetFilter(std::shared_ptr<LogFilter> filter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_.swap(filter);
  }
  // Released outside the lock, like replaced sinks.
}

std::shared_ptr<Logger::LogFilter> Logger::GetFilter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filter_;
}

void Logger::LogMessage(const std::string& component, const Fields& fields, int32_t level,
                        const char* text) {
  auto entry = AsyncLogger::Instance().NewEntry();
  entry->level = static_cast<Level>(level);
  entry->fields = fields;
  entry->component = component;
  entry->threadId = static_cast<uint64_t>(CurrentThreadId());
  entry->time = TimeVal::WallClockNow();
  entry->message.append(std::string_view(text));
  Dispatch(std::move(entry));
}

void Logger::Dispatch(std::shared_ptr<LogEntry> entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued under the logger's lock, so entries are written in the order they took it.
  AsyncLogger::Instance().Queue(std::move(entry), sinks_, filter_);
}

void Logger::FormatLinePrefix(fmt::memory_buffer& out, const LogEntry& entry) {
  const time_t seconds = static_cast<time_t>(entry.time.seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03} ",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, entry.time.microseconds / 1000);
  fmt::format_to(std::back_inserter(out), "{}:{} {} [{}", static_cast<int>(getpid()),
                 entry.threadId, LevelName(entry.level), entry.component);
  if (!entry.fields.empty()) {
    out.push_back(' ');
    for (size_t i = 0; i < entry.fields.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(std::string_view(entry.fields[i].value));
    }
  }
  out.append(std::string_view("] "));
}

// ---------------------------------------------------------------------------------------------
// LogComponent

Logger::LogComponent::LogComponent(std::string name, int32_t threshold,
                                   std::shared_ptr<Logger> logger)
    : name_(std::move(name)), threshold_(threshold), logger_(std::move(logger)) {}

Logger::Fields Logger::LogComponent::GetFields() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_;
}

void Logger::LogComponent::SetFields(const Fields& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_ = fields;
}

std::shared_ptr<Logger::LogComponent> Logger::LogComponent::CreateChild(const std::string& name,
                                                                        const Fields& extra) {
  auto child = logger_->CreateComponent(name, {});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    child->SetFields(fields_);
    children_.push_back(child);
  }
  child->AddFields(extra);
  return child;
}

std::shared_ptr<Logger::LogComponent> Logger::LogComponent::CreateSubComponent(
    const std::string& suffix, const Fields& extra) {
  return CreateChild(name_ + "." + suffix, extra);
}

void Logger::LogComponent::AddFields(const Fields& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.insert(fields_.end(), fields.begin(), fields.end());
  for (auto it = children_.begin(); it != children_.end();) {
    if (auto child = it->lock()) {
      child->AddFields(fields);
      ++it;
    } else {
      it = children_.erase(it);
    }
  }
}

std::shared_ptr<Logger::LogEntry> Logger::LogComponent::NewEntry(int32_t level) {
  auto entry = AsyncLogger::Instance().NewEntry();
  entry->level = static_cast<Level>(level);
  entry->fields = fields_;
  entry->component = name_;
  entry->threadId = static_cast<uint64_t>(CurrentThreadId());
  entry->time = TimeVal::WallClockNow();
  return entry;
}

void Logger::LogComponent::EmitPlain(int32_t level, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = NewEntry(level);
  entry->message.append(std::string_view(text ? text : ""));
  logger_->Dispatch(std::move(entry));
}

void Logger::LogComponent::EmitFormatted(int32_t level, std::string_view format,
                                         fmt::format_args args) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = NewEntry(level);
  try {
    fmt::vformat_to(std::back_inserter(entry->message), format, args);
  } catch (const std::exception& e) {
    fmt::format_to(std::back_inserter(entry->message), "BAD LOG ENTRY: {}", e.what());
  }
  logger_->Dispatch(std::move(entry));
}

void Logger::LogComponent::EmitPrintf(int32_t level, std::string_view format,
                                      fmt::printf_args args) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = NewEntry(level);
  try {
    const std::string text = fmt::vsprintf(format, args);
    entry->message.append(std::string_view(text));
  } catch (const std::exception& e) {
    fmt::format_to(std::back_inserter(entry->message), "BAD LOG ENTRY: {}", e.what());
  }
  logger_->Dispatch(std::move(entry));
}

// ---------------------------------------------------------------------------------------------
// AsyncLogger

AsyncLogger& AsyncLogger::Instance() {
  static AsyncLogger* instance = new AsyncLogger();  // never destroyed: its thread outlives exit
  return *instance;
}

ThreadRunnerStdThread* AsyncLogger::Runner() {
  std::call_once(once_, [this] {
    runner_ = ThreadRunnerStdThread::Create("com.tevlo.logger.async", ThreadPriority::Normal);
  });
  return runner_.get();
}

void AsyncLogger::Queue(std::shared_ptr<Logger::LogEntry> entry,
                        std::shared_ptr<const Logger::SinkList> sinks,
                        std::shared_ptr<Logger::LogFilter> filter) {
  bool post;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    post = pending_.empty();
    pending_.push_back(Pending{std::move(entry), std::move(sinks), std::move(filter)});
  }
  if (post) Runner()->RunAsync([this] { Drain(); }, TimeVal());
}

namespace {
constexpr size_t kMaxSpareEntries = 256;
constexpr size_t kMaxSpareMessageBytes = 4096;
}  // namespace

std::shared_ptr<Logger::LogEntry> AsyncLogger::NewEntry() {
  {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    if (!spare_.empty()) {
      std::shared_ptr<Logger::LogEntry> entry = std::move(spare_.back());
      spare_.pop_back();
      return entry;
    }
  }
  return std::make_shared<Logger::LogEntry>();
}

void AsyncLogger::Drain() {
  std::vector<Pending> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(pending_);
  }
  std::vector<std::shared_ptr<Logger::LogEntry>> out;
  std::vector<std::shared_ptr<Logger::LogEntry>> done;
  for (Pending& item : batch) {
    out.clear();
    if (item.filter) {
      out = item.filter->Filter(std::move(item.entry));
    } else {
      out.push_back(std::move(item.entry));
    }
    for (auto& e : out) {
      for (const auto& sink : *item.sinks) sink->Write(*e);
      // Only an entry nobody else holds (a filter may keep one) can be reused, and not one
      // that grew a large message buffer.
      if (e.use_count() == 1 && e->message.capacity() <= kMaxSpareMessageBytes) {
        done.push_back(std::move(e));
      }
    }
  }
  for (auto& e : done) e->message.clear();
  std::lock_guard<std::mutex> lock(spare_mutex_);
  for (auto& e : done) {
    if (spare_.size() >= kMaxSpareEntries) break;
    spare_.push_back(std::move(e));
  }
}

void AsyncLogger::Flush() {
  Runner()->RunSync([] {});
}

}  // namespace zarn
