/*
 * Connects a host to an in-process viewer over the loopback address and checks data channels in
 * both directions. The viewer makes the offer, the host answers and its candidates are passed on,
 * after which the tests wait for the channel to open before they send. One test covers a plain
 * exchange and a statistics report, the other queued sends, whose failures come back later through
 * a callback. Both finish by checking that no objects are left.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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
    // The viewer's offer has to carry its candidates already, since nothing later in the test
    // passes them to the host.
    ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
    ASSERT_NE(offer.find("127.0.0.1"), std::string::npos) << offer;
    const std::string answer = host.Answer(offer);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(viewer.SetAnswer(answer));
    // The viewer's candidates are inside its offer; the host's trickle and are passed on.
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait(5000));
    ASSERT_TRUE(viewer.WaitState(true));
    // A connected state does not mean the channel is there yet, so its arrival and its opening on
    // the viewer's side are awaited separately.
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
          // Converted to text inside the callback and stored before done is set, so the test
          // thread reads a finished string.
          s->json = zrtc::sim::Take(ZRTC_PeerConnectionStats_ToJSON(report));
          s->done.Set();
        });
    ZRTC_PeerConnection_RequestStats(host.pc);
    ASSERT_TRUE(stats.done.Wait());
    ASSERT_FALSE(stats.json.empty());
    // The report is a JSON array, and an open channel must have an entry in it.
    EXPECT_EQ(stats.json.front(), '[');
    EXPECT_NE(stats.json.find("\"type\":\"data-channel\""), std::string::npos) << stats.json;
    ZRTC_Object_Release(statsRegistration);
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

// What a channel's send-error callback received.
struct SendErrors {
  // Guards texts, which the callback fills while the test may be waiting.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  // Static, so that it fits the C callback type. The object it belongs to comes in through the
  // context.
  static void On(void* context, ZRTC_ErrorRefOpaque* error) {
    auto* e = static_cast<SendErrors*>(context);
    {
      std::lock_guard lock(e->mutex);
      // A callback that carries no error is recorded too, so it would show up as a wrong text and
      // not go unnoticed.
      e->texts.push_back(ZRTC_IsError(error) ? zrtc::sim::Take(ZRTC_Error_ToString(error))
                                             : std::string("(no error)"));
    }
    e->changed.notify_all();
  }
  std::vector<std::string> Wait(size_t count) {
    std::unique_lock lock(mutex);
    // The result of the wait is ignored: on a timeout the caller gets the shorter list and fails
    // on its size.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return texts.size() >= count; });
    return texts;
  }
};

bool SendAsync(ZRTC_DataChannelOpaque* channel, const std::string& text) {
  ZRTC_DataBufferOpaque* buffer = ZRTC_DataBuffer_Create(text.size());
  std::memcpy(ZRTC_DataBuffer_GetData(buffer), text.data(), text.size());
  ZRTC_DataBuffer_SetSize(buffer, text.size());
  // True means only that the send was queued. Whether it succeeded is known later, through the
  // error callback.
  const bool queued = ZRTC_DataChannel_SendAsync(channel, buffer, true);
  ZRTC_Object_Release(buffer);  // the queued send shares the bytes
  return queued;
}

// Checks the order of queued sends, then three failures: an injected one, sends on a closed
// channel and a null buffer.
TEST(ZrtcLoopback, AsyncSendsArriveInOrderAndFailuresComeBackAsErrors) {
  {
    Host host;
    zrtc::sim::Viewer viewer({.channels = "rtc"});
    ASSERT_TRUE(viewer.valid());
    ASSERT_TRUE(viewer.SetAnswer(host.Answer(viewer.CreateOffer())));
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.channelArrived.Wait());
    ASSERT_TRUE(viewer.WaitChannelOpen("rtc"));
    SendErrors errors;
    void* registration =
        ZRTC_AddCallback_DataChannel_OnSendAsyncError(host.channel, &errors, &SendErrors::On);
    ASSERT_NE(registration, nullptr);

    // All twenty are queued before the first is read, so the order seen by the viewer is that of
    // the queue.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendAsync(host.channel, "m" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
      std::string received;
      ASSERT_TRUE(viewer.WaitMessage("rtc", &received));
      EXPECT_EQ(received, "m" + std::to_string(i));
    }

    // An injected failure, then sends on a channel the host opened and closed again.
    zrtc::sim::FailNext("ZRTC_DataChannel_SendAsync");
    // The call still returns true, because the injected failure strikes the queued send and is
    // reported to the callback.
    ASSERT_TRUE(SendAsync(host.channel, "lost"));
    const std::vector<std::string> injected = errors.Wait(1);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0], "INTERNAL_ERROR: injected failure in ZRTC_DataChannel_SendAsync");
    ZRTC_DataChannelOpaque* closed = nullptr;
    ASSERT_TRUE(ZRTC_PeerConnection_CreateDataChannel(host.pc, "later", nullptr, &closed, nullptr));
    // A separate collector, so that errors of the closed channel can be told from those of the
    // first one.
    SendErrors closedErrors;
    void* closedRegistration =
        ZRTC_AddCallback_DataChannel_OnSendAsyncError(closed, &closedErrors, &SendErrors::On);
    // Closed before the sends, yet both are still queued and fail only when they are carried out.
    ZRTC_DataChannel_Close(closed);
    zrtc::sim::ClearJournal();
    ASSERT_TRUE(SendAsync(closed, "late"));
    EXPECT_TRUE(zrtctest::JournalHas("ZRTC_DataChannel_SendAsync label=later size=4 binary=1"));
    ASSERT_TRUE(SendAsync(closed, "later"));
    // Released at once: the queued sends keep what they need.
    ZRTC_Object_Release(closed);
    const std::vector<std::string> refused = closedErrors.Wait(2);
    ASSERT_EQ(refused.size(), 2u);
    const std::string prefix = "INVALID_STATE: Could not send ";
    // A search backwards from position 0 tests for a prefix. The text stops at "clos" so that both
    // "closing" and "closed" match, as the channel may be in either state. "late" has 4 bytes and
    // "later" 5, which also fixes the order of the two errors.
    EXPECT_EQ(refused[0].rfind(prefix + "4 bytes on \"later\": the channel is clos", 0), 0u)
        << refused[0];
    EXPECT_EQ(refused[1].rfind(prefix + "5 bytes on \"later\": the channel is clos", 0), 0u)
        << refused[1];
    ZRTC_Object_Release(closedRegistration);
    // Still one error, so the failures of the other channel did not reach this callback.
    EXPECT_EQ(errors.Wait(1).size(), 1u);

    // Bad arguments are refused before anything is queued.
    zrtc::sim::ClearJournal();
    // A null buffer is refused by the return value at once, unlike the failures above.
    EXPECT_FALSE(ZRTC_DataChannel_SendAsync(host.channel, nullptr, true));
    EXPECT_TRUE(zrtctest::JournalHas("ZRTC_DataChannel_SendAsync refused: null handle"));
    // Released before errors goes out of scope, as the callback points to it.
    ZRTC_Object_Release(registration);
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace
