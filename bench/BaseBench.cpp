// Runner and logger costs, each beside a reference measured in the same run:
//  - posting and running an empty task through ThreadRunnerStdThread vs asio::io_context
//    post + run on one thread (target: within 1.5x of asio). The runner hands every task to
//    its own thread, so the like-for-like reference is an io_context run by one other thread;
//    the same-thread io_context (no hand-over at all) is shown beside it as a floor;
//  - posting and dispatching an empty message to a started rtc::Thread vs the same asio
//    reference (target: within 1.5x of asio);
//  - the same through zarn::ThreadRunnerRtc, shown without a target: per task it adds the
//    time-ordered queue, a wake-up message, and the clear-and-re-arm of its single delayed
//    message that keeps a burst from leaving more than one message behind (about 2x asio on a
//    desktop machine, lock hand-overs between poster and thread dominating);
//  - a log call below the threshold (target: under 5 ns);
//  - async logging of a short formatted line to a null sink vs spdlog's async logger.
#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>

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

class NullSink : public zarn::Logger::LogSink {
 public:
  void Write(const zarn::Logger::LogEntry& entry) override {
    count.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(entry.message.size());
  }
  std::atomic<uint64_t> count{0};
};

void BM_AsyncLogToNullSink(benchmark::State& state) {
  auto logger = zarn::Logger::Create();
  auto sink = std::make_shared<NullSink>();
  logger->SetSinks({sink});
  auto log = logger->CreateComponent("bench", {{"conn", "1"}});
  for (auto _ : state) log->Log(zarn::Logger::Info, "frame {} sent in {} ms", 1234, 5);
  zarn::AsyncLogger::Instance().Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncLogToNullSink)->UseRealTime();

void BM_SpdlogAsyncToNullSink(benchmark::State& state) {
  spdlog::init_thread_pool(1 << 16, 1);
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  for (auto _ : state) logger->info("frame {} sent in {} ms", 1234, 5);
  logger->flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogAsyncToNullSink)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
