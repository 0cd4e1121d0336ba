// Message-queue costs of the rtc layer, each beside a reference measured in the same run:
//  - posting and dispatching an empty message to a started rtc::Thread vs asio::io_context
//    post to a thread running it (target: within 1.5x of asio);
//  - the same through zarn::ThreadRunnerRtc, shown beside them without a target: per task it
//    adds the time-ordered queue, a wake-up message, and the clear-and-re-arm of its single
//    delayed message that keeps a burst from leaving more than one message behind (about 2x
//    asio on a desktop machine, lock hand-overs between poster and thread dominating).
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <thread>

#include "rtc/Thread.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerRtc.h"

namespace {

constexpr int kBatch = 1000;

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
  zarn::ThreadRunnerRtc* runner = zarn::ThreadRunnerRtc::RunnerFor(&thread);
  for (auto _ : state) {
    zarn::Event done;
    int left = kBatch;
    for (int i = 0; i < kBatch; ++i) {
      runner->RunAsync([&] {
        if (--left == 0) done.Set();
      });
    }
    done.Wait(false);
  }
  thread.Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RtcRunnerPostAndRun)->UseRealTime();

void BM_AsioPostToRunThreadReference(benchmark::State& state) {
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
BENCHMARK(BM_AsioPostToRunThreadReference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
