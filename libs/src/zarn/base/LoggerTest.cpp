#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <thread>

#include "testing/LiveHeap.h"
#include "zarn/base/Base64.h"
#include "zarn/base/Event.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using test::ScopedLogCapture;

Logger::LevelRule Rule(const char* pattern, int32_t level) {
  return Logger::LevelRule{std::regex(pattern, std::regex::ECMAScript), level};
}

TEST(LoggerTest, ThresholdIsInclusiveAndAlwaysLogPassesOff) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto log = logger->CreateComponent("comp", {});
  EXPECT_EQ(log->Threshold(), Logger::Info);
  log->Log(Logger::Info, "at threshold");
  log->Log(Logger::Debug, "below");
  logger->ApplyRegexRules({Rule("comp", Logger::Off)});
  log->Log(Logger::Error, "hidden");
  log->Log(Logger::AlwaysLog, "always");
  EXPECT_EQ(capture->Messages(), (std::vector<std::string>{"at threshold", "always"}));
}

TEST(LoggerTest, LastMatchingRuleWinsAndRulesMatchWholeNames) {
  auto logger = Logger::Create();
  logger->ApplyRegexRules({Rule(".*sess.*", 30), Rule("rtc_sess", 50), Rule("rtc", 20)});
  EXPECT_EQ(logger->CreateComponent("rtc_sess", {})->Threshold(), 50);
  EXPECT_EQ(logger->CreateComponent("sessions", {})->Threshold(), 30);
  EXPECT_EQ(logger->CreateComponent("video", {})->Threshold(), 40);
  EXPECT_EQ(logger->CreateComponent("rtc", {})->Threshold(), 20);
}

TEST(LoggerTest, RulesApplyToLiveComponentsAndUnmatchedKeepTheirThreshold) {
  auto logger = Logger::Create();
  auto a = logger->CreateComponent("alpha", {});
  auto b = logger->CreateComponent("beta", {});
  logger->ApplyRegexRules({Rule("alpha", 20), Rule("beta", 50)});
  EXPECT_EQ(a->Threshold(), 20);
  logger->ApplyRegexRules({Rule("beta", 60)});
  EXPECT_EQ(a->Threshold(), 20);  // not reset to 40
  EXPECT_EQ(b->Threshold(), 60);
  EXPECT_EQ(logger->CreateComponent("alpha2", {})->Threshold(), 40);
}

TEST(LoggerTest, ChildrenInheritFieldsAndReceiveLaterOnes) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto parent = logger->CreateComponent("rtc_control", {{"conn", "17"}});
  auto child = parent->CreateSubComponent("in", {{"dir", "in"}});
  EXPECT_EQ(child->Name(), "rtc_control.in");
  { auto dead = parent->CreateChild("gone"); }
  parent->AddFields({{"peer", "host"}});
  child->Log(Logger::Info, "x");
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fieldValues, (std::vector<std::string>{"17", "in", "host"}));
  EXPECT_EQ(parent->GetFields().size(), 2u);
}

TEST(LoggerTest, FormatsOnTheCallerAndBadTemplatesBecomeText) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto log = logger->CreateComponent("fmt", {});
  log->Log(Logger::Info, "{} and {:02} {:#x}", std::string("a"), 7, 255u);
  log->Log(Logger::Warn, "{} {}", 1);
  log->Log(Logger::Info, "plain {} stays");
  log->InfoPrintf("%s=%i", "n", 3);
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "a and 07 0xff");
  EXPECT_EQ(lines[1].message.rfind("1 BAD LOG ENTRY: ", 0), 0u) << lines[1].message;
  EXPECT_GT(lines[1].message.size(), std::string("1 BAD LOG ENTRY: ").size());
  EXPECT_EQ(lines[1].level, Logger::Warn);
  EXPECT_EQ(lines[2].message, "plain {} stays");
  EXPECT_EQ(lines[3].message, "n=3");
}

TEST(LoggerTest, LinePrefixFormat) {
  Logger::LogEntry entry;
  entry.level = static_cast<Logger::Level>(70);
  entry.component = "name";
  entry.fields = {{"conn", "17"}, {"peer", "host"}};
  entry.threadId = 9876;
  entry.time = TimeVal(1741352553, 45999);
  fmt::memory_buffer out;
  Logger::FormatLinePrefix(out, entry);
  const std::string prefix(out.data(), out.size());
  const std::regex shape(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:045 \d+:9876 UNKNOWN \[name 17 host\] )");
  EXPECT_TRUE(std::regex_match(prefix, shape)) << prefix;

  entry.fields.clear();
  entry.level = Logger::Info;
  out.clear();
  Logger::FormatLinePrefix(out, entry);
  EXPECT_NE(std::string(out.data(), out.size()).find(" INFO [name] "), std::string::npos);
}

