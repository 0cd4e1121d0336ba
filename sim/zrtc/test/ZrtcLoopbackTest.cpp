#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "ZrtcHost.h"

namespace {

using zrtctest::Host;
using zrtctest::Send;

TEST(ZrtcLoopback, HostAndViewerConnectAndTalkOnRtc) {
  {
    Host host;
    zrtc::sim::Viewer viewer({.channels = "rtc"});
    ASSERT_TRUE(viewer.valid());
    const std::string offer = viewer.CreateOffer();
    ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
    ASSERT_NE(offer.find("127.0.0.1"), std::string::npos) << offer;
    const std::string answer = host.Answer(offer);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(viewer.SetAnswer(answer));
    // The viewer's candidates are inside its offer; the host's trickle and are passed on.
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait(5000));
    ASSERT_TRUE(viewer.WaitState(true));
    ASSERT_TRUE(host.channelArrived.Wait());
    EXPECT_EQ(zrtc::sim::Take(ZRTC_DataChannel_GetLabel(host.channel)), "rtc");
    ASSERT_TRUE(viewer.WaitChannelOpen("rtc"));

    ASSERT_TRUE(viewer.Send("rtc", "from viewer"));
    ASSERT_TRUE(host.WaitMessages(1));
    EXPECT_EQ(host.messages[0], "from viewer");
    ASSERT_TRUE(Send(host.channel, "from host"));
    std::string received;
    ASSERT_TRUE(viewer.WaitMessage("rtc", &received));
    EXPECT_EQ(received, "from host");

    struct Stats {
      zrtctest::Event done;
      std::string json;
    } stats;
    void* statsRegistration = ZRTC_AddCallback_PeerConnection_OnStats(
        host.pc, &stats, [](void* context, ZRTC_PeerConnectionStatsOpaque* report) {
          auto* s = static_cast<Stats*>(context);
          s->json = zrtc::sim::Take(ZRTC_PeerConnectionStats_ToJSON(report));
          s->done.Set();
        });
    ZRTC_PeerConnection_RequestStats(host.pc);
    ASSERT_TRUE(stats.done.Wait());
    ASSERT_FALSE(stats.json.empty());
    EXPECT_EQ(stats.json.front(), '[');
    EXPECT_NE(stats.json.find("\"type\":\"data-channel\""), std::string::npos) << stats.json;
    ZRTC_Object_Release(statsRegistration);
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace
