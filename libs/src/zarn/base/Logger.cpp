#include "zarn/base/Logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "zarn/base/DuplicateFilter.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {

namespace {
// True in a process forked without exec from one whose logger was in use: it has no logger
// thread, and the locks here may have been held by the parent's threads at the fork. Its lines
// are dropped, and nothing here takes a lock in it. (The host's processes start their children
// with exec; tests fork and go on in product code.)
std::atomic<bool> forkedChild{false};
bool InForkedChild() { return forkedChild.load(std::memory_order_relaxed); }
}  // namespace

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
    // Lines of this component still queued refer to its logger.
    AsyncLogger::Instance().Retire(c->logger_);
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
  if (InForkedChild()) {
    fields_.swap(list);  // nothing logs here: no line reads the list
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queue.mutex_);
    fields_.swap(list);
  }
  // Queued lines hold copies: the replaced list goes at once.
}

std::shared_ptr<Logger::LogComponent> Logger::LogComponent::CreateChild(const std::string& name,
                                                                        const Fields& extra) {
  auto child = logger_->CreateComponent(name, {});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    child->SetFields(*fields_);
    // A long-lived component gets a child per connection: the ended ones go here, or their
    // records would pile up for the life of the process.
    std::erase_if(children_, [](const std::weak_ptr<LogComponent>& c) { return c.expired(); });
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
// copied into a queue slot's entry under the queue's one lock.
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
// Reused entries give back the buffer of a line longer than an entry holds in itself. The ring
// keeps an entry in each of its kQueueLimit slots for the life of the process: were each to keep
// the buffer of the longest line it ever carried (up to 4 KB before), the ring would grow towards
// some 40 MB one long line at a time, by tens of kilobytes a connection in a service whose
// real-time stack logs long lines.
constexpr size_t kMaxKeptMessageBytes = fmt::inline_buffer_size;
// Entries kept for reuse, and entries a filter held when they were written.
constexpr size_t kMaxSpareEntries = 64;
// A long pass gives its slots back every so many lines, so that callers need not wait for its
// end to find room.
constexpr uint64_t kFreeEvery = 256;
constexpr uint64_t kPrefetchAhead = 8;
// Looks at the queue taken by the logger thread before it lingers: a line that follows within a
// few microseconds belongs to the same burst, and a burst is not held up by the linger.
constexpr int kLooksBeforeLinger = 128;

inline void PauseBetweenLooks() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

AsyncLogger& AsyncLogger::Instance() {
  static AsyncLogger* instance = new AsyncLogger();  // never destroyed: its thread outlives exit
  return *instance;
}

// A slot's entry, the large part, is made when a line first reaches it.
AsyncLogger::AsyncLogger() {
  // Only an atomic store in the child: all that is safe to do there.
  ::pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true, std::memory_order_relaxed); });
}

ThreadRunnerStdThread* AsyncLogger::Runner() {
  std::call_once(once_, [this] {
    runner_ = ThreadRunnerStdThread::Create("com.tevlo.logger.async", ThreadPriority::Normal);
    // The thread's one task, due at once whatever the clock says: a test's manual clock must not
    // hold up the writing of log lines.
    runner_->RunAsyncAt([this] { Drain(); }, TimeVal());
    started_.store(true, std::memory_order_release);
  });
  return runner_.get();
}

AsyncLogger::Slot* AsyncLogger::Claim(const std::shared_ptr<Logger>& logger, uint64_t& number) {
  // The slots of the lines still waiting, and of the ones being written, are taken.
  if (queued_ - freed_.load(std::memory_order_acquire) >= kQueueLimit) {
    if (dropped_++ == 0) {
      droppedFrom_ = queued_;
      droppedLogger_ = logger;  // empty here: nothing is released under the lock
    }
    NoteControl();
    return nullptr;
  }
  number = queued_++;
  std::atomic<Slot*>& block = blocks_[number % kQueueLimit / kSlotsPerBlock];
  if (!block.load(std::memory_order_relaxed)) {
    // Published before any line in it is marked ready: the logger thread reads the marks
    // without the lock.
    block.store(new Slot[kSlotsPerBlock], std::memory_order_release);
  }
  Slot* slot = block.load(std::memory_order_relaxed) + number % kSlotsPerBlock;
  if (!slot->entry) slot->entry = std::make_shared<Logger::LogEntry>();
  return slot;
}

void AsyncLogger::NoteControl() {
  if (!control_.load(std::memory_order_relaxed)) control_.store(true);
}

void AsyncLogger::Wake(bool urgent) {
  if (!started_.load(std::memory_order_acquire)) Runner();
  // Pairs with the logger thread's announcement before it looks for work a last time: either it
  // sees the line or this sees it sleeping.
  int state = state_.load();
  if (state == kRunning || (state == kLingering && !urgent)) return;
  if (state_.compare_exchange_strong(state, kRunning)) wakeUp_.Set();
}

