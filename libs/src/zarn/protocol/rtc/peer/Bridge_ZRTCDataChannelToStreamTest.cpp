/*
 * Tests the stream adapter at two levels. The fixture fires channel events by hand and runs the
 * posted tasks on a manual runner, so states, windows, limits and close codes can be checked step
 * by step. A separate test covers messages that arrive before the stream exists. The live test
 * connects a simulated viewer and moves data both ways on a real runner thread, with Pump reacting
 * to the stream's events.
 */
#include "zarn/protocol/rtc/peer/Bridge_ZRTCDataChannelToStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "rtc/RefCountedObject.h"
#include "rtc/ScopedRefPtr.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/peer/testing/TestPeer.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

using Bridge = rtc::RefCountedObject<Bridge_ZRTCDataChannelToStream>;

struct EventLog : public sigslot::has_slots<> {
  std::vector<std::pair<int, int>> events;  // (bits, error)
  void On(rtc::StreamInterface*, int bits, int error) { events.emplace_back(bits, error); }
  // Matches the whole bit set, so an event that combined several bits would not count for any one
  // of them.
  int Count(int bits) const {
    int n = 0;
    for (const auto& e : events) n += e.first == bits ? 1 : 0;
    return n;
  }
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A bridge over a channel of an unconnected connection, its events driven by the library's
// test control and run on the manual runner.
class BridgeTableTest : public ::testing::Test {
 protected:
  BridgeTableTest() {
    ZRTC_DataChannelOpaque* raw = nullptr;
    EXPECT_TRUE(
        ZRTC_PeerConnection_CreateDataChannel(peer_.pc.handle(), "x", nullptr, &raw, nullptr));
    // Takes a reference of its own, while channel below adopts the one the create call returned.
    // The test can thus fire events even after the bridge has given its handle up.
    fire_ = zrtc::Object<ZRTC_DataChannelOpaque>(raw, true);
    zrtc::DataChannel channel(raw, false);
    bridge_ = new Bridge(log_, &runner_, channel);
    // An empty handle here shows that the bridge took the channel over from the caller.
    EXPECT_FALSE(channel);
    bridge_->SignalEvent.connect(&events_, &EventLog::On);
  }
  ~BridgeTableTest() override {
    bridge_ = nullptr;
    fire_.Reset();
  }
  void TearDown() override {
    // The bridge, the extra channel reference, the connection and the factory all have to go
    // before the count, which expects no live object of any kind.
    bridge_ = nullptr;
    fire_.Reset();
    peer_.pc = zrtc::PeerConnection();
    peer_.factory.Reset();
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0)) << zrtc::sim::LiveObjects();
  }

  void Fire(const char* event, int64_t value, const std::string& bytes = {}) {
    ASSERT_TRUE(zrtc::sim::FireDataChannel(fire_.handle(), event, value, bytes));
    // The channel callbacks only post tasks, so without this run the bridge would not have handled
    // the event yet.
    runner_.RunUntilIdle();
  }

  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  // Declared before the bridge, so it is destroyed after it and the bridge's destructor can still
  // cancel its tasks there.
  test::ManualRunner runner_{clock_};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("peer", {});
  test::TestPeer peer_;
  zrtc::Object<ZRTC_DataChannelOpaque> fire_;
  rtc::scoped_refptr<Bridge> bridge_;
  EventLog events_;
};

TEST_F(BridgeTableTest, StatesMapAndRaiseTheirEvents) {
  EXPECT_EQ(bridge_->GetState(), rtc::SS_OPENING);
  Fire("state", 1);
  EXPECT_EQ(bridge_->GetState(), rtc::SS_OPEN);
  // Going back to state 0 changes the stream's state but raises no event, so the list below has no
  // entry for it.
  Fire("state", 0);
  EXPECT_EQ(bridge_->GetState(), rtc::SS_OPENING);
  Fire("state", 2);
  Fire("state", 3);
  EXPECT_EQ(bridge_->GetState(), rtc::SS_CLOSED);
  EXPECT_EQ(events_.events, (std::vector<std::pair<int, int>>{
                                {rtc::SE_OPEN, 0}, {rtc::SE_CLOSE, 0}, {rtc::SE_CLOSE, 0}}));
}

