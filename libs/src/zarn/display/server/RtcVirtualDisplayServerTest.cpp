#include "zarn/display/server/RtcVirtualDisplayServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/RegistrySim.h"
#include "win32/Windows.h"
#include "zarn/base/Base64.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/display/server/testing/FakeVirtualDisplayManager.h"
#include "zarn/display/server/testing/Viewers.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/control.pb.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reason = VirtualDisplayManager::LockFailedReason;
using Commands = test::DisplayCommands;

constexpr char16_t kConnectKey[] = u"HKLM\\Software\\Zarn Desktop\\Connect";

void SetDriverPresent(uint32_t value) {
  win32::sim::RegValue v{win32::REG_DWORD, std::vector<uint8_t>(4)};
  std::memcpy(v.data.data(), &value, 4);
  win32::sim::SetRegValue(kConnectKey, u"VirtualGraphicsDriverPresent", v);
}

using Mode = test::ViewerMode;
using test::AddModes;
using test::Seen;

Commands Create(const std::vector<std::vector<Mode>>& displays,
                const std::vector<uint32_t>& ids = {}, bool persist = false) {
  return test::CreateRequest(displays, ids, persist);
}
Commands Update(const std::vector<std::pair<std::string, std::vector<Mode>>>& entries) {
  return test::UpdateRequest(entries);
}

std::string MonitorConfigText(const std::vector<std::vector<Mode>>& monitors) {
  connect::ConnectDeviceConfig_VirtualMonitorConfig config;
  for (const auto& modes : monitors) {
    auto* monitor = config.add_monitors();
    monitor->set_add_common_modes(false);
    AddModes(*monitor, modes);
  }
  const std::string body = config.SerializeAsString();
  std::string framed;
  for (size_t n = body.size();; n >>= 7) {  // varint length prefix
    if (n < 0x80) {
      framed.push_back(static_cast<char>(n));
      break;
    }
    framed.push_back(static_cast<char>((n & 0x7F) | 0x80));
  }
  return Base64Encode(framed + body);
}

class RtcVirtualDisplayServerTest : public ::testing::Test {
 protected:
  RtcVirtualDisplayServerTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("vdsrv"), Logger::Debug}});
    SetDriverPresent(1);
  }
  ~RtcVirtualDisplayServerTest() override {
    server_.reset();
    runner_.RunUntilIdle();
  }

  // Unless a test asks the machine's monitors (`isHeadless` empty), the host has a real monitor:
  // the headless fallback never engages by itself.
  void Make(std::function<bool()> isHeadless = [] { return false; }) {
    server_ = std::make_unique<RtcVirtualDisplayServer>(
        log_, &runner_, router_, config_,
        std::make_unique<test::FakeVirtualDisplayManager>(journal_), std::move(isHeadless));
  }

  void SetList() { viewers_.SetList(); }
  std::shared_ptr<RtcControl> Connect(const std::string& id, uint32_t authType = 1) {
    return viewers_.Connect(id, authType);
  }
  std::shared_ptr<RtcControl> Hub(const std::string& id) { return viewers_.Hub(id); }
  void Close(const std::string& id) { viewers_.Close(id); }
  void Send(const std::string& id, const Commands& commands) { viewers_.Send(id, commands); }
  // The manager's layout pass finished.
  void ManagerReconfigured() {
    server_->Manager()->reconfigured();
    runner_.AdvanceMs(50);
  }
  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(config_->SetValueFromString(key, value));
  }
  bool Logged(const std::string& line) { return capture_->Contains(line); }
  // The control state the RTC session proxy hands a late hub of connection `id`, holding the
  // viewer's last virtual display request, as the service passes it on.
  void HandState(const std::string& id, const Commands& request) {
    rtcproto::ControlEvent event;
    auto* state = event.mutable_control_set_state();
    state->set_control_id(router_.GetOrCreateControl(id)->GetControlId());
    *state->mutable_virtual_display_control() =
        request.virtual_displays().virtual_display_control();
    router_.ProcessServiceRecord(id, MakeEventEnvelope(kHubRtc, event));
    runner_.RunUntilIdle();
  }

  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<ConnectConfig> config_ = std::make_shared<test::InMemoryConnectConfig>();
  RtcControlRouter router_{log_, &runner_, "rss"};
  std::shared_ptr<test::FakeManagerJournal> journal_ = std::make_shared<test::FakeManagerJournal>();
  test::Viewers viewers_{router_};
  std::map<std::string, uint32_t>& listed_ = viewers_.listed;
  std::map<std::string, test::Seen>& seen_ = viewers_.seen;
  std::unique_ptr<RtcVirtualDisplayServer> server_;
};