void AsyncLogger::WakeForLine(uint64_t number) {
  // A lingering logger thread writes the line soon; it is hurried only when the queue fills.
  Wake(number + 1 - written_.load(std::memory_order_relaxed) >= kLingerBacklog);
}

bool AsyncLogger::Queue(Logger::LogComponent& component, int32_t level, std::string_view message) {
  if (InForkedChild()) return false;
  const uint64_t threadId = static_cast<uint64_t>(CurrentThreadId());
  const TimeVal time = TimeVal::WallClockNow();
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Claim(component.logger_, number);
    if (!slot) return false;
    // A plain pointer: the component retires its logger rather than releasing it while its lines
    // wait, so a log call touches no reference count.
    slot->logger = component.logger_.get();
    Logger::LogEntry& entry = *slot->entry;
    entry.level = static_cast<Logger::Level>(level);
    entry.fields = *component.fields_;
    entry.component.assign(component.name_);
    entry.threadId = threadId;
    entry.time = time;
    entry.message.clear();
    entry.message.append(message);
    slot->ready.store(number + 1);
  }
  WakeForLine(number);
  return true;
}

bool AsyncLogger::Queue(Logger& logger, const Logger::LogEntry& source) {
  if (InForkedChild()) return false;
  std::shared_ptr<Logger> owner = logger.shared_from_this();
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Claim(owner, number);
    if (!slot) return false;
    slot->logger = owner.get();
    slot->owner = std::move(owner);
    Logger::LogEntry& entry = *slot->entry;
    entry.level = source.level;
    entry.fields = source.fields;
    entry.component.assign(source.component);
    entry.threadId = source.threadId;
    entry.time = source.time;
    entry.message.clear();
    entry.message.append(source.Message());
    slot->ready.store(number + 1);
  }
  WakeForLine(number);
  return true;
}

void AsyncLogger::Retire(std::shared_ptr<Logger> logger) {
  if (InForkedChild()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing waits: released by the caller, after the lock.
    if (queued_ == written_.load(std::memory_order_acquire)) return;
    retired_.push_back({queued_, std::move(logger)});
    NoteControl();
  }
  Wake(false);
}

void AsyncLogger::QueueChange(Change change) {
  if (InForkedChild()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change.from = queued_;
    changes_.push_back(std::move(change));
    ++changesQueued_;
    changePending_.store(true);
    NoteControl();
  }
  Wake(false);
}

bool AsyncLogger::HasWork(uint64_t next) const {
  const Slot* slot = SlotOf(next);
  return (slot && slot->ready.load() == next + 1) || control_.load();
}

