#include "zarn/protocol/rtc/input/LocalMouseControlWin.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <vector>

#include "win32/CursorsSim.h"
#include "win32/DisplaySim.h"
#include "win32/InputSim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/input/LocalMouseServer.h"
#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

using win32::sim::MouseInput;
using Block = LocalMouseInterface::InputBlockType;

struct Seen {
  double x, y;
  int button;
  bool pressed;
  bool blocked;
};

// Drives the process's hook on its own thread. The hook outlives every test, so each one starts
// on a later manual time (a hand-back window of an earlier test never reaches into it) and
// leaves the hook removed and unblocked.
class LocalMouseTest : public ::testing::Test {
 protected:
  LocalMouseTest() : clock_(TimeVal(1000 + 100 * ++runs_, 0)) {
    Logger::Instance()->ApplyRegexRules({{std::regex("localmouse.*"), Logger::Trace}});
    win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}});
    win32::SetCursorPos(500, 500);
    connections_.Add(hook_.LocalMouseEvent.connect([this](const rtcproto::MouseEvent& e, bool b) {
      std::lock_guard lock(mutex_);
      seen_.push_back(
          {e.position().x(), e.position().y(), static_cast<int>(e.button()), e.pressed(), b});
    }));
    OnHookThread([this] { hook_.InstallHook(true); });
    win32::sim::ClearCalls();
  }
  ~LocalMouseTest() override {
    OnHookThread([this] {
      hook_.SetMouseInputBlockType(LocalMouseInterface::NoBlock);
      hook_.InstallHook(false);
    });
    connections_.DisconnectAll(true);
    Logger::Instance()->ApplyRegexRules({});
  }

  // Runs `task` on the hook thread after everything posted there before.
  void OnHookThread(std::function<void()> task = [] {}) {
    std::promise<void> done;
    hook_.Runner()->RunAsync([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::vector<Seen> TakeSeen() {
    OnHookThread();
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  win32::POINT Cursor() {
    OnHookThread();
    win32::POINT at{};
    win32::GetCursorPos(&at);
    return at;
  }
  size_t Replays() {
    OnHookThread();
    return win32::sim::InjectedInputs().size();
  }

  static inline int runs_ = 0;
  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ScopedLogCapture log_;
  LLMouseHook& hook_ = LLMouseHook::Instance();
  SignalConnections connections_{nullptr, "test"};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(LocalMouseTest, BlockUntilActivityHandsBackOnTheFirstMoveAndReplaysTheNext150Ms) {
  OnHookThread(
      [this] { hook_.SetMouseInputBlockType(LocalMouseInterface::BlockUntilMouseActivity); });
  EXPECT_EQ(win32::sim::SystemCursors().size(), 17u);

  ASSERT_EQ(win32::sim::PhysicalMouse(MouseInput{.pt = {510, 505}}), 1);
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::make_tuple(seen[0].x, seen[0].y, seen[0].blocked),
            std::make_tuple(510.0, 505.0, false));
  // Replayed as one absolute move at the virtual position; the block is over.
  const auto injected = win32::sim::InjectedInputs();
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].mi.dwFlags, 0xC001u);
  EXPECT_EQ(Cursor(), (win32::POINT{510, 505}));
  EXPECT_TRUE(win32::sim::SystemCursors().empty());

  // Within the hand-back window physical input is swallowed and replayed as injected input.
  clock_.AdvanceMs(100);
  win32::sim::PhysicalMouse(MouseInput{.pt = {600, 600}});
  EXPECT_EQ(Replays(), 2u);
  EXPECT_EQ(Cursor(), (win32::POINT{600, 600}));
  EXPECT_FALSE(TakeSeen().at(0).blocked);

  // Later it passes by itself.
  clock_.AdvanceMs(100);
  win32::sim::PhysicalMouse(MouseInput{.pt = {700, 650}});
  EXPECT_EQ(Replays(), 2u);
  EXPECT_EQ(Cursor(), (win32::POINT{700, 650}));
}

TEST_F(LocalMouseTest, BlockUntilClickReportsMovesBlockedAndReplaysTheFirstPress) {
  OnHookThread([this] { hook_.SetMouseInputBlockType(LocalMouseInterface::BlockUntilMouseClick); });
  // Each physical move arrives as the unmoved cursor plus the hand's movement.
  win32::sim::PhysicalMouse(MouseInput{.pt = {520, 500}});
  win32::sim::PhysicalMouse(MouseInput{.pt = {510, 510}});
  EXPECT_EQ(Cursor(), (win32::POINT{500, 500}));  // the real cursor stays
  win32::sim::PhysicalMouse(MouseInput{.message = win32::WM_RBUTTONDOWN, .pt = {500, 500}});
  const auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].blocked);
  EXPECT_TRUE(seen[1].blocked);
  EXPECT_EQ(std::make_tuple(seen[2].x, seen[2].y, seen[2].button, seen[2].pressed, seen[2].blocked),
            std::make_tuple(530.0, 510.0, 3, true, false));
  const auto injected = win32::sim::InjectedInputs();
  ASSERT_EQ(injected.size(), 2u);  // the move, then the move with the press
  EXPECT_EQ(injected[1].mi.dwFlags, 0xC001u | win32::MOUSEEVENTF_RIGHTDOWN);
  EXPECT_EQ(Cursor(), (win32::POINT{530, 510}));
  EXPECT_TRUE(win32::sim::SystemCursors().empty());
}