TEST_F(RtcVirtualDisplayServerTest, RefusedConnectionsGetNoSession) {
  Make();
  // Interactively approved, and without the driver.
  Connect("interactive", 2);
  SetDriverPresent(0);
  Connect("nodriver", 1);
  SetDriverPresent(1);
  EXPECT_TRUE(Logged("OnConnectionArrived 'interactive': refusing — supported=8 authType=2"));
  EXPECT_TRUE(Logged("OnConnectionArrived 'nodriver': refusing — supported=0 authType=1"));

  // A hub made before the list holds its connection carries no kind: it waits for the list.
  Hub("early");
  Hub("early2");
  EXPECT_EQ(server_->SessionCount(), 0u);
  Send("early", Create({{{1920, 1080}}}));
  EXPECT_TRUE(Logged("Session not found for connectionId='early'"));
  listed_["early"] = 2;
  listed_["early2"] = 3;
  SetList();
  EXPECT_TRUE(Logged("OnConnectionArrived 'early': refusing — supported=8 authType=2"));
  EXPECT_EQ(server_->SessionCount(), 1u);  // early2 only

  for (const char* id : {"interactive", "nodriver", "early"}) {
    capture_->Clear();
    Send(id, Create({{{1920, 1080}}}));
    EXPECT_TRUE(Logged(fmt::format("Session not found for connectionId='{}'", id))) << id;
  }
  EXPECT_THAT(journal_->events, IsEmpty());
  EXPECT_EQ(journal_->acquires, 0);
}

// A viewer's request passed on before this process was up reaches it only in the control state
// of its late hub: the server takes it from there, once, and never over a request it was sent.
TEST_F(RtcVirtualDisplayServerTest, ARequestSentBeforeTheServerWasUpComesFromTheControlState) {
  Make();
  Connect("late");
  HandState("late", Create({{{1920, 1080}}}));
  EXPECT_TRUE(Logged("Create-displays request from 'late' taken from the control state"));
  EXPECT_THAT(server_->HeldDisplayIds(), ElementsAre("vd.0"));
  EXPECT_THAT(seen_["late"].statuses, ElementsAre(1));

  // Handed while the connection waited for its kind: taken when it is listed.
  Hub("unlisted");
  HandState("unlisted", Create({{{800, 600}}}));
  EXPECT_FALSE(Logged("Create-displays request from 'unlisted' taken from the control state"));
  listed_["unlisted"] = 1;
  SetList();
  EXPECT_TRUE(Logged("Create-displays request from 'unlisted' taken from the control state"));
  EXPECT_THAT(seen_["unlisted"].statuses, ElementsAre(3));  // the lock is late's

  // A request that came first stands; a state without one asks for nothing.
  Connect("direct");
  Send("direct", Create({{{1280, 720}}}));
  capture_->Clear();
  HandState("direct", Create({{{640, 480}}}));
  Connect("empty");
  HandState("empty", Commands());
  EXPECT_FALSE(Logged("taken from the control state"));
  EXPECT_THAT(seen_["direct"].statuses, ElementsAre(3));
  EXPECT_THAT(seen_["empty"].statuses, IsEmpty());
}