TEST(LoggerTest, LevelNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {10, "SENSITIVE"}, {20, "TRACE"}, {30, "DEBUG"},      {40, "INFO"},   {50, "WARN"},
      {60, "ERROR"},     {255, "OFF"},  {256, "ALWAYSLOG"}, {70, "UNKNOWN"}};
  for (const auto& [level, name] : cases) EXPECT_STREQ(Logger::LevelName(level), name);
}

class CountingFilter : public Logger::LogFilter {
 public:
  void Filter(std::shared_ptr<Logger::LogEntry> entry,
              std::vector<std::shared_ptr<Logger::LogEntry>>& out) override {
    ++seen;
    if (entry->Message() == "drop") return;
    out.push_back(entry);
    out.push_back(entry);
  }
  int seen = 0;
};

TEST(LoggerTest, FilterRunsOnTheLoggerThreadBeforeTheSinks) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto filter = std::make_shared<CountingFilter>();
  logger->SetFilter(filter);
  auto log = logger->CreateComponent("f", {});
  log->Log(Logger::Info, "drop");
  log->Log(Logger::Info, "twice");
  logger->LogMessage("raw", {{"k", "v"}}, Logger::Error, "unformatted {}");
  EXPECT_EQ(capture->Messages(),
            (std::vector<std::string>{"twice", "twice", "unformatted {}", "unformatted {}"}));
  EXPECT_EQ(filter->seen, 3);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

class KeepLastFilter : public Logger::LogFilter {
 public:
  void Filter(std::shared_ptr<Logger::LogEntry> entry,
              std::vector<std::shared_ptr<Logger::LogEntry>>& out) override {
    last = entry;
    out.push_back(std::move(entry));
  }
  std::shared_ptr<Logger::LogEntry> last;
};

// Entries are reused once written: nothing of an earlier entry may leak into a later one, and
// an entry a filter still holds must stay as it was.
TEST(LoggerTest, ReusedEntriesCarryNothingOver) {
  auto logger = Logger::Create();
  test::ScopedLogCapture capture(logger);
  auto with = logger->CreateComponent("with", {{"k", "v"}});
  auto without = logger->CreateComponent("without", {});
  for (int i = 0; i < 50; ++i) {
    with->Log(Logger::Info, "a fairly long message number {} with padding", i);
    capture->Flush();
    without->Log(Logger::Info, "{}", i);
  }
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(lines[2 * i + 1].message, std::to_string(i));
    EXPECT_TRUE(lines[2 * i + 1].fieldValues.empty());
    EXPECT_EQ(lines[2 * i + 1].component, "without");
  }

  auto keep = std::make_shared<KeepLastFilter>();
  logger->SetFilter(keep);
  with->Log(Logger::Info, "kept");
  capture->Flush();
  for (int i = 0; i < 10; ++i) without->Log(Logger::Info, "other");
  capture->Flush();
  logger->SetFilter(nullptr);
  without->Log(Logger::Info, "after");
  capture->Flush();
  ASSERT_TRUE(keep->last);
  EXPECT_EQ(keep->last->Message(), "other");
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// Holds the logger thread in its first Write until released, so that a test can fill the queue.
class GateSink : public Logger::LogSink {
 public:
  void Write(const Logger::LogEntry& entry) override {
    if (!entered.Wait(TimeVal(), false)) {
      entered.Set();
      release.Wait(TimeVal::FromSeconds(30), false);
    }
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::string(entry.component) + ":" + std::string(entry.Message()));
  }
  std::vector<std::string> Lines() {
    AsyncLogger::Instance().Flush();
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  Event entered;
  Event release;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(AsyncLoggerTest, FullQueueDropsNewLinesAndReportsTheCountOnce) {
  auto logger = Logger::Create();
  auto sink = std::make_shared<GateSink>();
  logger->SetSinks({sink});
  auto log = logger->CreateComponent("storm", {});
  constexpr size_t kLimit = AsyncLogger::kQueueLimit;
  constexpr size_t kOver = 100;
  log->Log(Logger::Info, "{}", 0);
  ASSERT_TRUE(sink->entered.Wait(TimeVal::FromSeconds(30), false));
  // The line being written still takes its slot: kLimit - 1 more fit, the rest are dropped.
  for (size_t i = 1; i < kLimit + kOver; ++i) log->Log(Logger::Info, "{}", i);
  sink->release.Set();

  std::vector<std::string> expected;
  for (size_t i = 0; i < kLimit; ++i) expected.push_back("storm:" + std::to_string(i));
  expected.push_back("logger:Log queue full: dropped 100 lines");
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;

  // Once drained, the queue takes lines again and nothing more is reported.
  log->Log(Logger::Info, "again");
  lines = sink->Lines();
  EXPECT_EQ(lines.back(), "storm:again");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("logger:", 0) == 0; }),
            1);
}

