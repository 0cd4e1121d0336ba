// Runner and logger costs, each beside a reference measured in the same run:
//  - posting and running an empty task through ThreadRunnerStdThread vs asio::io_context
//    post + run on one thread (target: within 1.5x of asio). The runner hands every task to
//    its own thread, so the like-for-like reference is an io_context run by one other thread;
//    the same-thread io_context (no hand-over at all) is shown beside it as a floor;
//  - posting and dispatching an empty message to a started rtc::Thread vs the same asio
//    reference (target: within 1.5x of asio);
//  - the same through zarn::ThreadRunnerRtc (target: within 1.5x of asio): per task it adds the
//    time-ordered queue; a burst queues one wake-up message, and one turn of the thread's loop
//    runs several ready tasks while no other message waits;
//  - a log call below the threshold vs a call at a disabled level of an spdlog logger (target:
//    no slower);
//  - async logging of batches of short formatted lines to a counting sink vs spdlog's async
//    logger, each batch timed until the logger thread has handed every line to the sink
//    (target: no slower);
//  - a storm of 2,000,000 lines from 4 threads as fast as they can log, timed until written,
//    vs the same through spdlog's async logger with its default queue. Each storm runs in a
//    fresh process of this program ("--storm zarn|spdlog"), so that neither inherits the other's
//    heap. Our logger drops lines past its queue limit (the "dropped" counter) where spdlog's
//    callers wait, so a dropped line never counts as work done: the time per line that reached
//    the sink is compared (target: no slower), the share of the lines that were written is shown
//    beside it (spdlog's is 1), and the peak memory growth (target: within 2x of its).
#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BenchRatio.h"

#include "rtc/Thread.h"
#include "zarn/base/Event.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace {

constexpr int kBatch = 1000;

// Posts batches of empty tasks to a runner and waits for each batch to have run.
void PostBatchesAndRun(benchmark::State& state, zarn::ThreadRunner& runner) {
  for (auto _ : state) {
    zarn::Event done;
    int left = kBatch;
    for (int i = 0; i < kBatch; ++i) {
      runner.RunAsync([&] {
        if (--left == 0) done.Set();
      });
    }
    done.Wait(false);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_StdThreadPostAndRun(benchmark::State& state) {
  auto runner = zarn::ThreadRunnerStdThread::Create("bench", zarn::ThreadPriority::Normal);
  PostBatchesAndRun(state, *runner);
}
BENCHMARK(BM_StdThreadPostAndRun)->UseRealTime();

void BM_AsioPostToRunThread(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  for (auto _ : state) {
    zarn::Event done;
    int left = kBatch;
    for (int i = 0; i < kBatch; ++i) {
      asio::post(io, [&] {
        if (--left == 0) done.Set();
      });
    }
    done.Wait(false);
  }
  guard.reset();
  thread.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioPostToRunThread)->UseRealTime();

void BM_AsioPostAndRunSameThread(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    int left = kBatch;
    for (int i = 0; i < kBatch; ++i) asio::post(io, [&] { --left; });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(left);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioPostAndRunSameThread)->UseRealTime();

class Countdown : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override {
    if (--left == 0) done->Set();
  }
  int left = 0;
  zarn::Event* done = nullptr;
};

void BM_RtcThreadPostAndDispatch(benchmark::State& state) {
  rtc::Thread thread;
  thread.Start();
  Countdown countdown;
  for (auto _ : state) {
    zarn::Event done;
    countdown.left = kBatch;
    countdown.done = &done;
    for (int i = 0; i < kBatch; ++i) thread.Post(&countdown);
    done.Wait(false);
  }
  thread.Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RtcThreadPostAndDispatch)->UseRealTime();

void BM_RtcRunnerPostAndRun(benchmark::State& state) {
  rtc::Thread thread;
  thread.Start();
  PostBatchesAndRun(state, *zarn::ThreadRunnerRtc::RunnerFor(&thread));
  thread.Stop();
}
BENCHMARK(BM_RtcRunnerPostAndRun)->UseRealTime();

void BM_LogBelowThreshold(benchmark::State& state) {
  auto log = zarn::Logger::Instance()->CreateComponent("bench.quiet", {});
  for (auto _ : state) log->Log(zarn::Logger::Debug, "value {} {}", 42, 3.5);
}
BENCHMARK(BM_LogBelowThreshold);

void BM_SpdlogDisabledLevelReference(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("bench.quiet",
                                                 std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  for (auto _ : state) logger->debug("value {} {}", 42, 3.5);
}
BENCHMARK(BM_SpdlogDisabledLevelReference);

class CountingSink : public zarn::Logger::LogSink {
 public:
  void Write(const zarn::Logger::LogEntry& entry) override {
    benchmark::DoNotOptimize(entry.message.size());
    if (entry.component == "logger") return;  // a dropped-lines report
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> count{0};
};

class SpdlogCountingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::atomic<uint64_t> count{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    benchmark::DoNotOptimize(msg.payload.size());
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void flush_() override {}
};

// Both sides wait for their sink the same way.
void WaitForCount(const std::atomic<uint64_t>& count, uint64_t expected) {
  while (count.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
}

constexpr int kLogBatch = 1000;

void BM_AsyncLogUntilWritten(benchmark::State& state) {
  auto logger = zarn::Logger::Create();
  auto sink = std::make_shared<CountingSink>();
  logger->SetSinks({sink});
  auto log = logger->CreateComponent("bench", {{"conn", "1"}});
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLogBatch; ++i)
      log->Log(zarn::Logger::Info, "frame {} sent in {} ms", i, 5);
    expected += kLogBatch;
    WaitForCount(sink->count, expected);
  }
  state.SetItemsProcessed(state.iterations() * kLogBatch);
}
BENCHMARK(BM_AsyncLogUntilWritten)->UseRealTime();

void BM_SpdlogAsyncUntilWrittenReference(benchmark::State& state) {
  spdlog::init_thread_pool(8192, 1);
  auto sink = std::make_shared<SpdlogCountingSink>();
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLogBatch; ++i) logger->info("frame {} sent in {} ms", i, 5);
    expected += kLogBatch;
    WaitForCount(sink->count, expected);
  }
  state.SetItemsProcessed(state.iterations() * kLogBatch);
}
BENCHMARK(BM_SpdlogAsyncUntilWrittenReference)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// The storm, one per child process.