TEST_F(RtcVirtualDisplayServerTest, RefusedRequestsCreateNothing) {
  Make();
  Connect("a");
  const std::vector<Mode> one{{1920, 1080}};
  struct Case {
    Commands request;
    std::string line;
  };
  std::vector<Mode> tooMany(1025, Mode{800, 600});
  const Case cases[] = {
      {Create(std::vector<std::vector<Mode>>(9, one)), "Too many displays requested: 9"},
      {Create({one, tooMany}), "Bad number of display modes: 1025"},
      {Create({{{16385, 10}}}), "Bad mode size: 16385x10"},
      {Create({one, {{1920, 1080, 1000}}}), "Bad mode refresh rate: 1000"},
      {Create({one, one}, {4}),
       "Mixed populated/absent virtualMonitorId in CreateDisplays request — rejecting"},
      {Create({one, one}, {4, 4}), "Duplicate virtualMonitorId 4 in CreateDisplays — rejecting"},
  };
  for (const Case& c : cases) {
    capture_->Clear();
    Send("a", c.request);
    EXPECT_TRUE(Logged(c.line)) << c.line;
    EXPECT_THAT(journal_->events, IsEmpty());
    EXPECT_THAT(seen_["a"].results, IsEmpty());
    EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::None);
  }
  // Eight displays of 1,024 modes pass.
  Send("a", Create(std::vector<std::vector<Mode>>(8, std::vector<Mode>(1024, Mode{16384, 1}))));
  EXPECT_EQ(server_->HeldDisplayIds().size(), 8u);
}

TEST_F(RtcVirtualDisplayServerTest, OwnershipPassesOnAtTheNextRetry) {
  Make();
  Connect("A");
  Connect("B");
  Send("A", Create({{{1920, 1080}}, {{1280, 720}}}));
  EXPECT_THAT(server_->HeldDisplayIds(), ElementsAre("vd.0", "vd.1"));
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Desktop Display 1 vd.0",
                                            "create Zarn Desktop Display 2 vd.1"));
  EXPECT_THAT(seen_["A"].reconfiguring, ElementsAre(true));
  ManagerReconfigured();
  EXPECT_THAT(seen_["A"].reconfiguring, ElementsAre(true, false));
  EXPECT_THAT(seen_["A"].results, ElementsAre("1:vd.0,vd.1"));
  EXPECT_THAT(seen_["A"].statuses, ElementsAre(1));

  // B waits: status 3 once, however often it retries.
  Send("B", Create({{{800, 600}}}));
  runner_.AdvanceMs(3000);
  EXPECT_THAT(seen_["B"].statuses, ElementsAre(3));
  EXPECT_EQ(journal_->events.size(), 2u);

  // A goes with policy 0 and no persist: its displays go, B takes over at its next retry.
  Close("A");
  EXPECT_TRUE(Logged("Removing virtual displays on owner connection close"));
  EXPECT_EQ(journal_->live, 0);
  EXPECT_EQ(journal_->releases, 1);
  runner_.AdvanceMs(1000);
  EXPECT_TRUE(Logged("Got virtual display lock for B"));
  EXPECT_TRUE(Logged("OnCheckCanUseVirtualDisplay 'B': replaying queued VDC after lock acquire"));
  EXPECT_THAT(seen_["B"].statuses, ElementsAre(3, 1));
  EXPECT_THAT(server_->HeldDisplayIds(), ElementsAre("vd.0"));
  EXPECT_EQ(server_->CurrentOwner().connectionId, "B");

  // The request never finishes: after 3 s the timeout ends it with a result.
  runner_.AdvanceMs(2999);
  EXPECT_THAT(seen_["B"].results, IsEmpty());
  runner_.AdvanceMs(1);
  EXPECT_TRUE(Logged("Timeout while waiting for virtual displays to reconfigure"));
  EXPECT_THAT(seen_["B"].reconfiguring, ElementsAre(true, false));
  EXPECT_THAT(seen_["B"].results, ElementsAre("1:vd.0"));

  // An empty request gives everything back: 0 of 0, ownership and lock released.
  Send("B", Create({}));
  ManagerReconfigured();
  EXPECT_THAT(seen_["B"].results, ElementsAre("1:vd.0", "1:"));
  EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::None);
  EXPECT_FALSE(journal_->lockHeld);
}

