#include "zarn/protocol/rtc/session/RtcControlRouter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/messages/ControlRelay.h"

namespace zarn {
namespace {

using rtcproto::ControlEvent;
using rtcproto::ControlPeer;
using rtcproto::ControlPeerAndEvent;
using ::testing::ElementsAre;

std::vector<std::string> Hops(const ControlPeerAndEvent& record) {
  return {record.processed_by().begin(), record.processed_by().end()};
}

std::shared_ptr<Logger::LogComponent> TestLog() {
  return Logger::Instance()->CreateComponent("test", {});
}

rtcproto::ActiveConnectionInfosMesg List(std::vector<std::string> ids) {
  std::vector<ActiveConnectionInfo> infos;
  for (auto& id : ids) {
    ActiveConnectionInfo info;
    info.connectionId = id;
    info.authType = 3;
    infos.push_back(info);
  }
  return MakeActiveConnectionInfosMesg(infos);
}

class RtcControlRouterTest : public ::testing::Test {
 protected:
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ScopedLogCapture capture_;
  RtcControlRouter router_{TestLog(), &runner_, "rcsc"};
};

TEST_F(RtcControlRouterTest, FirstRecordMakesTheHubWhichAsksForTheState) {
  std::vector<std::pair<std::string, ControlPeerAndEvent>> toService;
  auto out = router_.OnRouterControlPeerAndEvent.connect(
      [&](const std::string& id, const ControlPeerAndEvent& r) { toService.emplace_back(id, r); });
  std::vector<std::string> created;
  auto made = router_.OnControlCreated.connect(
      [&](const ActiveConnectionInfo& info, const std::shared_ptr<RtcControl>& hub) {
        created.push_back(info.connectionId + "/" + hub->GetControlId() + "/" +
                          std::to_string(info.authType));
      });

  router_.SetActiveConnectionInfos(List({"c1"}));
  ControlPeerAndEvent record = MakeEventEnvelope(kHubRtc, ControlEvent());
  record.mutable_event()->mutable_request_stats();
  record.add_processed_by("rsc");
  record.add_processed_by("rss");
  record.add_processed_by("rsrv");
  router_.ProcessServiceRecord("c1", record);
  router_.ProcessServiceRecord("c1", record);
  EXPECT_THAT(created, ElementsAre("c1/rcsc:c1/3"));
  EXPECT_EQ(router_.GetOrCreateControl("c1")->GetRunner(), &runner_);

  // Out to the service: the state request, raised by the new hub; the records it handled carry
  // the router's hop already and stay here.
  ASSERT_EQ(toService.size(), 1u);
  EXPECT_EQ(toService[0].first, "c1");
  EXPECT_THAT(Hops(toService[0].second), ElementsAre("rcsc:c1", "rcsc"));
  EXPECT_EQ(toService[0].second.event().control_get_state().control_id(), "rcsc:c1");

  // A record that already passed the router is not delivered at all.
  int requests = 0;
  auto hub = router_.GetOrCreateControl("c1");
  auto c = hub->OnRequestStats.connect([&] { ++requests; });
  router_.ProcessServiceRecord("c1", WithHop(record, "rcsc"));
  EXPECT_EQ(requests, 0);
  router_.ProcessServiceRecord("c1", record);
  EXPECT_EQ(requests, 1);

  // A connection the list does not hold yet is announced with its id only.
  router_.GetOrCreateControl("c2");
  EXPECT_THAT(created, ElementsAre("c1/rcsc:c1/3", "c2/rcsc:c2/0"));
  EXPECT_TRUE(capture_->Contains("Connection c2 arrived but not in active connection infos"));
}

TEST_F(RtcControlRouterTest, ADroppedConnectionLosesItsHub) {
  router_.SetActiveConnectionInfos(List({"c1", "c2"}));
  auto hub = router_.GetOrCreateControl("c1");
  router_.GetOrCreateControl("c2");
  std::vector<std::string> order;
  auto closed = router_.OnConnectionClosed.connect(
      [&](const std::string& id) { order.push_back("closed " + id); });
  auto closing = hub->OnSessionClosing.connect([&] { order.push_back("closing"); });
  std::vector<std::vector<ActiveConnectionInfo>> lists;
  auto changed = router_.OnActiveConnectionInfosChanged.connect(
      [&](const std::vector<ActiveConnectionInfo>& l) {
        order.push_back("list");
        lists.push_back(l);
      });
  std::vector<std::string> toService;
  auto out = router_.OnRouterControlPeerAndEvent.connect(
      [&](const std::string& id, const ControlPeerAndEvent&) { toService.push_back(id); });

  router_.SetActiveConnectionInfos(List({"c2"}));
  EXPECT_THAT(order, ElementsAre("closed c1", "closing", "list"));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].size(), 1u);
  // The hub lives on with its other holders, but nothing of it reaches the service any more.
  hub->SendSessionPropertiesChanged();
  EXPECT_TRUE(toService.empty());
  // A later record makes a new hub.
  EXPECT_NE(router_.GetOrCreateControl("c1"), hub);
  router_.RemoveConnection("unknown");
}