// Counts the lines it is given and keeps none of them.
class TallySink : public Logger::LogSink {
 public:
  void Write(const Logger::LogEntry&) override { ++lines; }
  std::atomic<size_t> lines{0};
};

// The ring keeps an entry in each of its slots for the life of the process. Long lines going
// through every slot (as a service's real-time stack logs with every connection) must leave it
// holding what it held with short ones, not the buffer of the longest line each slot carried.
TEST(AsyncLoggerTest, LongLinesThroughEverySlotLeaveTheRingNoLarger) {
  auto logger = Logger::Create();
  auto sink = std::make_shared<TallySink>();
  logger->SetSinks({sink});
  auto log = logger->CreateComponent("long", {});
  constexpr size_t kLines = 2 * AsyncLogger::kQueueLimit;  // every slot, twice
  auto logAll = [&](const std::string& text) {
    for (size_t i = 0; i < kLines; ++i) {
      log->Log(Logger::Info, "{} {}", i, text);
      if (i % 1000 == 999) AsyncLogger::Instance().Flush();  // none dropped
    }
    AsyncLogger::Instance().Flush();
  };
  logAll("short");
  const uint64_t before = win32::sim::LiveHeapBytes();
  logAll(std::string(2000, 'x'));
  const uint64_t after = win32::sim::LiveHeapBytes();
  EXPECT_EQ(sink->lines.load(), 2 * kLines);
  // Kept per slot, the long lines' buffers were some 16 MB.
  EXPECT_LT(after, before + (size_t{1} << 20)) << "before " << before << ", after " << after;
}

// Entries are written with the sinks in force when they were logged, even when the sinks change
// while they wait in the queue.
TEST(AsyncLoggerTest, SinkChangesTakeEffectInLineWithTheEntries) {
  auto logger = Logger::Create();
  auto first = std::make_shared<GateSink>();
  auto second = std::make_shared<GateSink>();
  second->entered.Set();  // never holds
  logger->SetSinks({first});
  auto log = logger->CreateComponent("c", {});
  log->Log(Logger::Info, "held");
  ASSERT_TRUE(first->entered.Wait(TimeVal::FromSeconds(30), false));
  log->Log(Logger::Info, "a");
  logger->SetSinks({second});
  log->Log(Logger::Info, "b");
  first->release.Set();
  EXPECT_EQ(first->Lines(), (std::vector<std::string>{"c:held", "c:a"}));
  EXPECT_EQ(second->Lines(), (std::vector<std::string>{"c:b"}));
}

// Flush waits for what was queued before it, not for an empty queue: another thread that keeps
// logging must not hold it up.
TEST(AsyncLoggerTest, FlushReturnsWhileAnotherThreadKeepsLogging) {
  auto logger = Logger::Create();
  auto log = logger->CreateComponent("busy", {});
  std::atomic<bool> stop{false};
  Event started;
  std::thread thread([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      log->Log(Logger::Info, "{}", i);
      if (i == 1000) started.Set();
    }
  });
  ASSERT_TRUE(started.Wait(TimeVal::FromSeconds(30), false));
  for (int i = 0; i < 3; ++i) AsyncLogger::Instance().Flush();
  stop = true;
  thread.join();
}

// Lets a test wait for a number of lines without a Flush.
class CountingSink : public Logger::LogSink {
 public:
  void Write(const Logger::LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(entry.Message());
    if (lines.size() >= wanted) reached.Set();
  }
  // True once `count` lines in all were written, within 30 s.
  bool WaitFor(size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      wanted = count;
      reached.Reset();
      if (lines.size() >= count) return true;
    }
    return reached.Wait(TimeVal::FromSeconds(30), false);
  }
  Event reached;
  std::mutex mutex;
  size_t wanted = SIZE_MAX;
  std::vector<std::string> lines;
};