TEST_F(RtcVirtualDisplayServerTest, PolicyOrPersistKeepsAClosedOwnersDisplays) {
  struct Case {
    std::string policy;
    bool persist;
    bool kept;
  };
  for (const Case& c : {Case{"1", false, true}, Case{"0", true, true}, Case{"2", true, false}}) {
    SCOPED_TRACE(c.policy + (c.persist ? " persist" : ""));
    Set("RtcPersistentVirtualMonitorsPolicy", c.policy);
    journal_->events.clear();
    Make();
    Connect("A");
    Send("A", Create({{{1920, 1080}}}, {}, c.persist));
    Close("A");
    EXPECT_EQ(journal_->live, c.kept ? 1 : 0);
    EXPECT_EQ(journal_->lockHeld, c.kept);
    EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::None);
    if (c.kept) {
      // The next owner adopts them: the same request changes nothing.
      Connect("B");
      Send("B", Create({{{1920, 1080}}}));
      EXPECT_EQ(server_->CurrentOwner().connectionId, "B");
      EXPECT_THAT(journal_->events, ElementsAre("create Zarn Desktop Display 1 vd.0"));
      Close("B");
      // Physical input with nobody connected clears what was kept.
      server_->ClearPersistentDisplays("Physical input detected");
      EXPECT_EQ(journal_->live, 0);
      EXPECT_FALSE(journal_->lockHeld);
    }
    server_.reset();
  }
}

TEST_F(RtcVirtualDisplayServerTest, IdKeyedRequestsRebuildInOrderAndLegacyTakesFreeIds) {
  Make();
  Connect("A");
  Send("A", Create({{{1920, 1080}}, {{1280, 720}}}, {1, 2}));
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Desktop Display 1 vd.1",
                                            "create Zarn Desktop Display 2 vd.2"));
  // The same request again: nothing to do.
  capture_->Clear();
  Send("A", Create({{{1920, 1080}}, {{1280, 720}}}, {1, 2}));
  EXPECT_TRUE(Logged("OnCreateDisplays: id-keyed no-op, displays=2 all match"));

  // Reordered: rebuilt in the new order, nothing recreated.
  Send("A", Create({{{1280, 720}}, {{1920, 1080}}}, {2, 1}));
  EXPECT_THAT(server_->HeldDisplayIds(), ElementsAre("vd.2", "vd.1"));
  EXPECT_EQ(journal_->events.size(), 2u);

  // Ids that go are removed before new ones come; a kept display keeps its wire id.
  journal_->events.clear();
  Send("A", Create({{{1920, 1080}}, {{1024, 768}}}, {1, 3}));
  EXPECT_THAT(journal_->events, ElementsAre("destroy vd.2", "create Zarn Desktop Display 2 vd.3"));
  EXPECT_THAT(server_->HeldDisplayIds(), ElementsAre("vd.1", "vd.3"));

  // A legacy request for three after ids [1, 3]: the new display takes the smallest free id.
  journal_->events.clear();
  Send("A", Create({{{1920, 1080}}, {{1024, 768}}, {{800, 600}}}));
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Desktop Display 3 vd.0"));
  EXPECT_THAT(server_->HeldDisplayIds(), ElementsAre("vd.1", "vd.3", "vd.0"));
  ManagerReconfigured();
  EXPECT_EQ(seen_["A"].results.back(), "1:vd.1,vd.3,vd.0");

  // Legacy with the same count and other modes on a manager without dynamic modes: pinned.
  capture_->Clear();
  Send("A", Create({{{640, 480}}, {{1024, 768}}, {{800, 600}}}));
  EXPECT_TRUE(
      Logged("Ignoring legacy mode change for session 'A' — virtual display modes are "
             "pinned at creation; caller must recreate to change"));
  EXPECT_EQ(journal_->events.size(), 1u);
}

