// One mouse move of the partner that drives the pointer, with five partners present: relayed to
// the four others through their hubs (each writing its framed message to the viewer's stream)
// and injected once through the agent's own hub (whose relay record is serialised for the pipe).
// Reference: building and serialising those five messages directly (the injection as the relay
// record the pipe carries). Target: at most 1.5x.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "win32/RegistrySim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/messages/MultiPartnerMessages.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerControl.h"

namespace {

using zarn::rtcproto::ControlPeer;
using zarn::rtcproto::MouseEvent;

constexpr int kPartners = 5;
// Delayed focus re-evaluations pile up while the manual clock stands; they are run off untimed.
constexpr int64_t kMovesPerDrain = 512;

class SerialisingStream : public zarn::ByteOutputStream {
 public:
  bool Write(const void*, uint64_t count) override {
    bytes += count;
    return true;
  }
  uint64_t bytes = 0;
};

MouseEvent Move(int64_t i) {
  MouseEvent event;
  const double x = 400 + static_cast<double>(i % 300);
  event.set_x(static_cast<int32_t>(x));
  event.set_y(300);
  event.mutable_position()->set_x(x);
  event.mutable_position()->set_y(300.5);
  return event;
}

void BM_PartnerMouseMove(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  // Windows keeps no record of the calls; nothing here reads the stand-in's.
  win32::sim::KeepCallJournal(false);
  // A console host has the Terminal Server's glass session: each focus decision opens the key,
  // reads the value and compares it with this process's session, as on Windows.
  const uint32_t session = win32::sim::CurrentIdentity().session;
  win32::sim::SetRegValue(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                          u"GlassSessionId",
                          {win32::REG_DWORD,
                           {static_cast<uint8_t>(session), static_cast<uint8_t>(session >> 8),
                            static_cast<uint8_t>(session >> 16), static_cast<uint8_t>(session >> 24)}});
  zarn::test::ManualClock clock;
  zarn::test::ManualRunner runner(clock);
  auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  zarn::MultiPartnerControl control(log, nullptr, nullptr, &runner);
  auto local = std::make_shared<zarn::RtcControl>(log, "mpic");
  std::string pipe;
  size_t injected = 0;
  auto relay = local->OnControlPeerAndEvent.connect(
      [&](const zarn::rtcproto::ControlPeerAndEvent& record) {
        record.SerializeToString(&pipe);
        ++injected;
      });
  control.localControl = local;
  std::vector<std::shared_ptr<zarn::RtcControl>> hubs;
  std::vector<std::unique_ptr<SerialisingStream>> streams;
  std::shared_ptr<zarn::MultiPartnerControl::PartnerInfo> mover;
  for (int i = 0; i < kPartners; ++i) {
    hubs.push_back(std::make_shared<zarn::RtcControl>(log, "rcsc:c" + std::to_string(i)));
    streams.push_back(std::make_unique<SerialisingStream>());
    hubs.back()->SetControlStream(streams.back().get());
    auto entry = control.AddPartner("c" + std::to_string(i), hubs.back(), "First", "Last", "");
    if (i == 0) mover = entry;
  }
  runner.RunUntilIdle();
  control.ProcessMouseEvent(mover, Move(0));  // it takes the focus
  injected = 0;

  int64_t i = 0;
  for (auto _ : state) {
    control.ProcessMouseEvent(mover, Move(++i));
    if (i % kMovesPerDrain == 0) {
      state.PauseTiming();
      runner.AdvanceMs(300);
      state.ResumeTiming();
    }
  }
  if (injected != static_cast<size_t>(state.iterations())) state.SkipWithError("not injected");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartnerMouseMove);

void BM_BuildAndSerialiseFiveMessages(benchmark::State& state) {
  std::string bytes;
  int64_t i = 0;
  for (auto _ : state) {
    const MouseEvent move = Move(++i);
    for (int p = 1; p < kPartners; ++p) {
      ControlPeer peer;
      *peer.mutable_multi_partner() = zarn::MakePartnerPointerInput(
          "c0", move, move.position().x(), move.position().y());
      peer.SerializeToString(&bytes);
      benchmark::DoNotOptimize(bytes);
    }
    // The injection travels to the injector as the agent hub's relay record: the event in an
    // envelope naming the hub it came through, which is what keeps it from coming back.
    zarn::rtcproto::ControlPeerAndEvent injection;
    injection.add_processed_by("mpic");
    *injection.mutable_event()->mutable_input_injector_control()->mutable_input()->mutable_mouse() =
        move;
    injection.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndSerialiseFiveMessages);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_PartnerMouseMove", "BM_BuildAndSerialiseFiveMessages", "time", 1.5}});
}
