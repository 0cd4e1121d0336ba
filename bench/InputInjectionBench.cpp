// Keyboard text through the input injector beside replaying the very INPUT records it sends
// through SendInput: what the injector adds is the layout lookup and the modifier bookkeeping of
// each character. And the partner coordinate mapping of a point on the last of eight displays
// beside the one affine computation that maps it; the mapping must not allocate.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "AllocationCount.h"
#include "BenchRatio.h"
#include "win32/Input.h"
#include "win32/InputSim.h"
#include "zarn/protocol/rtc/input/CoordinateMapper.h"
#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"

namespace {

// 1,000 characters: plain letters, shifted ones and ones no US key types.
zarn::rtcproto::TextEvent MixedText() {
  static const char* const kPieces[] = {"a", "B", "c", "?", "\xC3\xA4", "7", "\xE2\x82\xAC", "Z"};
  std::string text;
  for (int i = 0; i < 1000; ++i) text += kPieces[i % 8];
  zarn::rtcproto::TextEvent event;
  event.set_text(text);
  return event;
}

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench", {}); }

// The stand-in keeps every input and call it saw: emptied between iterations, untimed.
void ForgetInputs(benchmark::State& state) {
  state.PauseTiming();
  win32::sim::Reset();
  state.ResumeTiming();
}

void BM_InjectTextEvent(benchmark::State& state) {
  zarn::RtcInputInjectorWin injector(Log());
  const auto event = MixedText();
  for (auto _ : state) {
    injector.InjectTextEvent(event);
    ForgetInputs(state);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_ReplaySendInput(benchmark::State& state) {
  zarn::RtcInputInjectorWin injector(Log());
  win32::sim::Reset();
  injector.InjectTextEvent(MixedText());
  std::vector<win32::INPUT> inputs = win32::sim::InjectedInputs();
  win32::sim::Reset();
  for (auto _ : state) {
    for (win32::INPUT& input : inputs)
      benchmark::DoNotOptimize(win32::SendInput(1, &input, sizeof input));
    ForgetInputs(state);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

zarn::rtcproto::DisplayConfigMesg EightDisplays() {
  zarn::rtcproto::DisplayConfigMesg config;
  for (int i = 0; i < 8; ++i) {
    auto* display = config.add_displays();
    display->set_id(std::to_string(i));
    display->set_flags(i == 0 ? 1 : 0);
    auto* capture = display->mutable_capture_rect();
    capture->set_x(i * 960);
    capture->set_y(0);
    capture->set_width(960);
    capture->set_height(540);
    auto* local = display->mutable_desktop_rect();
    local->set_x(i * 1920);
    local->set_y(0);
    local->set_width(1920);
    local->set_height(1080);
  }
  return config;
}

void CountAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs_per_call"] = static_cast<double>(zarn::bench::Allocations() - before) /
                                      static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_MapToLocal(benchmark::State& state) {
  zarn::CoordinateMapper mapper(Log());
  mapper.SetDisplayConfig(EightDisplays());
  zarn::DoublePoint point{7 * 960 + 480.5, 270.25};
  const int64_t before = zarn::bench::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(point);
    benchmark::DoNotOptimize(mapper.MapToLocal(point));
  }
  CountAllocations(state, before);
}

void BM_AffineMap(benchmark::State& state) {
  zarn::CoordinateMapper::DisplayRectangle last{{7 * 960, 0, 960, 540}, {7 * 1920, 0, 1920, 1080}};
  zarn::DoublePoint point{7 * 960 + 480.5, 270.25};
  const int64_t before = zarn::bench::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(point);
    benchmark::DoNotOptimize(last);
    benchmark::DoNotOptimize(zarn::DoublePoint{
        last.local.x + (point.x - last.capture.x) * last.local.width / last.capture.width,
        last.local.y + (point.y - last.capture.y) * last.local.height / last.capture.height});
  }
  CountAllocations(state, before);
}

BENCHMARK(BM_InjectTextEvent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaySendInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapToLocal);
BENCHMARK(BM_AffineMap);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_InjectTextEvent", "BM_ReplaySendInput", "time", 1.5},
                                     {"BM_MapToLocal", "BM_AffineMap", "time", 5},
                                     {"BM_MapToLocal", "BM_AffineMap", "allocs_per_call", 0}});
}
