// A viewer's request for 8 virtual displays of 1,024 modes each, through the virtual display
// server: validation, ownership, the plan against the held displays and the creation on a
// manager that does nothing but keep the modes. Each request names other ids than the one
// before, so every iteration removes 8 displays and creates 8. Beside it, the part no server can
// avoid: converting the request's modes into the manager's mode lists.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "BenchRatio.h"
#include "win32/RegistrySim.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/display/server/RtcVirtualDisplayServer.h"

namespace {

using zarn::VirtualDisplay;
using zarn::VirtualDisplayManager;
using zarn::VirtualDisplayMode;
using Commands = zarn::rtcproto::ControlEvent_DisplayCaptureControllerCommands;

class NullDisplay : public VirtualDisplay {
 public:
  explicit NullDisplay(zarn::SharedVirtualDisplayModes modes) : modes_(std::move(modes)) {}
  bool SetModes(const std::vector<VirtualDisplayMode>& modes) override {
    modes_ = std::make_shared<const std::vector<VirtualDisplayMode>>(modes);
    return true;
  }
  std::vector<VirtualDisplayMode> GetModes() override { return *modes_; }
  std::string GetName() override { return "null"; }

 private:
  zarn::SharedVirtualDisplayModes modes_;
};

class NullManager : public VirtualDisplayManager {
 public:
  std::shared_ptr<VirtualDisplay> CreateDisplay(const std::string&, uint32_t,
                                                zarn::SharedVirtualDisplayModes modes) override {
    return std::make_shared<NullDisplay>(std::move(modes));
  }
  bool AcquireGlobalLock(LockFailedReason* reason) override {
    *reason = LockFailedReason::None;
    return true;
  }
  bool SupportsDynamicModes() override { return false; }
};

Commands Request(uint32_t firstId) {
  Commands commands;
  auto* create = commands.mutable_virtual_displays()
                     ->mutable_virtual_display_control()
                     ->mutable_create_displays();
  for (uint32_t d = 0; d < 8; ++d) {
    auto* display = create->add_displays();
    display->set_virtual_monitor_id(firstId + d);
    for (int m = 0; m < 1024; ++m) {
      auto* mode = display->add_modes();
      mode->mutable_size()->set_width(640 + m);
      mode->mutable_size()->set_height(480 + d);
      mode->set_refresh_rate(60);
    }
  }
  return commands;
}

void BM_CreateDisplaysRequest(benchmark::State& state) {
  win32::sim::ScopedSimRoot root;
  uint32_t present = 1;
  win32::sim::RegValue value{win32::REG_DWORD, std::vector<uint8_t>(4)};
  std::memcpy(value.data.data(), &present, 4);
  win32::sim::SetRegValue(u"HKLM\\Software\\Zarn Desktop\\Connect", u"VirtualGraphicsDriverPresent",
                          value);
  zarn::test::ManualClock clock;
  zarn::test::ManualRunner runner(clock);
  auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  zarn::RtcControlRouter router(log, &runner, "rcsc");
  auto config = std::make_shared<zarn::test::InMemoryConnectConfig>();
  // A host with a real monitor: the headless fallback stays out of the measured work.
  zarn::RtcVirtualDisplayServer server(log, &runner, router, config,
                                       std::make_unique<NullManager>(), [] { return false; });
  zarn::ActiveConnectionInfo info;
  info.connectionId = "c1";
  info.authType = 1;
  router.SetActiveConnectionInfos(zarn::MakeActiveConnectionInfosMesg({info}));
  auto hub = router.GetOrCreateControl("c1");
  const Commands requests[] = {Request(0), Request(8)};
  int64_t n = 0;
  for (auto _ : state) {
    hub->OnDisplayCaptureControllerCommands(requests[n & 1]);
    if ((++n & 255) == 0) {
      // Ends the reconfigurations, so that their timers do not pile up.
      state.PauseTiming();
      runner.AdvanceMs(3000);
      state.ResumeTiming();
    }
  }
  if (server.HeldDisplayIds().size() != 8) state.SkipWithError("displays were not made");
  state.SetItemsProcessed(state.iterations());
}

// The same two requests in turn as above, so that both sides read as much memory.
void BM_ConvertModes(benchmark::State& state) {
  const Commands requests[] = {Request(0), Request(8)};
  int64_t n = 0;
  for (auto _ : state) {
    const auto& displays =
        requests[n++ & 1].virtual_displays().virtual_display_control().create_displays();
    for (const auto& display : displays.displays())
      benchmark::DoNotOptimize(zarn::RtcVirtualDisplayServer::ModesFromMessage(display.modes()));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CreateDisplaysRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertModes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_CreateDisplaysRequest", "BM_ConvertModes", "time", 2.0}});
}
