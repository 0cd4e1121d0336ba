#include "zarn/protocol/rtc/multipartner/MultiPartnerServer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/server/testing/Viewers.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/rtc/multipartner/testing/PresenterTestSupport.h"

namespace zarn {
namespace {

class MultiPartnerServerTest : public ::testing::Test {
 protected:
  MultiPartnerServerTest() {
    server_ = std::make_unique<MultiPartnerServer>(log_, &runner_, &router_, &overlay_,
                                                   std::make_unique<test::KindMarkingCapturer>());
    // Injected input leaves through this hub, which is why the tests look for it in local_.
    server_->GetControl().localControl = local_.control;
    runner_.RunUntilIdle();
    // What the router sends towards the service for each connection: the partners' messages.
    conns_.Add(router_.OnRouterControlPeerAndEvent.connect(
        [this](const std::string& id, const rtcproto::ControlPeerAndEvent& record) {
          // Other records on this signal are skipped, so toPartner_ keeps just the presenter
          // messages, in the order sent.
          if (record.has_peer_out() && record.peer_out().has_multi_partner())
            toPartner_[id].push_back(record.peer_out().multi_partner());
        }));
  }

  // A connection listed with its kind and peer, then its hub made by its first record.
  std::shared_ptr<RtcControl> Connect(const std::string& id, uint32_t kind, uint32_t mask = 7) {
    ActiveConnectionInfo info;
    info.connectionId = id;
    info.authType = kind;
    info.peer.peerInfo.set_first_name("First " + id);
    info.peer.peerInfo.set_last_name("Last " + id);
    info.peer.peerInfo.set_avatar_url("https://avatars/" + id);
    infos_.push_back(info);
    // The list goes in before the hub is made, so that kind and names are known when the new
    // control is announced.
    router_.SetActiveConnectionInfos(MakeActiveConnectionInfosMesg(infos_));
    auto hub = router_.GetOrCreateControl(id);
    hub->GetAccessMask().Set(mask, false);
    runner_.RunUntilIdle();
    return hub;
  }
  void Close(const std::string& id) {
    // A connection ends by being absent from the next full list, not by a call of its own.
    std::erase_if(infos_, [&](const ActiveConnectionInfo& i) { return i.connectionId == id; });
    router_.SetActiveConnectionInfos(MakeActiveConnectionInfosMesg(infos_));
    runner_.RunUntilIdle();
  }
  // The viewer's input as the service hands it to the agent.
  void ViewerInput(const std::string& id, const rtcproto::InputEvent& input) {
    rtcproto::ControlPeer unit;
    *unit.mutable_desktop_client()->mutable_input() = input;
    router_.ProcessServiceRecord(id, WithHop(WrapViewerUnit(unit), kHubRss));
    runner_.RunUntilIdle();
  }
  std::vector<std::string> PartnerIds() {
    std::vector<std::string> ids;
    // ADestroyedServerIgnoresTheRouter resets server_, after which there is no session to read.
    if (!server_) return ids;
    for (const auto& [id, p] : server_->GetControl().GetSessionInfo()->partners.Get())
      ids.push_back(id);
    return ids;
  }

  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  win32::sim::ScopedSimRoot sim_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("agent", {});
  RtcControlRouter router_{log_, &runner_, "rcsc"};
  test::RecordingOverlay overlay_;
  test::RecordingHub local_{log_, std::string(kHubMpic)};
  std::vector<ActiveConnectionInfo> infos_;
  std::map<std::string, std::vector<rtcproto::MultiPartner>> toPartner_;
  SignalConnections conns_;
  // Declared last and so destroyed first: it holds plain pointers to the router, runner and
  // overlay above.
  std::unique_ptr<MultiPartnerServer> server_;
};

TEST_F(MultiPartnerServerTest, OnlyAdmittedConnectionsBecomePartners) {
  Connect("c0", 1);
  Connect("c3", 3);
  // The session has a "local" entry before any partner joins, so an unadmitted connection leaves
  // exactly that one.
  EXPECT_EQ(PartnerIds(), (std::vector<std::string>{"local"}));
  EXPECT_FALSE(capture_->Contains("Partner connection arrived"));

  Connect("c1", 2);
  EXPECT_TRUE(capture_->Contains("Partner connection arrived: c1", "mps"));
  EXPECT_EQ(PartnerIds(), (std::vector<std::string>{"c1", "local"}));
  const auto c1 = server_->GetControl().GetSessionInfo()->partners.Get().at("c1");
  EXPECT_EQ(c1->firstName.Get(), "First c1");
  EXPECT_EQ(c1->lastName.Get(), "Last c1");
  EXPECT_EQ(c1->avatarUrl.Get(), "https://avatars/c1");
  // Its viewer heard who it is, through the router.
  ASSERT_FALSE(toPartner_["c1"].empty());
  EXPECT_EQ(toPartner_["c1"][0].partner_init().partner_id(), "c1");
  EXPECT_TRUE(toPartner_["c0"].empty());
}

TEST_F(MultiPartnerServerTest, InputCountsOnlyWithTheConnectionsRights) {
  Connect("c1", 2, 1);  // view only
  Connect("c2", 2, 3);
  // Both settings are tried, since allowing control for the session must not widen the rights of a
  // view-only connection.
  for (bool allow : {false, true}) {
    server_->GetControl().GetSessionInfo()->allowControlRequested(allow);
    runner_.RunUntilIdle();
    rtcproto::InputEvent input = test::MouseInput(10, 10, 1, true);
    // Text is added to the click so that one record covers keyboard and mouse input alike.
    input.mutable_text()->set_text("x");
    ViewerInput("c1", input);
  }
  EXPECT_TRUE(local_.Events().empty());
  EXPECT_EQ(toPartner_["c2"].size(), 2u);  // its own arrival: nothing of c1's input
  // The loop ended with control allowed, so c2 with mask 3 gets its click through: one injected
  // mouse event.
  ViewerInput("c2", test::MouseInput(10, 10, 1, true));
  EXPECT_EQ(local_.Injected().size(), 1u);
}

TEST_F(MultiPartnerServerTest, EveryClosedConnectionIsRemoved) {
  Connect("c1", 2);
  Connect("c2", 2);
  Connect("c9", 1);
  // c9 has kind 1 and never was a partner; its close is still logged and must leave the others in
  // place.
  Close("c9");
  EXPECT_TRUE(capture_->Contains("Partner connection closed: c9", "mps"));
  EXPECT_EQ(PartnerIds(), (std::vector<std::string>{"c1", "c2", "local"}));
  Close("c1");
  EXPECT_EQ(PartnerIds(), (std::vector<std::string>{"c2", "local"}));
  ASSERT_FALSE(toPartner_["c2"].empty());
  // c2 already holds earlier messages, so the notice about c1 is looked for at the end.
  EXPECT_EQ(toPartner_["c2"].back().partner_left().partner_id(), "c1");
}

TEST_F(MultiPartnerServerTest, ADestroyedServerIgnoresTheRouter) {
  Connect("c1", 2);
  server_.reset();
  // Flushed before the clear, so that c1's arrival line cannot turn up later and fail the check
  // below.
  test::CapturingLogSink::Flush();
  capture_->Clear();
  // New connection, input and close are each tried once more, covering both signals the server had
  // subscribed to.
  Connect("c2", 2);
  ViewerInput("c1", test::MouseInput(1, 1));
  Close("c1");
  EXPECT_FALSE(capture_->Contains("Partner connection"));
  EXPECT_TRUE(local_.Injected().empty());
}

}  // namespace
}  // namespace zarn
