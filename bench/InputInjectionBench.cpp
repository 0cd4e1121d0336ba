// One key event of the viewer from the hub (the control's message handling, the access check,
// the injector's desktop switch and wake-up) to SendInput, beside a direct SendInput of the same
// input: the median time each takes, and what the hub's path adds.
//
// Keyboard text through the input injector beside replaying the very INPUT records it sends
// through SendInput: what the injector adds is the layout lookup and the modifier bookkeeping of
// each character. And the partner coordinate mapping of a point on the last of eight displays
// beside the one affine computation that maps it; the mapping must not allocate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "BenchRatio.h"
#include "win32/Input.h"
#include "win32/InputSim.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/input/CoordinateMapper.h"
#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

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

double MedianMicros(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

void BM_HubKeyEventToSendInput(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto control = std::make_shared<zarn::RtcControl>(Log(), "dp");
  control->GetAccessMask().Set(0xFFFF, false);
  zarn::RtcInputInjectorWin injector(Log());
  injector.SetControl(control);
  // KeyA, pressed: one keyboard input.
  zarn::rtcproto::ControlPeer unit;
  auto* key = unit.mutable_desktop_client()->mutable_input()->mutable_key();
  key->set_usb_usage(0x70004);
  key->set_pressed(true);
  win32::sim::Reset();
  control->HandlePeerMessage(unit);
  std::vector<win32::INPUT> inputs = win32::sim::InjectedInputs();
  if (inputs.size() != 1) {
    state.SkipWithError("the key event gave no single input");
    return;
  }
  win32::INPUT input = inputs[0];
  std::vector<double> hub, direct;
  for (auto _ : state) {
    win32::sim::Reset();
    const auto start = Clock::now();
    control->HandlePeerMessage(unit);
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(win32::SendInput(1, &input, sizeof input));
    const auto end = Clock::now();
    hub.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    direct.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  const double hubMedian = MedianMicros(hub), directMedian = MedianMicros(direct);
  state.counters["hub_median_us"] = hubMedian;
  state.counters["direct_median_us"] = directMedian;
  state.counters["added_median_us"] = hubMedian - directMedian;
  state.counters["ratio"] = directMedian > 0 ? hubMedian / directMedian : 0;
  injector.SetControl(nullptr);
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

// The calling thread's allocations: the mapping runs on it, while the logger's thread may
// allocate meanwhile.
void CountAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs_per_call"] =
      static_cast<double>(zarn::bench::ThreadAllocations() - before) /
      static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_MapToLocal(benchmark::State& state) {
  zarn::CoordinateMapper mapper(Log());
  mapper.SetDisplayConfig(EightDisplays());
  zarn::DoublePoint point{7 * 960 + 480.5, 270.25};
  const int64_t before = zarn::bench::ThreadAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(point);
    benchmark::DoNotOptimize(mapper.MapToLocal(point));
  }
  CountAllocations(state, before);
}

void BM_AffineMap(benchmark::State& state) {
  zarn::CoordinateMapper::DisplayRectangle last{{7 * 960, 0, 960, 540}, {7 * 1920, 0, 1920, 1080}};
  zarn::DoublePoint point{7 * 960 + 480.5, 270.25};
  const int64_t before = zarn::bench::ThreadAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(point);
    benchmark::DoNotOptimize(last);
    benchmark::DoNotOptimize(zarn::DoublePoint{
        last.local.x + (point.x - last.capture.x) * last.local.width / last.capture.width,
        last.local.y + (point.y - last.capture.y) * last.local.height / last.capture.height});
  }
  CountAllocations(state, before);
}

BENCHMARK(BM_HubKeyEventToSendInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InjectTextEvent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaySendInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapToLocal);
BENCHMARK(BM_AffineMap);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_HubKeyEventToSendInput", "direct SendInput", "inline:ratio", 0},
       {"BM_HubKeyEventToSendInput", "direct SendInput + 50 us", "inline:added_median_us", 50},
       {"BM_InjectTextEvent", "BM_ReplaySendInput", "time", 1.5},
       {"BM_MapToLocal", "BM_AffineMap", "time", 5},
       {"BM_MapToLocal", "BM_AffineMap", "allocs_per_call", 1}});
}