TEST_F(BridgeTableTest, WriteFillsTheWindowInChunks) {
  zrtc::sim::ClearJournal();
  const std::string data(10 * 1024 * 1024, 'w');
  // Starting at 99 shows that Write sets both outputs itself.
  size_t written = 99;
  int error = 99;
  EXPECT_EQ(bridge_->Write(data.data(), data.size(), &written, &error), rtc::SR_BLOCK);
  EXPECT_EQ(written, 4194304u);
  EXPECT_EQ(error, 0);
  const std::string journal = zrtc::sim::Journal();
  // The 4 MiB window divided by 256 KiB chunks gives 16 sends; the check before the seventeenth
  // finds 4,194,304 bytes and blocks.
  EXPECT_EQ(CountOf(journal, "ZRTC_DataChannel_Send"), 16u);
  EXPECT_EQ(CountOf(journal, "size=262144 binary=1"), 16u);
  // A reported amount counts against the window.
  Fire("bufferedAmount", 4194304 - 100);
  // Only 100 bytes of the window are free, yet a full chunk goes; the other 37,856 bytes are held
  // back.
  EXPECT_EQ(bridge_->Write(data.data(), 300000, &written, &error), rtc::SR_BLOCK);
  EXPECT_EQ(written, 262144u);  // one chunk may pass the window
  Fire("bufferedAmount", 4194304);
  EXPECT_EQ(bridge_->Write(data.data(), 200, &written, &error), rtc::SR_BLOCK);
  EXPECT_EQ(written, 0u);
}

TEST_F(BridgeTableTest, WriteEventOnlyBelowTheThreshold) {
  Fire("bufferedAmount", 524287);
  EXPECT_EQ(events_.Count(rtc::SE_WRITE), 1);
  // The comparison is strict, so an amount equal to the threshold raises nothing.
  Fire("bufferedAmount", 524288);
  EXPECT_EQ(events_.Count(rtc::SE_WRITE), 1);
  Fire("bufferedAmount", 0);
  EXPECT_EQ(events_.Count(rtc::SE_WRITE), 2);
}

TEST_F(BridgeTableTest, ReadsWhatArrivedInPlaceOrByCopy) {
  char out[8] = {};
  size_t read = 99;
  EXPECT_EQ(bridge_->Read(out, sizeof(out), &read, nullptr), rtc::SR_BLOCK);
  Fire("message", 1, "hello world");
  EXPECT_EQ(events_.Count(rtc::SE_READ), 1);
  // Bytes are waiting, so a read of no length succeeds and leaves them all in place.
  EXPECT_EQ(bridge_->Read(out, 0, &read, nullptr), rtc::SR_SUCCESS);
  EXPECT_EQ(read, 0u);
  size_t available = 0;
  const void* data = bridge_->GetReadData(&available);
  EXPECT_EQ(std::string(static_cast<const char*>(data), available), "hello world");
  // Drops "hello " with its space, which leaves the five bytes the next read returns.
  bridge_->ConsumeReadData(6);
  EXPECT_EQ(bridge_->Read(out, sizeof(out), &read, nullptr), rtc::SR_SUCCESS);
  EXPECT_EQ(std::string(out, read), "world");
  // The buffer is already empty; the count is cut to what is there, so nothing happens.
  bridge_->ConsumeReadData(100);  // more than there is
  Fire("state", 3);
  EXPECT_EQ(bridge_->Read(out, sizeof(out), &read, nullptr), rtc::SR_EOS);
}

TEST_F(BridgeTableTest, CloseKeepsTheErrorForTheCloseEventsAndFailsLaterCalls) {
  bridge_->CloseWithError(7);
  bridge_->CloseWithError(9);  // nothing more: the first code stays
  Fire("state", 2);
  Fire("state", 3);
  // The two fired states give two close events. A lower bound leaves room for states that the
  // close call itself may report.
  EXPECT_GE(events_.Count(rtc::SE_CLOSE), 2);
  for (const auto& [bits, error] : events_.events) {
    if (bits == rtc::SE_CLOSE) {
      EXPECT_EQ(error, 7);
    }
  }
  char out[4];
  size_t count = 5;
  int error = 5;
  EXPECT_EQ(bridge_->Read(out, sizeof(out), &count, &error), rtc::SR_ERROR);
  EXPECT_EQ(bridge_->Write("ab", 2, &count, &error), rtc::SR_ERROR);
  // On a closed stream Write returns before it clears its outputs, so both keep their old value of
  // 5.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(error, 5);
  EXPECT_TRUE(capture_->Contains("Read called on closed dc"));
  EXPECT_TRUE(capture_->Contains("Write called on closed dc"));
}