// A display holds the mode list its request was kept in; later requests, pinned or not, never
// write into it.
TEST_F(RtcVirtualDisplayServerTest, LaterRequestsLeaveAHeldDisplaysModesAlone) {
  Make();
  Connect("A");
  Send("A", Create({{{1920, 1080}}}, {1}));
  ASSERT_EQ(journal_->made.size(), 1u);
  const auto display = journal_->made[0].lock();
  const std::vector<VirtualDisplayMode> created{{1920, 1080, false, 60}};
  for (int32_t width : {640, 800, 1024}) {
    Send("A", Create({{{width, 480}}}, {1}));
    EXPECT_EQ(display->GetModes(), created) << width;
  }
  for (int32_t width : {640, 800, 1024}) {
    Send("A", Create({{{width, 480}}}));
    EXPECT_EQ(display->GetModes(), created) << width;
  }
  EXPECT_EQ(journal_->made.size(), 1u);
}

// A viewer's mode without a refresh rate (the message's default) is one the driver can publish:
// 60 Hz, as the connect configuration reads it; a rate it sends is kept.
TEST_F(RtcVirtualDisplayServerTest, AModeWithoutARefreshRateIsSixtyHertz) {
  Make();
  Connect("A");
  Send("A", Create({{{1920, 1080, 0}, {1280, 720, 75}}}, {1}));
  ASSERT_EQ(journal_->made.size(), 1u);
  const std::vector<VirtualDisplayMode> created{{1920, 1080, false, 60}, {1280, 720, false, 75}};
  EXPECT_EQ(journal_->made[0].lock()->GetModes(), created);
}

TEST_F(RtcVirtualDisplayServerTest, LegacyIdsAfterIdKeyedHoldingOneAndTwo) {
  Make();
  Connect("A");
  Send("A", Create({{{1920, 1080}}, {{1280, 720}}}, {1, 2}));
  Send("A", Create({{{1920, 1080}}, {{1280, 720}}, {{800, 600}}}));
  const auto ids = server_->HeldDisplayIds();
  EXPECT_THAT(ids, ElementsAre("vd.1", "vd.2", "vd.0"));
  ManagerReconfigured();
  EXPECT_EQ(seen_["A"].results.back(), "1:vd.1,vd.2,vd.0");
}

TEST_F(RtcVirtualDisplayServerTest, ConnectConfigMonitorsFollowConnectionsAndSettings) {
  Set("RtcVirtualMonitorConfig", MonitorConfigText({{{1920, 1080}}, {{2560, 1440, 0}}}));
  Make();
  runner_.AdvanceMs(1000);
  EXPECT_THAT(journal_->events, IsEmpty());  // no connection yet

  Connect("A");
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Persistent Virtual Monitor vd.0",
                                            "create Zarn Persistent Virtual Monitor vd.1"));
  EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::ConnectConfig);
  Connect("B");
  Send("B", Create({{{800, 600}}}));
  EXPECT_THAT(seen_["B"].statuses, ElementsAre(3));

  // New modes for one monitor: the manager cannot re-mode, so all are recreated, bracketed by
  // reconfiguring true and, 1.5 s later, false to every session.
  journal_->events.clear();
  seen_["A"].reconfiguring.clear();
  Set("RtcVirtualMonitorConfig", MonitorConfigText({{{1920, 1080}}, {{3840, 2160}}}));
  runner_.AdvanceMs(999);  // the policy runs 1 s after the last change
  EXPECT_THAT(journal_->events, IsEmpty());
  runner_.AdvanceMs(1);
  EXPECT_THAT(journal_->events, ElementsAre("destroy vd.0", "destroy vd.1",
                                            "create Zarn Persistent Virtual Monitor vd.0",
                                            "create Zarn Persistent Virtual Monitor vd.1"));
  EXPECT_THAT(seen_["A"].reconfiguring, ElementsAre(true));
  runner_.AdvanceMs(1499);
  EXPECT_THAT(seen_["B"].reconfiguring, ElementsAre(true));
  runner_.AdvanceMs(1);
  EXPECT_THAT(seen_["A"].reconfiguring, ElementsAre(true, false));
  EXPECT_THAT(seen_["B"].reconfiguring, ElementsAre(true, false));

  // Policy 1 keeps them past the last close; physical input then clears them.
  Set("RtcPersistentVirtualMonitorsPolicy", "1");
  runner_.AdvanceMs(1000);
  Close("A");
  server_->ClearPersistentDisplays("Physical input detected");
  EXPECT_TRUE(
      Logged("Not clearing persistent connect config virtual displays, active sessions "
             "exist: Physical input detected"));
  Close("B");
  EXPECT_TRUE(
      Logged("Persisting connect config virtual displays on last session close due to policy"));
  EXPECT_EQ(journal_->live, 2);
  server_->ClearPersistentDisplays("Physical input detected");
  EXPECT_TRUE(
      Logged("Clearing persistent connect config virtual displays: Physical input detected"));
  EXPECT_EQ(journal_->live, 0);
  EXPECT_FALSE(journal_->lockHeld);
}

