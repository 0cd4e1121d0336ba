#include "zarn/base/Logger.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <thread>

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
  // Never destroyed: pool, broadcast and logger threads are never stopped and may still log
  // while static objects are destroyed at exit.
  static const std::shared_ptr<Logger>* const instance = new std::shared_ptr<Logger>([] {
    std::shared_ptr<Logger> logger = Create();
    logger->SetFilter(std::make_shared<DuplicateFilter>());
    return logger;
  }());
  return *instance;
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
    // Lines of this component still queued refer to its fields and logger.
    AsyncLogger::Instance().Retire(c->fields_, c->logger_);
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
  std::shared_ptr<const SinkList> list = std::make_shared<const SinkList>(std::move(sinks));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.swap(list);
    AsyncLogger::Instance().QueueChange({0, shared_from_this(), sinks_, filter_});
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
    AsyncLogger::Instance().QueueChange({0, shared_from_this(), sinks_, filter_});
  }
  // Released outside the lock, like replaced sinks.
}

std::shared_ptr<Logger::LogFilter> Logger::GetFilter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filter_;
}

void Logger::LogMessage(const std::string& component, const Fields& fields, int32_t level,
                        const char* text) {
  auto entry = std::make_shared<LogEntry>();
  entry->level = static_cast<Level>(level);
  entry->fields = fields;
  entry->component = component;
  entry->threadId = static_cast<uint64_t>(CurrentThreadId());
  entry->time = TimeVal::WallClockNow();
  entry->message.append(std::string_view(text ? text : ""));
  Dispatch(std::move(entry));
}

void Logger::Dispatch(std::shared_ptr<LogEntry> entry) {
  AsyncLogger::Instance().Queue(*this, *entry);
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
  return *fields_;
}

void Logger::LogComponent::SetFields(const Fields& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReplaceFields(fields);
}

void Logger::LogComponent::ReplaceFields(Fields fields) {
  std::shared_ptr<const Fields> list = std::make_shared<const Fields>(std::move(fields));
  AsyncLogger& queue = AsyncLogger::Instance();
  std::lock_guard<std::mutex> lock(queue.mutex_);
  fields_.swap(list);
  // Lines still queued may point at the replaced list.
  if (queue.count_ > 0) queue.retired_.push_back({queue.queued_, std::move(list), nullptr});
}

std::shared_ptr<Logger::LogComponent> Logger::LogComponent::CreateChild(const std::string& name,
                                                                        const Fields& extra) {
  auto child = logger_->CreateComponent(name, {});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    child->SetFields(*fields_);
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
  Fields all = *fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  ReplaceFields(std::move(all));
  for (auto it = children_.begin(); it != children_.end();) {
    if (auto child = it->lock()) {
      child->AddFields(fields);
      ++it;
    } else {
      it = children_.erase(it);
    }
  }
}

// The text is rendered on the caller's stack (no allocation for lines of up to 500 bytes) and
// copied into a queue slot under the queue's one lock.
void Logger::LogComponent::EmitPlain(int32_t level, const char* text) {
  AsyncLogger::Instance().Queue(*this, level, std::string_view(text ? text : ""));
}

void Logger::LogComponent::EmitFormatted(int32_t level, std::string_view format,
                                         fmt::format_args args) {
  fmt::memory_buffer text;
  try {
    fmt::vformat_to(std::back_inserter(text), format, args);
  } catch (const std::exception& e) {
    fmt::format_to(std::back_inserter(text), "BAD LOG ENTRY: {}", e.what());
  }
  AsyncLogger::Instance().Queue(*this, level, std::string_view(text.data(), text.size()));
}

void Logger::LogComponent::EmitPrintf(int32_t level, std::string_view format,
                                      fmt::printf_args args) {
  std::string text;
  try {
    text = fmt::vsprintf(format, args);
  } catch (const std::exception& e) {
    text = fmt::format("BAD LOG ENTRY: {}", e.what());
  }
  AsyncLogger::Instance().Queue(*this, level, text);
}

// ---------------------------------------------------------------------------------------------
// AsyncLogger

namespace {
// Reused entries and slots give back buffers that one long line made large.
constexpr size_t kMaxKeptMessageBytes = 4096;
// Entries kept for reuse, and entries a filter held when they were written.
constexpr size_t kMaxSpareEntries = 64;
// Turns (each yields the processor once) the logger thread looks for more lines before sleeping.
constexpr int kIdleTurnsBeforeSleep = 64;
}  // namespace

AsyncLogger& AsyncLogger::Instance() {
  static AsyncLogger* instance = new AsyncLogger();  // never destroyed: its thread outlives exit
  return *instance;
}