TEST_F(BridgeTableTest, SendErrorsAreLoggedAndChangeNothingElse) {
  Fire("state", 1);
  Fire("sendError", 9, "queue full");
  EXPECT_TRUE(
      capture_->Contains("Error when sending to data channel: RESOURCE_EXHAUSTED: queue full"));
  EXPECT_EQ(bridge_->GetState(), rtc::SS_OPEN);
  EXPECT_EQ(events_.events, (std::vector<std::pair<int, int>>{{rtc::SE_OPEN, 0}}));

  // A write on a channel that is not open yet: the library refuses it later, on its own thread.
  size_t written = 0;
  int error = 0;
  // Success means only that the bytes were handed to the library; the refusal arrives later as a
  // log line.
  EXPECT_EQ(bridge_->Write("abc", 3, &written, &error), rtc::SR_SUCCESS);
  EXPECT_EQ(written, 3u);
  // The order matters: the library's thread must have reported the failure before the runner is
  // asked to run the task that logs it.
  ASSERT_TRUE(zrtc::sim::WaitIdle());
  runner_.RunUntilIdle();
  EXPECT_TRUE(capture_->Contains(
      "Error when sending to data channel: INVALID_STATE: Could not send 3 bytes on \"x\": the "
      "channel is connecting"));
}

TEST_F(BridgeTableTest, UnreadBytesAreCappedAndTheChannelClosedBeyondIt) {
  Fire("message", 1, std::string(Bridge_ZRTCDataChannelToStream::kMaxReadBuffer, 'r'));
  EXPECT_EQ(events_.Count(rtc::SE_READ), 1);
  Fire("message", 1, "x");
  // The count stays at 1 because the message beyond the limit is dropped without a read event.
  EXPECT_EQ(events_.Count(rtc::SE_READ), 1);
  EXPECT_TRUE(capture_->Contains("Read buffer limit exceeded"));
  size_t written = 0;
  int error = 0;
  EXPECT_EQ(bridge_->Write("ab", 2, &written, &error), rtc::SR_ERROR);
  size_t available = 0;
  // GetReadData does not look at the channel, so the bytes accepted earlier remain available after
  // the close.
  bridge_->GetReadData(&available);
  EXPECT_EQ(available, Bridge_ZRTCDataChannelToStream::kMaxReadBuffer);
}

TEST_F(BridgeTableTest, QueuedTasksAreDroppedWithTheBridge) {
  // Calls the library directly instead of Fire, which would run the task at once; here it has to
  // stay queued until the bridge is gone.
  ASSERT_TRUE(zrtc::sim::FireDataChannel(fire_.handle(), "state", 1));
  EXPECT_TRUE(runner_.HasPending());
  bridge_ = nullptr;
  runner_.RunUntilIdle();  // must not reach the destroyed bridge
  EXPECT_TRUE(events_.events.empty());
}

// A viewer may send as soon as its channel opens, before the host has made the stream and its
// reader: the library keeps those messages and hands them over while the message callback is
// being registered, and the stream must not lose them.
TEST(BridgeEarlyMessagesTest, MessagesThatArrivedBeforeTheStreamAreRead) {
  test::ScopedLogCapture capture;
  test::ManualClock clock;
  test::ManualRunner runner{clock};
  auto log = Logger::Instance()->CreateComponent("peer", {});
  {
    test::TestPeer peer;
    ZRTC_DataChannelOpaque* raw = nullptr;
    ASSERT_TRUE(
        ZRTC_PeerConnection_CreateDataChannel(peer.pc.handle(), "rtc", nullptr, &raw, nullptr));
    zrtc::Object<ZRTC_DataChannelOpaque> fire(raw, true);
    ASSERT_TRUE(zrtc::sim::FireDataChannel(raw, "message", 1, "sign-in;"));
    ASSERT_TRUE(zrtc::sim::FireDataChannel(raw, "message", 1, "desktop;"));

    zrtc::DataChannel channel(raw, false);
    // Registering the message callback in the constructor turns the two kept messages into queued
    // tasks. They run only at RunUntilIdle, so the log connected in between still sees their
    // events.
    rtc::scoped_refptr<Bridge> bridge(new Bridge(log, &runner, channel));
    EventLog events;
    bridge->SignalEvent.connect(&events, &EventLog::On);
    runner.RunUntilIdle();
    // One event is raised per message, although the bytes join into a single run without
    // boundaries.
    EXPECT_EQ(events.Count(rtc::SE_READ), 2);
    size_t available = 0;
    const void* data = bridge->GetReadData(&available);
    EXPECT_EQ(std::string(static_cast<const char*>(data), available), "sign-in;desktop;");

    // Later messages follow in order.
    ASSERT_TRUE(zrtc::sim::FireDataChannel(raw, "message", 1, "ping;"));
    runner.RunUntilIdle();
    // The pointer is fetched again because appending may have moved the storage. Nothing was
    // consumed, so the earlier bytes come back too.
    data = bridge->GetReadData(&available);
    EXPECT_EQ(std::string(static_cast<const char*>(data), available), "sign-in;desktop;ping;");
    bridge = nullptr;
    fire.Reset();
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0)) << zrtc::sim::LiveObjects();
}