TEST_F(RtcVirtualDisplayServerTest, ConnectConfigRetriesWhileTheLockIsElsewhere) {
  Set("RtcVirtualMonitorConfig", MonitorConfigText({{{1920, 1080}}}));
  journal_->lockRefusal = Reason::HeldElsewhere;
  Make();
  Connect("A");
  EXPECT_TRUE(Logged("Connect config could not acquire ownership (reason=3, owner='none')"));
  runner_.AdvanceMs(2000);
  EXPECT_THAT(journal_->events, IsEmpty());
  journal_->lockRefusal = Reason::None;
  runner_.AdvanceMs(1000);
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Persistent Virtual Monitor vd.0"));
  // The last session goes with policy 0: removed, lock released.
  Close("A");
  EXPECT_TRUE(Logged("Removing connect config virtual displays on last session close"));
  EXPECT_EQ(journal_->live, 0);
  EXPECT_FALSE(journal_->lockHeld);
}

// A host whose stand-in device list holds no monitor at all is headless.
TEST_F(RtcVirtualDisplayServerTest, AHeadlessHostGetsItsFallbackDisplayWhileConnected) {
  win32::sim::SetMonitors({});  // no screen
  Make({});
  runner_.AdvanceMs(1000);
  EXPECT_THAT(journal_->events, IsEmpty());  // no connection, no check
  Connect("A");
  runner_.AdvanceMs(499);
  EXPECT_THAT(journal_->events, IsEmpty());
  runner_.AdvanceMs(1);
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Desktop Fallback Display vd.0"));
  EXPECT_TRUE(Logged("Headless host after grace period — engaging fallback virtual display"));
  EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::Fallback);
  Close("A");
  runner_.AdvanceMs(1000);
  EXPECT_THAT(journal_->events,
              ElementsAre("create Zarn Desktop Fallback Display vd.0", "destroy vd.0"));

  // A connection that leaves within the grace period leaves nothing behind.
  Connect("B");
  runner_.AdvanceMs(300);
  Close("B");
  runner_.AdvanceMs(1000);
  EXPECT_EQ(journal_->events.size(), 2u);
}

TEST_F(RtcVirtualDisplayServerTest, FallbackDisplayGivesWayToConnections) {
  Make();
  server_->SetFallbackConfig({{1920, 1080, false, 60}, {1280, 720, false, 60}});
  server_->SetFallbackEnabled(true);
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Desktop Fallback Display vd.0"));
  EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::Fallback);
  // The same modes in another order change nothing.
  server_->SetFallbackConfig({{1280, 720, false, 60}, {1920, 1080, false, 60}});
  EXPECT_EQ(journal_->events.size(), 1u);

  // A connection's request removes it first; when the connection lets go, it comes back.
  Connect("A");
  Send("A", Create({{{800, 600}}}));
  EXPECT_THAT(journal_->events, ElementsAre("create Zarn Desktop Fallback Display vd.0",
                                            "destroy vd.0", "create Zarn Desktop Display 1 vd.0"));
  EXPECT_EQ(server_->CurrentOwner().connectionId, "A");
  Send("A", Create({}));
  ManagerReconfigured();
  EXPECT_EQ(journal_->events.back(), "create Zarn Desktop Fallback Display vd.0");
  EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::Fallback);

  // An empty request while the fallback shows keeps it and answers available.
  Connect("B");
  Send("B", Create({}));
  EXPECT_THAT(seen_["B"].statuses, ElementsAre(1));
  EXPECT_EQ(server_->CurrentOwner().kind, RtcVirtualDisplayServer::OwnerKind::Fallback);

  server_->SetFallbackEnabled(false);
  EXPECT_EQ(journal_->live, 0);
  EXPECT_FALSE(journal_->lockHeld);
}