// The processes of one connection and the edges between them, delivering records in the order
// they were sent, as the pipes do.
class Chain {
 public:
  explicit Chain(ThreadRunner* runner)
      : rtc(std::make_shared<RtcControl>(TestLog(), "rtc")),
        dp(std::make_shared<RtcControl>(TestLog(), "dp")),
        rss(std::make_shared<RtcControl>(TestLog(), "rss")),
        router(TestLog(), runner, "rcsc") {
    // The RTC session proxy's pipes: to the desktop proxy and to the service (guarded by the
    // service's hub). What the edges' own classes take out is not modelled here.
    Connect(*rtc, [this](const ControlPeerAndEvent& r) {
      if (auto toDp = PipeStageForward(r, kPipeDpcs, kPipeDpcs))
        Send([this, rec = *toDp] { dp->ProcessControlPeerAndEvent(rec, RelaySource::RtcProxy); });
      if (auto toService = PipeStageForward(r, kPipeRsc, kHubRss))
        Send([this, rec = *toService] {
          rss->ProcessControlPeerAndEvent(rec, RelaySource::RtcProxy);
        });
    });
    Connect(*dp, [this](const ControlPeerAndEvent& r) {
      if (auto toRtc = PipeStageForward(r, kPipeDpcs, kPipeDpcs))
        Send([this, rec = *toRtc] {
          rtc->ProcessControlPeerAndEvent(rec, RelaySource::DesktopProxy);
        });
    });
    // The service's edges: to the RTC session proxy and to the agent.
    Connect(*rss, [this](const ControlPeerAndEvent& r) {
      if (auto toRtc = PipeStageForward(r, kPipeRsc, kPipeRsc))
        Send([this, rec = *toRtc] { rtc->ProcessControlPeerAndEvent(rec, RelaySource::Service); });
      if (auto toAgent = PipeStageForward(r, kPipeRsrv, kPipeRsrv))
        Send([this, rec = *toAgent] { router.ProcessServiceRecord("c1", rec); });
    });
    routerOut = router.OnRouterControlPeerAndEvent.connect(
        [this](const std::string&, const ControlPeerAndEvent& r) {
          if (auto toService = PipeStageForward(r, kPipeRsrv, kPipeRsrv))
            Send([this, rec = *toService] {
              rss->ProcessControlPeerAndEvent(rec, RelaySource::LocalClient);
            });
        });
    router.SetActiveConnectionInfos(List({"c1"}));
    agent = router.GetOrCreateControl("c1");
    Deliver();
  }

  void Deliver() {
    while (!pipes.empty()) {
      auto next = std::move(pipes.front());
      pipes.pop_front();
      next();
    }
  }

  // Every record each hub handled, by hub.
  std::map<std::string, std::vector<ControlPeerAndEvent>> handled;
  std::shared_ptr<RtcControl> rtc, dp, rss;
  RtcControlRouter router;
  std::shared_ptr<RtcControl> agent;

 private:
  void Connect(RtcControl& hub, std::function<void(const ControlPeerAndEvent&)> edge) {
    connections.push_back(hub.OnControlPeerAndEvent.connect(
        [this, id = hub.GetControlId(), edge](const ControlPeerAndEvent& r) {
          handled[id].push_back(r);
          edge(r);
        }));
  }
  void Send(std::function<void()> delivery) { pipes.push_back(std::move(delivery)); }

  std::deque<std::function<void()>> pipes;
  std::vector<signals::connection> connections;
  signals::connection routerOut;
};

struct InputCounter : sigslot::has_slots<> {
  void On(RtcControl* hub, const rtcproto::InputEvent&) { hubs.push_back(hub->GetControlId()); }
  std::vector<std::string> hubs;
};

TEST_F(RtcControlRouterTest, OneInputReachesEveryHubOnce) {
  Chain chain(&runner_);
  InputCounter counter;
  for (RtcControl* hub : {chain.rtc.get(), chain.dp.get(), chain.rss.get(), chain.agent.get()}) {
    hub->GetAccessMask().Set(7, false);
    hub->SignalInput.connect(&counter, &InputCounter::On);
  }
  chain.handled.clear();
  auto atAgent = chain.agent->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { chain.handled["rcsc:c1"].push_back(r); });
  ControlPeer unit;
  unit.mutable_desktop_client()->mutable_input();
  chain.rtc->ProcessControlPeerAndEvent(WrapViewerUnit(unit));
  chain.Deliver();
  EXPECT_THAT(counter.hubs, ElementsAre("rtc", "dp", "rss", "rcsc:c1"));
  // Each hub passed it on once, listing who handled it before.
  ASSERT_EQ(chain.handled["dp"].size(), 1u);
  EXPECT_THAT(Hops(chain.handled["dp"][0]), ElementsAre("rtc", "dpcs", "dp"));
  ASSERT_EQ(chain.handled["rss"].size(), 1u);
  EXPECT_THAT(Hops(chain.handled["rss"][0]), ElementsAre("rtc", "rsc", "rss"));
  ASSERT_EQ(chain.handled["rcsc:c1"].size(), 1u);
  EXPECT_THAT(Hops(chain.handled["rcsc:c1"][0]),
              ElementsAre("rtc", "rsc", "rss", "rsrv", "rcsc", "rcsc:c1"));
}