// The ring's storage is taken whole but its slots are made as lines first reach them: a process
// that logs a few lines and ends does not build all of them. The storage never moves, so the
// logger thread reads the slots it was handed outside the lock.
AsyncLogger::AsyncLogger() { ring_.reserve(kQueueLimit); }

ThreadRunnerStdThread* AsyncLogger::Runner() {
  std::call_once(once_, [this] {
    runner_ = ThreadRunnerStdThread::Create("com.tevlo.logger.async", ThreadPriority::Normal);
    // The thread's one task, due at once whatever the clock says: a test's manual clock must not
    // hold up the writing of log lines.
    runner_->RunAsyncAt([this] { Drain(); }, TimeVal());
  });
  return runner_.get();
}

AsyncLogger::Line* AsyncLogger::Claim(const std::shared_ptr<Logger>& logger, bool& wake) {
  wake = false;
  if (count_ >= kQueueLimit) {
    if (dropped_++ == 0) {
      droppedFrom_ = queued_;
      droppedLogger_ = logger;  // empty here: nothing is released under the lock
    }
    return nullptr;
  }
  const size_t index = (head_ + count_) % kQueueLimit;
  if (index == ring_.size()) ring_.emplace_back();  // slots are first used in order
  Line* line = ring_.data() + index;
  ++count_;
  ++queued_;
  wake = !awake_;
  awake_ = true;
  return line;
}

void AsyncLogger::Wake() {
  Runner();
  wakeUp_.notify_one();
}

bool AsyncLogger::Queue(Logger::LogComponent& component, int32_t level, std::string_view message) {
  const uint64_t threadId = static_cast<uint64_t>(CurrentThreadId());
  const TimeVal time = TimeVal::WallClockNow();
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Line* line = Claim(component.logger_, wake);
    if (!line) return false;
    // Plain pointers: the component retires its fields and logger rather than releasing them
    // while its lines wait, so a log call touches no reference count.
    line->logger = component.logger_.get();
    line->fields = component.fields_.get();
    line->component.assign(component.name_);
    line->message.assign(message);
    line->level = level;
    line->threadId = threadId;
    line->time = time;
  }
  if (wake) Wake();
  return true;
}

bool AsyncLogger::Queue(Logger& logger, const Logger::LogEntry& entry) {
  std::shared_ptr<Logger> owner = logger.shared_from_this();
  auto fields = std::make_shared<const Logger::Fields>(entry.fields);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Line* line = Claim(owner, wake);
    if (!line) return false;
    line->logger = owner.get();
    line->fields = fields.get();
    line->owner = std::move(owner);
    line->ownFields = std::move(fields);
    line->component.assign(entry.component);
    line->message.assign(entry.Message());
    line->level = entry.level;
    line->threadId = entry.threadId;
    line->time = entry.time;
  }
  if (wake) Wake();
  return true;
}

void AsyncLogger::Retire(std::shared_ptr<const Logger::Fields> fields,
                         std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return;  // nothing waits: released by the caller, after the lock
  retired_.push_back({queued_, std::move(fields), std::move(logger)});
}

void AsyncLogger::QueueChange(Change change) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change.from = queued_;
    changes_.push_back(std::move(change));
    ++changesQueued_;
    wake = !awake_;
    awake_ = true;
  }
  if (wake) Wake();
}