TEST_F(RtcVirtualDisplayServerTest, ModeUpdatesAreDroppedWithoutDynamicModes) {
  Make();
  Connect("A");
  Send("A", Create({{{1920, 1080}}}));
  journal_->events.clear();
  Send("A", Update({{"vd.0", {{1280, 720}}}}));
  EXPECT_TRUE(Logged("OnUpdateModes 'A': mgr=present dynamicModes=false — dropping"));
  runner_.AdvanceMs(5000);
  EXPECT_THAT(journal_->events, IsEmpty());
}

TEST_F(RtcVirtualDisplayServerTest, DynamicModeUpdatesAreFoldedAndDeferred) {
  journal_->dynamicModes = true;
  Make();
  Connect("A");
  Connect("B");
  Send("A", Create({{{1920, 1080}}, {{1920, 1080}}}));
  ManagerReconfigured();
  journal_->events.clear();
  seen_["A"] = Seen();

  // Not the owner: dropped before anything else.
  Send("B", Update({{"vd.0", {{1280, 720}}}}));
  EXPECT_TRUE(Logged("OnUpdateModes 'B': not owner (owner='A') — dropping"));

  // Two updates 100 ms apart: one apply at 0.3 s with the latest modes of each display.
  Send("A", Update({{"vd.0", {{1280, 720}}}, {"vd.1", {{1024, 768}}}}));
  EXPECT_THAT(seen_["A"].reconfiguring, ElementsAre(true));
  runner_.AdvanceMs(100);
  Send("A", Update({{"vd.0", {{800, 600}}}}));
  EXPECT_TRUE(Logged("Folded a mode update into the scheduled apply for 'A'"));
  runner_.AdvanceMs(199);
  EXPECT_THAT(journal_->events, IsEmpty());
  runner_.AdvanceMs(1);
  EXPECT_THAT(journal_->events, ElementsAre("modes vd.0", "modes vd.1"));
  auto* display = server_->Manager();
  (void)display;
  // The synthetic reconfigured event ends it 1.5 s after the apply.
  runner_.AdvanceMs(1500);
  EXPECT_THAT(seen_["A"].reconfiguring, ElementsAre(true, false));
  EXPECT_THAT(seen_["A"].results, ElementsAre("1:vd.0,vd.1"));

  // Within 2 s of the apply: the next one waits 2 s.
  journal_->events.clear();
  runner_.AdvanceMs(100);  // 1.6 s after the apply
  Send("A", Update({{"vd.0", {{640, 480}}}}));
  runner_.AdvanceMs(1999);
  EXPECT_THAT(journal_->events, IsEmpty());
  runner_.AdvanceMs(1);
  EXPECT_THAT(journal_->events, ElementsAre("modes vd.0"));

  // Modes already held, or a display not held: nothing pending, no reconfiguration.
  runner_.AdvanceMs(5000);
  seen_["A"] = Seen();
  journal_->events.clear();
  Send("A", Update({{"vd.0", {{640, 480}}}}));
  Send("A", Update({{"vd.9", {{640, 480}}}}));
  runner_.AdvanceMs(5000);
  EXPECT_THAT(seen_["A"].reconfiguring, IsEmpty());
  EXPECT_THAT(journal_->events, IsEmpty());

  // A bad entry is refused as a whole.
  Send("A", Update({{"vd.0", {{0, 480}}}}));
  EXPECT_TRUE(Logged("OnUpdateModes 'A': display vd.0 bad mode size 0x480 — dropping"));
  Send("A", Update({{"vd.0", {{640, 480, 501}}}}));
  EXPECT_TRUE(Logged("OnUpdateModes 'A': display vd.0 bad mode refresh rate 501 — dropping"));
  runner_.AdvanceMs(5000);
  EXPECT_THAT(journal_->events, IsEmpty());

  // A create request supersedes a scheduled update.
  Send("A", Update({{"vd.0", {{1600, 900}}}}));
  Send("A", Create({{{1920, 1080}}}));
  EXPECT_TRUE(Logged("Superseding a deferred mode update for 'A'"));
  runner_.AdvanceMs(5000);
  EXPECT_THAT(journal_->events, ElementsAre("destroy vd.1"));
}