TEST_F(RtcControlRouterTest, TheLateRouterHubGetsTheSessionsState) {
  Chain chain(&runner_);
  // The chain asked for the state before anyone answered; now the session answers.
  auto answer = chain.rtc->OnControlStateRequested.connect(
      [&](const std::string& requester) { chain.rtc->SendControlSetState(requester); });
  chain.rtc->GetAccessMask().Set(7, false);
  rtcproto::DisplayConfigMesg config;
  config.set_current_display_id("3");
  chain.rtc->SendDisplayConfigChanged(config);
  chain.Deliver();
  chain.agent->SendControlGetState();
  chain.Deliver();
  EXPECT_EQ(chain.agent->GetAccessMask().Get(), 7u);
  EXPECT_EQ(chain.agent->GetKeptState().display_config().current_display_id(), "3");
  EXPECT_EQ(chain.dp->GetAccessMask().Get(), 0u);  // addressed to the agent's hub only
  EXPECT_EQ(chain.rss->GetAccessMask().Get(), 0u);
}

TEST_F(RtcControlRouterTest, OnlyTheServiceGrantsALogon) {
  Chain chain(&runner_);
  std::map<std::string, int> logons;
  std::vector<signals::connection> cs;
  for (RtcControl* hub : {chain.rtc.get(), chain.dp.get(), chain.rss.get(), chain.agent.get()}) {
    cs.push_back(hub->OnAuthSucceeded.connect(
        [&logons, id = hub->GetControlId()](const RtcControl::AuthInfo&) { ++logons[id]; }));
  }
  RtcControl::AuthInfo info;
  info.kind = 3;
  info.rights.Set(7, false);

  // Raised in the desktop proxy or in the agent: dropped everywhere.
  chain.dp->SendAuthSucceeded(info);
  chain.agent->SendAuthSucceeded(info);
  chain.Deliver();
  EXPECT_TRUE(logons.empty());
  // A desktop proxy that forges the service's id gets no further than the RTC session proxy.
  ControlPeerAndEvent forged = MakeEventEnvelope(kHubRss, ControlEvent());
  forged.mutable_event()->mutable_auth_succeeded()->set_access_mask(7);
  chain.rtc->ProcessControlPeerAndEvent(WithHop(forged, kPipeDpcs), RelaySource::DesktopProxy);
  chain.Deliver();
  EXPECT_TRUE(logons.empty());

  // From the service's authenticators: every hub hears of it.
  chain.rss->SendAuthSucceeded(info);
  chain.Deliver();
  EXPECT_EQ(logons,
            (std::map<std::string, int>{{"rtc", 1}, {"dp", 1}, {"rss", 1}, {"rcsc:c1", 1}}));
}

// The service's hub passes nothing of the password on; the desktop proxy's edge takes it out
// itself (see the desktop proxy server's tests).
TEST_F(RtcControlRouterTest, TheServicesHubPassesThePasswordOnToNoOne) {
  Chain chain(&runner_);
  std::map<std::string, std::string> passwords;
  std::vector<signals::connection> cs;
  for (RtcControl* hub : {chain.rtc.get(), chain.rss.get(), chain.agent.get()}) {
    cs.push_back(
        hub->OnAuth.connect([&passwords, id = hub->GetControlId()](const rtcproto::AuthMesg& auth) {
          passwords[id] = auth.user_pass().password();
        }));
  }
  chain.handled.clear();
  auto atAgent = chain.agent->OnControlPeerAndEvent.connect(
      [&](const ControlPeerAndEvent& r) { chain.handled["rcsc:c1"].push_back(r); });
  ControlPeer unit;
  unit.mutable_auth()->mutable_user_pass()->set_username("bob");
  unit.mutable_auth()->mutable_user_pass()->set_password("hunter2");
  chain.rtc->ProcessControlPeerAndEvent(WrapViewerUnit(unit));
  chain.Deliver();
  EXPECT_EQ(passwords, (std::map<std::string, std::string>{
                           {"rtc", "hunter2"}, {"rss", "hunter2"}, {"rcsc:c1", ""}}));
  // What the service's hub passed on, and what reached the agent.
  for (const char* hub : {"rss", "rcsc:c1"}) {
    ASSERT_EQ(chain.handled[hub].size(), 1u) << hub;
    EXPECT_EQ(chain.handled[hub][0].SerializeAsString().find("hunter2"), std::string::npos) << hub;
  }
}

}  // namespace
}  // namespace zarn