constexpr int kStormThreads = 4;
constexpr uint64_t kStormLinesPerThread = 500000;
constexpr uint64_t kStormLines = kStormThreads * kStormLinesPerThread;

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  }
  return 0;
}

// Prints "<seconds> <lines written> <growth of the peak resident size in KiB>".
int RunStorm(const std::string& kind) {
  const long before = StatusKiB("VmRSS:");
  std::atomic<uint64_t>* written = nullptr;
  std::function<void(int, uint64_t)> logLine;
  std::function<void()> drain;

  std::shared_ptr<CountingSink> ours;
  zarn::LogComponentPtr log;
  std::shared_ptr<SpdlogCountingSink> theirs;
  std::shared_ptr<spdlog::async_logger> spdlogger;
  if (kind == "zarn") {
    // The process logger as the product has it (duplicate filter), with a sink that only counts.
    ours = std::make_shared<CountingSink>();
    zarn::Logger::Instance()->SetSinks({ours});
    log = zarn::Logger::Instance()->CreateComponent("storm", {{"conn", "17"}});
    written = &ours->count;
    logLine = [&](int t, uint64_t i) {
      log->Log(zarn::Logger::Info, "frame {} of stream {} sent in {} us", i, t, 5);
    };
    drain = [] { zarn::AsyncLogger::Instance().Flush(); };
  } else if (kind == "spdlog") {
    spdlog::init_thread_pool(8192, 1);  // spdlog's default queue
    theirs = std::make_shared<SpdlogCountingSink>();
    spdlogger = std::make_shared<spdlog::async_logger>("storm", theirs, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
    written = &theirs->count;
    logLine = [&](int t, uint64_t i) {
      spdlogger->info("frame {} of stream {} sent in {} us", i, t, 5);
    };
    drain = [&] { WaitForCount(theirs->count, kStormLines); };
  } else {
    return 2;
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kStormThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kStormLinesPerThread; ++i) logLine(t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  drain();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long growth = StatusKiB("VmHWM:") - before;
  std::printf("%.9f %llu %ld\n", seconds,
              static_cast<unsigned long long>(written->load(std::memory_order_relaxed)), growth);
  std::fflush(stdout);
  std::_Exit(0);  // the logger threads are never stopped
}

std::string SelfPath() {
  std::string buffer(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buffer;
}

void Storm(benchmark::State& state, const char* kind) {
  std::string command = SelfPath();
  command.insert(0, 1, '\'');
  command.append("' --storm ").append(kind);
  double growthMiB = 0;
  double dropped = 0;
  double totalSeconds = 0;
  double totalWritten = 0;
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    double seconds = 0;
    unsigned long long written = 0;
    long growthKiB = 0;
    const int fields =
        child ? std::fscanf(child, "%lf %llu %ld", &seconds, &written, &growthKiB) : 0;
    const int status = child ? pclose(child) : -1;
    if (fields != 3 || status != 0) {
      state.SkipWithError("storm process failed");
      break;
    }
    state.SetIterationTime(seconds);
    totalSeconds += seconds;
    totalWritten += static_cast<double>(written);
    growthMiB += static_cast<double>(growthKiB) / 1024.0;
    dropped += static_cast<double>(kStormLines - written);
  }
  const double n = static_cast<double>(state.iterations());
  // Only the lines that reached the sink count as work done.
  state.SetItemsProcessed(static_cast<int64_t>(totalWritten));
  state.counters["rss_growth_MiB"] = n > 0 ? growthMiB / n : 0;
  state.counters["dropped"] = n > 0 ? dropped / n : 0;
  // Lines that reached the sink, whatever was dropped: the storm's time per written line, and
  // the share of the lines logged that were written (spdlog blocks its callers instead, so its
  // share is 1).
  state.counters["ns_per_written_line"] = totalWritten > 0 ? totalSeconds * 1e9 / totalWritten : 0;
  state.counters["written_share"] =
      n > 0 ? totalWritten / (n * static_cast<double>(kStormLines)) : 0;
}

void BM_LogStorm(benchmark::State& state) { Storm(state, "zarn"); }
BENCHMARK(BM_LogStorm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SpdlogStormReference(benchmark::State& state) { Storm(state, "spdlog"); }
BENCHMARK(BM_SpdlogStormReference)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--storm") return RunStorm(argv[2]);
  return zarn::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_StdThreadPostAndRun", "BM_AsioPostToRunThread", "time", 1.5},
          {"BM_RtcThreadPostAndDispatch", "BM_AsioPostToRunThread", "time", 1.5},
          {"BM_RtcRunnerPostAndRun", "BM_AsioPostToRunThread", "time", 1.5},
          {"BM_LogBelowThreshold", "BM_SpdlogDisabledLevelReference", "time", 1.0},
          {"BM_AsyncLogUntilWritten", "BM_SpdlogAsyncUntilWrittenReference", "time", 1.0},
          {"BM_LogStorm", "BM_SpdlogStormReference", "time", 1.0},
          {"BM_LogStorm", "BM_SpdlogStormReference", "written_share", 0},
          {"BM_LogStorm", "BM_SpdlogStormReference", "rss_growth_MiB", 2.0},
      });
}