// Writes a whole block whenever the stream has room, and takes what arrives in place.
struct Pump : public sigslot::has_slots<> {
  Bridge_ZRTCDataChannelToStream* stream = nullptr;
  std::string out;
  size_t sent = 0;
  std::string in;
  Event received;
  // The number of received bytes at which the event is set.
  size_t expectIn = 0;

  void On(rtc::StreamInterface*, int bits, int) {
    // The bits are tested as a mask, so one event may both resume writing and deliver data.
    if (bits & (rtc::SE_OPEN | rtc::SE_WRITE)) WriteMore();
    if (bits & rtc::SE_READ) {
      size_t n = 0;
      const void* data = stream->GetReadData(&n);
      in.append(static_cast<const char*>(data), n);
      stream->ConsumeReadData(n);
      if (in.size() >= expectIn) received.Set();
    }
  }
  void WriteMore() {
    while (sent < out.size()) {
      size_t written = 0;
      int error = 0;
      const auto result = stream->Write(out.data() + sent, out.size() - sent, &written, &error);
      // Progress is added before the result is looked at, because a blocked write may have sent
      // some chunks. Writing then resumes from there at the next write event.
      sent += written;
      if (result != rtc::SR_SUCCESS) return;
    }
  }
};

TEST(BridgeLiveTest, CarriesBytesBothWaysOverARealChannel) {
  std::unique_ptr<ThreadRunnerStdThread> runner =
      ThreadRunnerStdThread::Create("bridge", ThreadPriority::Normal);
  auto log = Logger::Instance()->CreateComponent("peer", {});
  rtc::scoped_refptr<Bridge> bridge;
  Pump pump;
  // The second term matters: i * 7 repeats every 256 bytes, which divides the chunk size, so
  // without i / 997 all chunks would be alike and a swapped pair would go unnoticed.
  for (size_t i = 0; i < 8 * 1024 * 1024; ++i)
    pump.out.push_back(static_cast<char>(i * 7 + i / 997));
  pump.expectIn = 5;
  {
    test::TestPeer peer;
    Event made;
    peer.pc.OnDataChannel([&](ZRTC_DataChannelOpaque* raw) {
      // Holds its own reference to the channel, shared with the task, until the runner has built
      // the bridge from it.
      auto channel = std::make_shared<zrtc::DataChannel>(raw, true);
      runner->RunAsync([&, channel] {
        bridge = new Bridge(log, runner.get(), *channel);
        pump.stream = bridge.get();
        bridge->SignalEvent.connect(&pump, &Pump::On);
        // If the channel was already open, its open event was raised in the constructor before
        // Pump was connected, so the first write has to start here.
        if (bridge->GetState() == rtc::SS_OPEN) pump.WriteMore();
        made.Set();
      });
    });
    zrtc::sim::Viewer viewer({.channels = "rtc"});
    ASSERT_TRUE(peer.Connect(viewer));
    ASSERT_TRUE(made.Wait(TimeVal::FromSeconds(10), false));
    ASSERT_TRUE(viewer.WaitChannelOpen("rtc"));

    std::string arrived;
    // The 8 MiB are twice the write window, so the transfer completes only if write events restart
    // the pump. Messages are joined until the full length has arrived.
    while (arrived.size() < pump.out.size()) {
      std::string message;
      ASSERT_TRUE(viewer.WaitMessage("rtc", &message, 10000)) << arrived.size();
      arrived += message;
    }
    EXPECT_TRUE(arrived == pump.out);

    ASSERT_TRUE(viewer.Send("rtc", "hello"));
    ASSERT_TRUE(pump.received.Wait(TimeVal::FromSeconds(10), false));
    // The pump's input is written on the runner and the bridge belongs there, so both the check
    // and the release run on it.
    runner->RunSync([&] {
      EXPECT_EQ(pump.in, "hello");
      bridge = nullptr;
    });
    // The callback captures locals by reference and must be gone before they are.
    peer.pc.OnDataChannel(nullptr);
  }
  runner.reset();
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0)) << zrtc::sim::LiveObjects();
}

}  // namespace
}  // namespace zarn