void AsyncLogger::Drain() {
  // Runs for the life of the process, sleeping while there is nothing to write.
  int idleTurns = 0;
  for (;;) {
    size_t first;
    size_t count;
    uint64_t number;
    std::vector<Change> changes;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (count_ == 0 && dropped_ == 0 && changes_.empty() && retired_.empty()) {
        // A burst seldom pauses for long: look again a few times before sleeping, so that its
        // callers need not wake the thread line after line.
        if (idleTurns++ < kIdleTurnsBeforeSleep) {
          lock.unlock();
          std::this_thread::yield();
          continue;
        }
        idleTurns = 0;
        awake_ = false;  // the next line or change wakes the thread
        wakeUp_.wait(lock, [this] { return awake_; });
        continue;
      }
      idleTurns = 0;
      first = head_;
      count = count_;
      number = written_;
      changes.swap(changes_);
    }
    // The slots taken here are the logger thread's until they are given back below.
    size_t applied = 0;
    auto applyChanges = [&](uint64_t upTo) {
      for (; applied < changes.size() && changes[applied].from <= upTo; ++applied) {
        Change& change = changes[applied];
        change.logger->writing_sinks_ = std::move(change.sinks);
        change.logger->writing_filter_ = std::move(change.filter);
      }
    };
    for (size_t i = 0; i < count; ++i) {
      applyChanges(number + i);
      Line& line = ring_.data()[(first + i) % kQueueLimit];
      const std::shared_ptr<Logger> owner = std::move(line.owner);
      std::shared_ptr<Logger::LogEntry> entry = Fill(line);
      line.ownFields.reset();
      Write(*line.logger, std::move(entry));
      if (line.message.capacity() > kMaxKeptMessageBytes) std::string().swap(line.message);
    }
    applyChanges(UINT64_MAX);

    uint64_t dropped = 0;
    std::shared_ptr<Logger> droppedLogger;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Reported once every line queued before the first drop has been written.
      if (dropped_ > 0 && number + count >= droppedFrom_) {
        dropped = dropped_;
        dropped_ = 0;
        droppedLogger.swap(droppedLogger_);
      }
    }
    if (dropped > 0) {
      Line report;
      report.component = "logger";
      report.message = fmt::format("Log queue full: dropped {} lines", dropped);
      report.level = Logger::Warn;
      report.threadId = static_cast<uint64_t>(CurrentThreadId());
      report.time = TimeVal::WallClockNow();
      Write(*droppedLogger, Fill(report));
    }
    // Every line of the drain is with its sinks before Flush may return.
    EndBatches();
    changes.clear();  // replaced sinks and filters go outside the lock

    bool notify;
    std::vector<Retired> released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      head_ = (head_ + count) % kQueueLimit;
      count_ -= count;
      written_ += count;
      changesApplied_ += applied;
      notify = flushWaiters_ > 0;
      auto done = std::partition(retired_.begin(), retired_.end(),
                                 [this](const Retired& r) { return r.until > written_; });
      released.assign(std::make_move_iterator(done), std::make_move_iterator(retired_.end()));
      retired_.erase(done, retired_.end());
    }
    released.clear();  // may end a logger and its sinks: outside the lock
    if (notify) flushed_.notify_all();
  }
}

std::shared_ptr<Logger::LogEntry> AsyncLogger::Fill(Line& line) {
  std::shared_ptr<Logger::LogEntry> entry;
  if (spare_.empty()) {
    entry = std::make_shared<Logger::LogEntry>();
  } else {
    entry = std::move(spare_.back());
    spare_.pop_back();
  }
  entry->level = static_cast<Logger::Level>(line.level);
  if (line.fields) {
    entry->fields = *line.fields;
  } else {
    entry->fields.clear();
  }
  entry->component.assign(line.component);
  entry->threadId = line.threadId;
  entry->time = line.time;
  entry->message.clear();
  entry->message.append(std::string_view(line.message));
  return entry;
}

void AsyncLogger::EndBatches() {
  for (const auto& sink : batchSinks_) sink->EndBatch();
  batchSinks_.clear();
}

void AsyncLogger::Write(Logger& logger, std::shared_ptr<Logger::LogEntry> entry) {
  const std::shared_ptr<const Logger::SinkList>& sinks = logger.writing_sinks_;
  if (sinks) {
    // Held until the batch ends, even when a change of sinks releases them meanwhile.
    for (const auto& sink : *sinks) {
      if (std::find(batchSinks_.begin(), batchSinks_.end(), sink) != batchSinks_.end()) continue;
      batchSinks_.push_back(sink);
      sink->BeginBatch();
    }
  }
  if (logger.writing_filter_) {
    filtered_.clear();
    logger.writing_filter_->Filter(std::move(entry), filtered_);
    for (auto& out : filtered_) {
      if (sinks) {
        for (const auto& sink : *sinks) sink->Write(*out);
      }
      Recycle(std::move(out));
    }
    filtered_.clear();
  } else {
    if (sinks) {
      for (const auto& sink : *sinks) sink->Write(*entry);
    }
    Recycle(std::move(entry));
  }
}

void AsyncLogger::Recycle(std::shared_ptr<Logger::LogEntry> entry) {
  // An entry a filter still holds must stay as it is; it is taken back once the filter lets it
  // go.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->use_count() == 1) {
      if (spare_.size() < kMaxSpareEntries) spare_.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  if (entry->message.capacity() > kMaxKeptMessageBytes) return;
  if (entry.use_count() > 1) {
    if (held_.size() < kMaxSpareEntries) held_.push_back(std::move(entry));
  } else if (spare_.size() < kMaxSpareEntries) {
    spare_.push_back(std::move(entry));
  }
}

void AsyncLogger::Flush() {
  if (Runner()->IsCurrent()) return;  // what a sink or filter logs is written after it
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t lines = queued_;
  const uint64_t changes = changesQueued_;
  ++flushWaiters_;
  flushed_.wait(lock, [&] { return written_ >= lines && changesApplied_ >= changes; });
  --flushWaiters_;
}

}  // namespace zarn
