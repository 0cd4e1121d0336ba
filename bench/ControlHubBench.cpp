// One viewer input record through the session's hub "rtc": the access check, one input
// subscriber and the relay copy for the other processes. Reference: what relaying it costs at
// the least, the copy with the hub appended, serialised and parsed again. Target: at most 2x.
// Beside it, SendPeerMessage on a stream that counts writes and the allocations they cost.
#include <benchmark/benchmark.h>

#include <string>

#include "AllocationCount.h"
#include "BenchRatio.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace {

using zarn::RtcControl;
using zarn::rtcproto::ControlPeer;
using zarn::rtcproto::ControlPeerAndEvent;

ControlPeerAndEvent InputRecord() {
  ControlPeer unit;
  auto* mouse = unit.mutable_desktop_client()->mutable_input()->mutable_mouse();
  mouse->set_x(812);
  mouse->set_y(433);
  return zarn::WrapViewerUnit(unit);
}

class InputSink : public sigslot::has_slots<> {
 public:
  void On(RtcControl*, const zarn::rtcproto::InputEvent& input) { x += input.mouse().x(); }
  int64_t x = 0;
};

void BM_HubInputRecord(benchmark::State& state) {
  auto hub = std::make_shared<RtcControl>(
      zarn::Logger::Instance()->CreateComponent("bench.hub", {}), "rtc");
  hub->GetAccessMask().Set(7, false);
  InputSink sink;
  hub->SignalInput.connect(&sink, &InputSink::On);
  size_t relayed = 0;
  auto relay = hub->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& record) { relayed += record.processed_by_size(); });
  const ControlPeerAndEvent record = InputRecord();
  for (auto _ : state) hub->ProcessControlPeerAndEvent(record);
  benchmark::DoNotOptimize(sink.x);
  if (relayed != static_cast<size_t>(state.iterations())) state.SkipWithError("not relayed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubInputRecord);

void BM_RelayCopySerializeParse(benchmark::State& state) {
  const ControlPeerAndEvent record = InputRecord();
  ControlPeerAndEvent parsed;
  std::string bytes;
  for (auto _ : state) {
    const ControlPeerAndEvent copy = zarn::WithHop(record, zarn::kHubRtc);
    copy.SerializeToString(&bytes);
    if (!parsed.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayCopySerializeParse);

class CountingStream : public zarn::ByteOutputStream {
 public:
  bool Write(const void*, uint64_t count) override {
    ++writes;
    bytes += count;
    return true;
  }
  uint64_t writes = 0;
  uint64_t bytes = 0;
};

// Input-sized and 4 KiB messages: framed on the stack up to 1 KiB, in one heap block above.
void BM_SendPeerMessage(benchmark::State& state) {
  auto hub = std::make_shared<RtcControl>(
      zarn::Logger::Instance()->CreateComponent("bench.hub", {}), "rtc");
  CountingStream stream;
  hub->SetControlStream(&stream);
  ControlPeer message;
  message.mutable_peer_signal()->set_data(std::string(static_cast<size_t>(state.range(0)), 'x'));
  stream.writes = 0;
  const int64_t before = zarn::bench::Allocations();
  for (auto _ : state) hub->SendPeerMessage(message, true);
  const int64_t allocations = zarn::bench::Allocations() - before;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["writes_per_send"] = static_cast<double>(stream.writes) / iterations;
  state.counters["allocs_per_send"] = static_cast<double>(allocations) / iterations;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendPeerMessage)->Arg(16)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_HubInputRecord", "BM_RelayCopySerializeParse", "time", 2.0}});
}