// A create request refused only for its ids still supersedes a scheduled mode update; one refused
// for its modes leaves the update to be applied.
TEST_F(RtcVirtualDisplayServerTest, RequestsRefusedForTheirIdsStillSupersedeAModeUpdate) {
  journal_->dynamicModes = true;
  const std::vector<Mode> one{{1920, 1080}};
  struct Case {
    const char* name;
    Commands request;
    const char* error;
    bool superseded;
  };
  const Case cases[] = {
      {"duplicate ids", Create({one, one}, {4, 4}),
       "Duplicate virtualMonitorId 4 in CreateDisplays — rejecting", true},
      {"mixed ids", Create({one, one}, {4}),
       "Mixed populated/absent virtualMonitorId in CreateDisplays request — rejecting", true},
      {"bad mode size", Create({{{16385, 10}}}), "Bad mode size: 16385x10", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(n++);
    Make();
    Connect(id);
    Send(id, Create({one}));
    ManagerReconfigured();
    journal_->events.clear();
    capture_->Clear();

    Send(id, Update({{"vd.0", {{1600, 900}}}}));
    Send(id, c.request);
    EXPECT_TRUE(Logged(c.error));
    EXPECT_EQ(Logged("Superseding a deferred mode update for '" + id + "'"), c.superseded);
    runner_.AdvanceMs(300);
    if (c.superseded)
      EXPECT_THAT(journal_->events, IsEmpty());
    else
      EXPECT_THAT(journal_->events, ElementsAre("modes vd.0"));
    Close(id);
    runner_.AdvanceMs(5000);
  }
}

TEST_F(RtcVirtualDisplayServerTest, LockLostRemovesDisplaysAndRetries) {
  Make();
  Connect("A");
  Send("A", Create({{{1920, 1080}}}));
  server_->Manager()->lockFailed(Reason::SessionRefused);
  runner_.RunUntilIdle();
  EXPECT_TRUE(
      Logged("Virtual displays can no longer be used here (reason=4, owner='A') - removing them"));
  EXPECT_EQ(journal_->live, 0);
  EXPECT_THAT(seen_["A"].statuses, ElementsAre(1, 4));
  EXPECT_THAT(seen_["A"].results, ElementsAre("3:"));
  // The retry replays the request once the lock is back.
  runner_.AdvanceMs(1000);
  EXPECT_THAT(seen_["A"].statuses, ElementsAre(1, 4, 1));
  EXPECT_THAT(server_->HeldDisplayIds(), ElementsAre("vd.0"));
}

TEST_F(RtcVirtualDisplayServerTest, ModesFromConnectConfigUseTheCommonModes) {
  connect::ConnectDeviceConfig_VirtualMonitorConfig_VirtualMonitorInfo monitor;
  monitor.set_add_common_modes(true);
  auto* mode = monitor.add_modes();
  mode->mutable_size()->set_width(1920);
  mode->mutable_size()->set_height(1080);
  const auto modes = RtcVirtualDisplayServer::ModesFromConnectConfig(monitor);
  ASSERT_EQ(modes.size(), 10u);
  EXPECT_EQ(modes.front(), (VirtualDisplayMode{1920, 1080, false, 60}));
  EXPECT_EQ(modes.back(), (VirtualDisplayMode{7680, 4320, false, 60}));
}

}  // namespace
}  // namespace zarn