TEST_F(LocalMouseTest, BlockAlwaysSwallowsPhysicalInputAndLetsInjectedInputPassUnreported) {
  OnHookThread([this] { hook_.SetMouseInputBlockType(LocalMouseInterface::BlockAlways); });
  win32::sim::PhysicalMouse(MouseInput{.message = win32::WM_LBUTTONDOWN, .pt = {10, 10}});
  win32::sim::PhysicalMouse(MouseInput{.pt = {20, 20}});
  win32::sim::PhysicalMouse(MouseInput{.pt = {900, 900}, .injected = true});
  const auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].blocked && seen[1].blocked);
  EXPECT_EQ(Cursor(), (win32::POINT{900, 900}));
  EXPECT_TRUE(win32::sim::InjectedInputs().empty());
  EXPECT_EQ(win32::sim::SystemCursors().size(), 17u);
}

TEST_F(LocalMouseTest, BlockingTwiceHidesTheCursorsOnceAndMonitoringTwiceHooksOnce) {
  OnHookThread([this] {
    hook_.SetMouseInputBlockType(LocalMouseInterface::BlockUntilMouseActivity);
    hook_.SetMouseInputBlockType(LocalMouseInterface::BlockUntilMouseActivity);
  });
  const auto calls = win32::sim::Calls("SetSystemCursor");
  ASSERT_EQ(calls.size(), 17u);
  EXPECT_EQ(calls[12].subject, "32648");  // the order the system cursors are replaced in
  OnHookThread([this] { hook_.SetMouseInputBlockType(LocalMouseInterface::NoBlock); });
  EXPECT_TRUE(win32::sim::SystemCursors().empty());

  OnHookThread([this] { hook_.InstallHook(true); });
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 1);
  EXPECT_TRUE(log_->Contains("Hook already installed", "localmouse_ll"));
}

// Every mouse event of the machine waits for the hook thread while the hook is set.
TEST_F(LocalMouseTest, TheHookThreadRunsAtTheHighestPriority) {
  int priority = 0;
  OnHookThread([&] { priority = win32::GetThreadPriority(win32::GetCurrentThread()); });
  EXPECT_EQ(priority, win32::THREAD_PRIORITY_HIGHEST);
}

// The desktop proxy's server with the agent's requests arriving on the session's control.
class LocalMouseRelayTest : public LocalMouseTest {
 protected:
  LocalMouseRelayTest() {
    control_->SetRunner(&runner_);
    connections_.Add(
        control_->OnLocalMouseEvent.connect([this](const rtcproto::MouseEvent& e, bool b) {
          relayed_.push_back({e.has_position() ? e.position().x() : -1, e.position().y(),
                              static_cast<int>(e.button()), e.has_x(), b});
        }));
  }

  void Request(std::optional<bool> monitor, std::optional<int> block) {
    rtcproto::ControlEvent_LocalMouseControlEvent event;
    if (monitor) event.set_monitor_local_mouse(*monitor);
    if (block) event.set_input_block_type(*block);
    control_->SignalLocalMouseControl(control_.get(), event);
  }

  test::ManualRunner runner_{clock_};
  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log, "rtc");
  std::vector<Seen> relayed_;  // `pressed` holds whether fields 1 and 2 were set
};

