// A physical mouse move delivered through the process's low-level mouse hook beside the same move
// with no hook set: at type 0 the hook only reports the move and lets it pass; at type 1 the hook
// procedure swallows it and posts the hand-back (its replay and the cursors' return run on the
// hook thread afterwards, untimed). Both go through the stand-in's delivery to the hook thread's
// message pump, as the system hands a move to a hook. A second reference is the same move through
// a hook that only passes it on, on a message pump thread of its own: what every hook costs
// before its procedure does anything, so the pair against it shows what ours adds.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "BenchRatio.h"
#include "win32/Cursors.h"
#include "win32/DisplaySim.h"
#include "win32/InputSim.h"
#include "win32/Windows.h"
#include "zarn/base/ThreadRunnerWin.h"
#include "zarn/protocol/rtc/input/LocalMouseControlWin.h"

namespace {

using win32::sim::MouseInput;

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench", {}); }

// Waits until everything posted to the hook thread so far ran.
void SyncHookThread() {
  std::promise<void> done;
  zarn::LLMouseHook::Instance().Runner()->RunAsync([&] { done.set_value(); });
  done.get_future().wait();
}

// One move a pixel to the side and back, so that every delivered move changes the position.
MouseInput NextMove(int64_t i) {
  return MouseInput{.pt = {static_cast<win32::LONG>(500 + (i & 1)), 500}};
}

void Prepare(zarn::LocalMouseControlWin& control, bool monitor) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}});
  win32::SetCursorPos(500, 500);
  control.SetInputBlockType(zarn::LocalMouseInterface::NoBlock);
  control.SetMonitorLocalMouse(monitor);
  SyncHookThread();
  // A hand-back window left by an earlier benchmark would turn type 0 moves into replays.
  std::this_thread::sleep_for(
      std::chrono::microseconds(zarn::LLMouseHook::kHandBackWindow.TotalMicroseconds() + 10000));
  win32::sim::ClearCalls();
}

void Finish(benchmark::State& state, zarn::LocalMouseControlWin& control) {
  control.SetInputBlockType(zarn::LocalMouseInterface::NoBlock);
  control.SetMonitorLocalMouse(false);
  SyncHookThread();
  state.SetItemsProcessed(state.iterations());
}

void BM_PhysicalMoveNoHook(benchmark::State& state) {
  zarn::LocalMouseControlWin control(Log());
  Prepare(control, false);
  if (win32::sim::HookCount(win32::WH_MOUSE_LL) != 0) {
    state.SkipWithError("a hook is set");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(win32::sim::PhysicalMouse(NextMove(++i)));
  Finish(state, control);
}

win32::LRESULT PassThrough(int code, win32::WPARAM wParam, win32::LPARAM lParam) {
  return win32::CallNextHookEx(nullptr, code, wParam, lParam);
}

void BM_PhysicalMovePassThroughHook(benchmark::State& state) {
  zarn::LocalMouseControlWin control(Log());
  Prepare(control, false);
  // The pump thread lives on to the end of the process, like the hook thread.
  static std::thread thread;
  static zarn::ThreadRunnerWin* runner = zarn::ThreadRunnerWin::Create("bench.passthrough", thread);
  if (thread.joinable()) thread.detach();
  auto onPump = [](auto task) {
    std::promise<void> done;
    runner->RunAsync([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  };
  win32::HHOOK hook = nullptr;
  onPump([&] {
    hook = win32::SetWindowsHookExW(win32::WH_MOUSE_LL, &PassThrough,
                                    win32::GetModuleHandleW(nullptr), 0);
  });
  int64_t i = 0;
  for (auto _ : state) {
    if (win32::sim::PhysicalMouse(NextMove(++i)) != 1) {
      state.SkipWithError("hook not called");
      break;
    }
  }
  onPump([&] { win32::UnhookWindowsHookEx(hook); });
  Finish(state, control);
}

void BM_PhysicalMoveHookType0(benchmark::State& state) {
  zarn::LocalMouseControlWin control(Log());
  Prepare(control, true);
  int64_t i = 0;
  for (auto _ : state) {
    if (win32::sim::PhysicalMouse(NextMove(++i)) != 1) {
      state.SkipWithError("hook not called");
      break;
    }
    if ((i & 1023) == 0) {  // the stand-in's call journal grows with every cursor query
      state.PauseTiming();
      win32::sim::ClearCalls();
      state.ResumeTiming();
    }
  }
  Finish(state, control);
}

// Each move needs the block set before it and the hand-back finished after it, so the move alone
// is timed by hand: pausing and resuming the benchmark's timer around it costs more than a
// wake-up of the hook thread and would be counted with it.
void BM_PhysicalMoveHookType1(benchmark::State& state) {
  zarn::LocalMouseControlWin control(Log());
  Prepare(control, true);
  int64_t i = 0;
  for (auto _ : state) {
    control.SetInputBlockType(zarn::LocalMouseInterface::BlockUntilMouseActivity);
    SyncHookThread();
    win32::sim::ClearCalls();
    const auto start = std::chrono::steady_clock::now();
    const int called = win32::sim::PhysicalMouse(NextMove(++i));
    const auto end = std::chrono::steady_clock::now();
    if (called != 1) {
      state.SkipWithError("hook not called");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    SyncHookThread();  // the replay and the cursors' return
  }
  Finish(state, control);
}

BENCHMARK(BM_PhysicalMoveNoHook)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhysicalMovePassThroughHook)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhysicalMoveHookType0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhysicalMoveHookType1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The stand-in's state lives under a private root for this run.
  std::string root = (std::filesystem::temp_directory_path() / "zarn-mouse-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  const int rc = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_PhysicalMoveHookType0", "BM_PhysicalMoveNoHook", "time", 2},
       {"BM_PhysicalMoveHookType1", "BM_PhysicalMoveNoHook", "time", 2},
       {"BM_PhysicalMoveHookType0", "BM_PhysicalMovePassThroughHook", "time", 2},
       {"BM_PhysicalMoveHookType1", "BM_PhysicalMovePassThroughHook", "time", 2}},
      {"--benchmark_repetitions=5"});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