void AsyncLogger::Drain() {
  // Runs for the life of the process, sleeping while there is nothing to write.
  bool lingered = true;
  for (;;) {
    uint64_t end = next_;
    while (end - next_ < kQueueLimit) {
      const Slot* slot = SlotOf(end);
      if (!slot || slot->ready.load(std::memory_order_acquire) != end + 1) break;
      ++end;
    }
    // Looked at after the lines: a change queued before a line taken here is seen.
    const bool control = control_.load();
    if (end == next_ && !control) {
      if (!lingered) {
        // Lines logged soon after a pass are written together at the end of the linger, and
        // their callers make no system call to wake this thread.
        lingered = true;
        bool more = false;
        for (int look = 0; look < kLooksBeforeLinger && !more; ++look) {
          PauseBetweenLooks();
          more = HasWork(next_);
        }
        if (more) continue;
        state_.store(kLingering);
        if (!HasWork(next_)) wakeUp_.Wait(kLinger, true);
        state_.store(kRunning);
        continue;
      }
      // Announced before the last look: a caller that this look misses sees the flag and sets
      // the event, so the wait returns at once. The wait does not spin or yield first.
      state_.store(kSleeping);
      if (!HasWork(next_)) wakeUp_.Wait(true);
      state_.store(kRunning);
      continue;
    }
    lingered = false;

    uint64_t dropped = 0;
    std::shared_ptr<Logger> droppedLogger;
    if (control) {
      // Waiting for the callers' lock only when it matters: a change must be in force in line
      // with the entries, and a Flush waits for the drop report. Otherwise a busy lock is left
      // for the next pass.
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      if (end == next_ || changePending_.load() || flushWaiters_.load() > 0) {
        lock.lock();
      } else {
        (void)lock.try_lock();
      }
      if (lock.owns_lock()) {
        // Every line claimed so far was filled under this lock.
        end = queued_;
        applying_.swap(changes_);
        changePending_.store(false);
        // Reported once every line queued before the first drop has been written.
        if (dropped_ > 0 && end >= droppedFrom_) {
          dropped = dropped_;
          dropped_ = 0;
          droppedLogger.swap(droppedLogger_);
        }
        auto done = std::partition(retired_.begin(), retired_.end(),
                                   [end](const Retired& r) { return r.until > end; });
        released_.assign(std::make_move_iterator(done), std::make_move_iterator(retired_.end()));
        retired_.erase(done, retired_.end());
        control_.store(dropped_ > 0 || !retired_.empty());
      }
    }

    // The slots up to `end` are the logger thread's until written_ gives them back.
    size_t applied = 0;
    auto applyChanges = [&](uint64_t upTo) {
      for (; applied < applying_.size() && applying_[applied].from <= upTo; ++applied) {
        Change& change = applying_[applied];
        change.logger->writing_sinks_ = std::move(change.sinks);
        change.logger->writing_filter_ = std::move(change.filter);
      }
    };
    for (uint64_t number = next_; number < end; ++number) {
      applyChanges(number);
      if (number + kPrefetchAhead < end) {
        // Entries were filled on other processors: ask for a later one's lines now, so that they
        // arrive while this one is written.
        const char* ahead =
            reinterpret_cast<const char*>(SlotOf(number + kPrefetchAhead)->entry.get());
        for (int line = 0; line < 4; ++line) __builtin_prefetch(ahead + 64 * line - 16);
      }
      Slot& slot = *SlotOf(number);
      Write(*slot.logger, slot.entry);
      if (slot.entry.use_count() > 1) {
        // A filter still holds it: it must stay as it is.
        Recycle(std::move(slot.entry));
      } else if (slot.entry->message.capacity() > kMaxKeptMessageBytes) {
        slot.entry.reset();
      }
      slot.owner.reset();
      if ((number + 1) % kFreeEvery == 0) freed_.store(number + 1, std::memory_order_release);
    }
    applyChanges(UINT64_MAX);
    next_ = end;

    if (dropped > 0) {
      std::shared_ptr<Logger::LogEntry> report = SpareEntry();
      report->level = Logger::Warn;
      report->fields.clear();
      report->component = "logger";
      report->threadId = static_cast<uint64_t>(CurrentThreadId());
      report->time = TimeVal::WallClockNow();
      report->message.clear();
      fmt::format_to(std::back_inserter(report->message), "Log queue full: dropped {} lines",
                     dropped);
      Write(*droppedLogger, report);
      Recycle(std::move(report));
    }
    // Every line of the pass is with its sinks before Flush may return.
    EndBatches();
    applying_.clear();  // replaced sinks and filters go outside the lock

    // Gives the slots back; then a Flush waiting for them is told.
    freed_.store(end, std::memory_order_release);
    written_.store(end);
    if (applied > 0 || flushWaiters_.load() > 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        changesApplied_ += applied;
      }
      flushed_.notify_all();
    }
    released_.clear();  // may end a logger and its sinks: outside the lock
    droppedLogger.reset();
  }
}

std::shared_ptr<Logger::LogEntry> AsyncLogger::SpareEntry() {
  if (spare_.empty()) return std::make_shared<Logger::LogEntry>();
  std::shared_ptr<Logger::LogEntry> entry = std::move(spare_.back());
  spare_.pop_back();
  return entry;
}

void AsyncLogger::EndBatches() {
  for (const auto& sink : batchSinks_) sink->EndBatch();
  batchSinks_.clear();
  batchedList_ = nullptr;
}

void AsyncLogger::Write(Logger& logger, const std::shared_ptr<Logger::LogEntry>& entry) {
  const std::shared_ptr<const Logger::SinkList>& sinks = logger.writing_sinks_;
  if (sinks && sinks.get() != batchedList_) {
    // Held until the batch ends, even when a change of sinks releases them meanwhile.
    for (const auto& sink : *sinks) {
      if (std::find(batchSinks_.begin(), batchSinks_.end(), sink) != batchSinks_.end()) continue;
      batchSinks_.push_back(sink);
      sink->BeginBatch();
    }
    batchedList_ = sinks.get();
  }
  if (logger.writing_filter_) {
    filtered_.clear();
    logger.writing_filter_->Filter(entry, filtered_);
    for (auto& out : filtered_) {
      if (sinks) {
        for (const auto& sink : *sinks) sink->Write(*out);
      }
      if (out != entry) Recycle(std::move(out));
    }
    filtered_.clear();
  } else if (sinks) {
    for (const auto& sink : *sinks) sink->Write(*entry);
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
  if (!entry || entry->message.capacity() > kMaxKeptMessageBytes) return;
  if (entry.use_count() > 1) {
    if (held_.size() < kMaxSpareEntries) held_.push_back(std::move(entry));
  } else if (spare_.size() < kMaxSpareEntries) {
    spare_.push_back(std::move(entry));
  }
}

void AsyncLogger::Flush() {
  if (InForkedChild()) return;
  if (Runner()->IsCurrent()) return;  // what a sink or filter logs is written after it
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t lines = queued_;
  const uint64_t changes = changesQueued_;
  ++flushWaiters_;
  // Not left to the end of a linger.
  Wake(true);
  // The logger thread gives its slots back before it looks for waiters: either it sees this one
  // or this sees the lines written.
  flushed_.wait(lock, [&] { return written_.load() >= lines && changesApplied_ >= changes; });
  --flushWaiters_;
}

}  // namespace zarn