TEST_F(LocalMouseRelayTest, MonitoringHooksAndReportsThePositionThenBlocks) {
  OnHookThread([this] { hook_.InstallHook(false); });
  auto server = std::make_unique<LocalMouseServer>(log);
  server->SetControl(control_);
  Request(true, LocalMouseInterface::BlockAlways);
  ASSERT_EQ(relayed_.size(), 1u);  // only field 24, not blocked
  EXPECT_EQ(std::make_tuple(relayed_[0].x, relayed_[0].y, relayed_[0].pressed, relayed_[0].blocked),
            std::make_tuple(500.0, 500.0, false, false));
  OnHookThread();
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 1);
  EXPECT_EQ(win32::sim::SystemCursors().size(), 17u);  // monitoring first, then the block

  // Local mouse events reach the control, whichever is held now.
  auto second = std::make_shared<RtcControl>(log, "rtc2");
  second->SetRunner(&runner_);
  int onSecond = 0;
  connections_.Add(second->OnLocalMouseEvent.connect([&](const auto&, bool) { ++onSecond; }));
  server->SetControl(second);
  win32::sim::PhysicalMouse(MouseInput{.pt = {40, 40}});
  OnHookThread();
  runner_.RunUntilIdle();
  EXPECT_EQ(onSecond, 1);
  EXPECT_EQ(relayed_.size(), 1u);

  // Going away unblocks before the hook is removed.
  win32::sim::ClearCalls();
  server.reset();
  OnHookThread();
  EXPECT_TRUE(win32::sim::SystemCursors().empty());
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 0);
  std::vector<std::string> order;
  for (const auto& call : win32::sim::Calls(""))
    if (call.api == "SystemParametersInfoW" || call.api == "UnhookWindowsHookEx")
      order.push_back(call.api);
  EXPECT_EQ(order, (std::vector<std::string>{"SystemParametersInfoW", "UnhookWindowsHookEx"}));
}

TEST_F(LocalMouseRelayTest, TheClientsMonitorRequestReachesTheServerAndItsAnswerTheClient) {
  OnHookThread([this] { hook_.InstallHook(false); });
  LocalMouseClient client(log);
  client.SetMonitorLocalMouse(true);  // no control yet: nothing sent, still logged
  EXPECT_TRUE(log_->Contains("Monitor Local mouse: true", "localmouse_client"));
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 0);

  LocalMouseServer server(log);
  server.SetControl(control_);
  client.SetControl(control_);
  std::vector<bool> blocked;
  connections_.Add(client.LocalMouseEvent.connect(
      [&](const rtcproto::MouseEvent&, bool b) { blocked.push_back(b); }));
  client.SetMonitorLocalMouse(true);
  OnHookThread();
  runner_.RunUntilIdle();
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 1);
  EXPECT_EQ(blocked, std::vector<bool>{false});
  EXPECT_EQ(client.GetLocalMousePosition().x, 500.0);
  EXPECT_EQ(client.GetLocalMousePosition().y, 500.0);

  client.SetInputBlockType(LocalMouseInterface::BlockAlways);
  OnHookThread();  // the block is in force before the hand moves
  win32::sim::PhysicalMouse(MouseInput{.pt = {503, 501}});
  OnHookThread();
  runner_.RunUntilIdle();
  EXPECT_EQ(blocked, (std::vector<bool>{false, true}));
  EXPECT_EQ(client.GetLocalMousePosition().x, 503.0);
}

// The session's input injector carries the server: the agent's requests reach the hook through
// the control the injector is given, and the events follow it to the next control.
TEST_F(LocalMouseRelayTest, TheInputInjectorsServerServesTheControlItIsGiven) {
  OnHookThread([this] { hook_.InstallHook(false); });
  auto injector = std::make_unique<RtcInputInjectorWin>(log);
  injector->SetControl(control_);
  Request(true, std::nullopt);
  OnHookThread();
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 1);
  ASSERT_EQ(relayed_.size(), 1u);
  EXPECT_FALSE(relayed_[0].blocked);

  auto second = std::make_shared<RtcControl>(log, "rtc2");
  second->SetRunner(&runner_);
  int onSecond = 0;
  connections_.Add(second->OnLocalMouseEvent.connect([&](const auto&, bool) { ++onSecond; }));
  injector->SetControl(second);
  Request(std::nullopt, LocalMouseInterface::BlockAlways);  // the old control: no longer heard
  win32::sim::PhysicalMouse(MouseInput{.pt = {40, 40}});
  OnHookThread();
  runner_.RunUntilIdle();
  EXPECT_EQ(onSecond, 1);
  EXPECT_EQ(relayed_.size(), 1u);
  EXPECT_TRUE(win32::sim::SystemCursors().empty());

  // The server goes with the injector, and the hook with it.
  injector.reset();
  OnHookThread();
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 0);
}

}  // namespace
}  // namespace zarn
