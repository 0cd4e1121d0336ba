/*
 * Runs the tunnel endpoint against loopback TCP on one side and a fake data channel on the other.
 * Tunnels live on a separate rtc thread, so the tests start them and touch their channels through
 * thread_.Run, wait on events for the outcome, and call Drain before they check what the disposals
 * left behind. OnFailure acts as the receiver that decides on retries: it records each failure
 * under mutex_ and allows as many reconnects as retryLimit_ says.
 */
#include "zarn/protocol/rtc/peer/TunnelToSocket.h"

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <string>
#include <vector>

#include "rtc/Thread.h"
#include "testing/LoopbackServer.h"
#include "testing/RtcTestThread.h"
#include "zarn/base/RtcThreadRunner.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/peer/testing/FakeStream.h"

namespace zarn {
namespace {

using test::FakeStream;

ConnectServerInfo Entry(const std::string& name, int port, const std::string& host = "127.0.0.1") {
  ConnectServerInfo entry;
  entry.protocol = name;
  entry.port = port;
  entry.address = host;
  return entry;
}

// A loopback port that nothing listens on.
int ClosedPort() {
  // The server is destroyed on return, which frees the port, so a connection to it should be
  // refused.
  rtc::test::LoopbackServer server;
  return server.port();
}

class TunnelToSocketTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    thread_.Run([this] {
      endpoint_ = std::make_unique<TunnelToSocket>(log_);
      endpoint_->SignalFailure.connect(this, &TunnelToSocketTest::OnFailure);
    });
  }
  void TearDown() override {
    // The endpoint is destroyed on the thread that runs its handlers, so none of them can be
    // running at that moment.
    thread_.Run([this] { endpoint_.reset(); });
  }
  void OnFailure(ConnectServerInfo& entry, int retries, int /*error*/, bool& retry) {
    std::lock_guard lock(mutex_);
    failures_.push_back(entry.protocol + ":" + std::to_string(retries));
    failureTimes_.push_back(std::chrono::steady_clock::now());
    failed_.Set();
    // With a limit of 2, failures at 0 and 1 retries ask for another attempt and the one at 2 does
    // not, giving three failures in all.
    retry = retries < retryLimit_;
  }
  // Returns once the messages posted to the rtc thread so far (disposals included) have run. A
  // Send may overtake posts, so the marker is posted from the thread itself, after the handler
  // that is running there now has finished.
  void Drain() {
    Event ran;
    RtcThreadRunner runner(&thread_.thread());
    thread_.Run([&] { runner.RunAsync([&] { ran.Set(); }); });
    ASSERT_TRUE(ran.Wait(TimeVal::FromSeconds(20), false));
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // Starts a tunnel from `stream` (the relay's own reference goes to the wrapper).
  void Start(const rtc::scoped_refptr<FakeStream>& stream, const ConnectServerInfo& entry) {
    thread_.Run([&] {
      // The wrapper holds its own reference and the test keeps another, so the channel can still
      // be inspected after the relay has gone.
      endpoint_->CreateTunnel("conn-1", new RefCountedStreamToDisposableStreamWrapper(stream),
                              entry);
    });
  }

  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("tunnel_test", {});
  rtc::test::RtcTestThread thread_;
  std::unique_ptr<TunnelToSocket> endpoint_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::vector<std::chrono::steady_clock::time_point> failureTimes_;
  Event failed_;
  // At 0 the first failure already ends the tunnel.
  int retryLimit_ = 0;
};

TEST_F(TunnelToSocketTest, OnlyAConfiguredNameSelectsATunnel) {
  // The repeated name checks that the earlier entry, port 3389, is the one found.
  endpoint_->SetTunnels({Entry("vnc", 5900), Entry("rdp", 3389), Entry("rdp", 3390)});
  ASSERT_NE(endpoint_->FindTunnel("rdp"), nullptr);
  EXPECT_EQ(endpoint_->FindTunnel("rdp")->port, 3389);
  EXPECT_EQ(endpoint_->FindTunnel("vnc")->port, 5900);
  // These labels include a difference in case only and one in a trailing space only, so neither
  // folding nor trimming may creep into the lookup.
  for (const char* label : {"RDP", "tunnel", "rtc", "", "rdp "}) {
    EXPECT_EQ(endpoint_->FindTunnel(label), nullptr) << label;
  }
}

TEST_F(TunnelToSocketTest, RelaysBothWaysUntilTheServerCloses) {
  rtc::test::LoopbackServer server;
  auto channel = FakeStream::Create();
  Start(channel, Entry("rdp", server.port()));
  ASSERT_TRUE(server.Accept());

  // The relay buffer holds 0x20000 = 131072 bytes, so 300000 bytes fill it more than twice and
  // pass only if the pump refills it after writing.
  std::string upstream(300000, '\0');  // more than one buffer
  // Since 7 is odd, the pattern repeats only every 256 bytes; data shifted by any other distance
  // fails the comparison.
  for (size_t i = 0; i < upstream.size(); ++i) upstream[i] = static_cast<char>(i * 7);
  thread_.Run([&] { channel->Feed(upstream); });
  EXPECT_EQ(server.Read(upstream.size()), upstream);

  ASSERT_TRUE(server.Write("from the server"));
  // 15 is the length of the text the server sent.
  ASSERT_TRUE(channel->WaitForOutput(15));
  EXPECT_EQ(channel->Output(), "from the server");

  server.CloseClient();
  ASSERT_TRUE(channel->closed.Wait(TimeVal::FromSeconds(20), false));
  Drain();
  EXPECT_TRUE(capture_->Contains("Both streams open, starting circulate"));
  EXPECT_TRUE(capture_->Contains("Cleaning up"));
  EXPECT_TRUE(
      capture_->Contains("Creating tunnel socket to 127.0.0.1:" + std::to_string(server.port())));
  // This close came after relaying began, so it goes through the pump and does not count as a
  // half-open failure.
  EXPECT_TRUE(Failures().empty());
  // The one reference left is the test's own.
  thread_.Run([&] { EXPECT_EQ(channel->RefCount(), 1); });  // the wrapper is gone
}

TEST_F(TunnelToSocketTest, HalfOpenRetriesUntilTheReceiverGivesUpThenClosesTheChannel) {
  retryLimit_ = 2;
  auto channel = FakeStream::Create();
  Start(channel, Entry("rdp", ClosedPort()));
  ASSERT_TRUE(channel->closed.Wait(TimeVal::FromSeconds(20), false));
  Drain();
  // Each number is the count of retries made before that failure, so a limit of 2 ends with rdp:2.
  EXPECT_EQ(Failures(), (std::vector<std::string>{"rdp:0", "rdp:1", "rdp:2"}));
  const auto messages = capture_->Messages("rtc.tun.relay");
  // The third failure is not retried, so it logs no such line.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Retrying half open stream"), 2);
  EXPECT_EQ(channel->state, rtc::SS_CLOSED);
  EXPECT_FALSE(capture_->Contains("Both streams open, starting circulate"));
}

// The pause before a retry is a delayed task: the rtc thread runs other work meanwhile.
TEST_F(TunnelToSocketTest, ARetryConnectsAfterThePauseWithoutHoldingTheThread) {
  retryLimit_ = 1;
  auto channel = FakeStream::Create();
  Start(channel, Entry("rdp", ClosedPort()));
  // Work posted while the pause runs is done before the retry fails.
  bool ranInPause = false;
  RtcThreadRunner runner(&thread_.thread());
  // Waits for the first failure, which is raised just before the pause begins, so the work posted
  // next should land inside the pause.
  ASSERT_TRUE(failed_.Wait(TimeVal::FromSeconds(20), false));
  Event ran;
  thread_.Run([&] {
    runner.RunAsync([&] {
      std::lock_guard lock(mutex_);
      // A single recorded failure means this task ran before the retry had failed.
      ranInPause = failures_.size() == 1;
      ran.Set();
    });
  });
  ASSERT_TRUE(ran.Wait(TimeVal::FromSeconds(20), false));
  ASSERT_TRUE(channel->closed.Wait(TimeVal::FromSeconds(20), false));
  Drain();
  EXPECT_TRUE(ranInPause);
  ASSERT_EQ(Failures(), (std::vector<std::string>{"rdp:0", "rdp:1"}));
  // The first time is taken before the reconnect is scheduled and the second after the new socket
  // has failed, so the gap covers the whole kRetryDelay of one second.
  EXPECT_GE(failureTimes_[1] - failureTimes_[0], std::chrono::milliseconds(1000));
}

TEST_F(TunnelToSocketTest, ADataChannelThatClosesFirstEndsTheTunnelWithoutRetry) {
  rtc::test::LoopbackServer server;
  // A channel that is still opening keeps the relay from starting its pump, even once the socket
  // is connected.
  auto channel = FakeStream::Create(rtc::SS_OPENING);
  // Retries would be allowed here, so an empty failure list shows that a close of stream A never
  // asks for one.
  retryLimit_ = 5;
  Start(channel, Entry("rdp", server.port()));
  ASSERT_TRUE(server.Accept());
  thread_.Run([&] {
    channel->state = rtc::SS_CLOSED;
    // Raised by hand on the fake; the wrapper passes it on to the relay as a close of stream A.
    channel->SignalEvent(channel.get(), rtc::SE_CLOSE, 0);
  });
  // The socket is closed, so the server sees the end of the stream.
  EXPECT_EQ(server.ReadToEnd(), "");
  Drain();
  EXPECT_TRUE(Failures().empty());
  thread_.Run([&] { EXPECT_EQ(channel->RefCount(), 1); });
}

}  // namespace
}  // namespace zarn