// The logger thread lingers after a pass instead of being woken for every line: lines logged
// meanwhile, one or more than a caller lets wait before it hurries the thread, all reach the
// sink in order without a Flush.
TEST(AsyncLoggerTest, LinesLoggedWhileTheLoggerThreadLingersAreWrittenWithoutAFlush) {
  auto logger = Logger::Create();
  auto sink = std::make_shared<CountingSink>();
  logger->SetSinks({sink});
  auto log = logger->CreateComponent("linger", {});
  std::vector<std::string> expected;
  for (size_t burst : {size_t{1}, size_t{1}, AsyncLogger::kLingerBacklog + 10, size_t{1}}) {
    for (size_t i = 0; i < burst; ++i) {
      expected.push_back(std::to_string(expected.size()));
      log->Log(Logger::Info, expected.back());
    }
    ASSERT_TRUE(sink->WaitFor(expected.size())) << "after a burst of " << burst;
  }
  std::lock_guard<std::mutex> lock(sink->mutex);
  EXPECT_EQ(sink->lines, expected);
}

// Many threads filling the queue at once, below its bound: every line reaches the sink, each
// thread's lines in the order it logged them, and nothing is reported dropped. The logger
// thread takes lines while others are still being queued, and gives slots back as it goes.
TEST(AsyncLoggerTest, ManyThreadsBelowTheBoundLoseNothingAndKeepTheirOrder) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto log = logger->CreateComponent("many", {{"conn", "7"}});
  constexpr int kThreads = 8;
  constexpr int kLines = static_cast<int>(AsyncLogger::kQueueLimit) / kThreads - 1;
  for (int round = 0; round < 3; ++round) {
    capture->Clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log->Log(Logger::Info, "{} {}", t, i);
      });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines)) << "round " << round;
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
      ASSERT_EQ(line.component, "many");
      ASSERT_EQ(line.fieldValues, std::vector<std::string>{"7"});
      const size_t space = line.message.find(' ');
      const int t = std::stoi(line.message.substr(0, space));
      ASSERT_EQ(std::stoi(line.message.substr(space + 1)), next[t]++) << "thread " << t;
    }
  }
}

// Tests fork without exec and go on in product code, which logs. The logger thread, woken and
// put to sleep over and over by another thread's lines, may hold a lock at the fork that nobody
// releases in the child: every child must still create components, log, change fields, flush and
// end, each within 10 s.
TEST(AsyncLoggerTest, AChildForkedWithoutExecLogsWithoutWaitingForTheParentsLocks) {
  struct LastLineSink : Logger::LogSink {
    void Write(const Logger::LogEntry& entry) override {
      std::lock_guard<std::mutex> lock(mutex);
      last.assign(entry.Message());
    }
    std::mutex mutex;
    std::string last;
  };
  auto logger = Logger::Create();
  auto sink = std::make_shared<LastLineSink>();
  logger->SetSinks({sink});
  auto log = logger->CreateComponent("parent", {{"k", "v"}});
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      log->Log(Logger::Info, "{}", i);
      // Short pauses let the logger thread go to sleep and be woken again.
      if (i % 4 == 0) std::this_thread::yield();
    }
  });
  int hung = 0;
  for (int round = 0; round < 40 && hung == 0; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto child = log->CreateChild("child", {{"round", std::to_string(round)}});
      child->Log(Logger::Info, "from the child {}", round);
      child->AddFields({{"more", "1"}});
      logger->SetSinks({});
      AsyncLogger::Instance().Flush();
      child.reset();
      ::_exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 1000 && ended == 0; ++waited) {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ++hung;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0);
  // The parent's own logging goes on.
  log->Log(Logger::Info, "after");
  AsyncLogger::Instance().Flush();
  std::lock_guard<std::mutex> lock(sink->mutex);
  EXPECT_EQ(sink->last, "after");
}

// Pool threads and the logger thread are never stopped: one that logs through the process-wide
// components while the process exits must find them alive (ASan reports a use after free else).
TEST(LoggerDeathTest, PoolThreadLoggingWhileTheProcessExitsIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Event started;
        ThreadPool::Get(ThreadPriority::Normal)->RunAsync([&started] {
          for (uint64_t i = 0;; ++i) {
            Base64DecodeToString("not base64 !");  // logs "b64_pton failed"
            Logger::Instance()->CreateComponent("exit", {})->Log(Logger::Info, "{}", i);
            if (i == 100) started.Set();
          }
        });
        started.Wait(TimeVal::FromSeconds(30), false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn
