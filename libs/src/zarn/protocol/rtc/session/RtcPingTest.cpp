/*
 * Tests the three timers that can end a session: missing viewer pings, idleness and maximum
 * duration. The fixture joins a real RtcControl to a manual clock and runner, so minutes of
 * session time pass only when a test advances them. Viewer traffic enters through the hub's
 * HandlePeerMessage, pings sent to the viewer are read back from the recorded stream writes, and
 * forced disconnects arrive through the hub's signal with their code and time.
 */
#include "zarn/protocol/rtc/session/RtcPing.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/session/MaxSessionTimeout.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/SessionIdleTimeout.h"
#include "zarn/protocol/rtc/session/testing/SessionTestSupport.h"

namespace zarn {
namespace {

// A hub "rtc" on the manual runner, its forced disconnects counted by code with the time.
class TimeoutTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  // 1020 s is 0 s past a 30-s point of the clock.
  TimeoutTest() {
    // The ping's scheduling message is logged at Debug, and a test below looks for it in the
    // captured log, so that level is enabled for the component here.
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_ping"), Logger::Debug}});
    hub_->SetRunner(&runner_);
    hub_->SignalForceDisconnect.connect(this, &TimeoutTest::OnDisconnect);
  }
  ~TimeoutTest() override { Logger::Instance()->ApplyRegexRules({}); }
  void OnDisconnect(RtcControl*, const rtcproto::ErrorMesg& error) {
    disconnects_.push_back({error.code(), TimeVal::Now()});
    EXPECT_EQ(error.interactive_result(), rtcproto::ErrorMesg::Accept);
  }
  void ViewerPing() {
    rtcproto::ControlPeer ping;
    ping.mutable_ping();
    hub_->HandlePeerMessage(ping);
  }
  size_t Pings() const {
    size_t n = 0;
    // The explicit length of 3 is needed because the literal ends in a zero byte, which a plain
    // C-string conversion would drop. Other writes are not counted.
    for (const std::string& w : stream_.writes) n += w == std::string("\x02\x2a\x00", 3) ? 1 : 0;
    return n;
  }
  double SecondsSinceStart(const TimeVal& t) const {
    return static_cast<double>(t.TotalMicroseconds() - start_.TotalMicroseconds()) / 1e6;
  }

  struct Disconnect {
    int code;
    TimeVal at;
  };
  test::ScopedLogCapture capture_;
  // Declaration order matters from here: the runner is built on the clock, the hub on the log
  // component, and start_ reads the time once the clock is in place. The hub is also given a
  // pointer to the runner, which therefore has to be declared before it.
  test::ManualClock clock_{TimeVal(1020, 0)};
  test::ManualRunner runner_{clock_};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> hub_ = std::make_shared<RtcControl>(log_, "rtc");
  test::WriteRecorder stream_;
  TimeVal start_ = TimeVal::Now();
  std::vector<Disconnect> disconnects_;
};

// ---- Ping ----

TEST(RtcPingDelayTest, NextPingFallsOnTheNextThirtySecondPoint) {
  struct Case {
    TimeVal now;
    TimeVal delay;
  };
  const Case cases[] = {
      {TimeVal(1032, 500000), TimeVal(17, 500000)},  // 12.5 s past a point
      {TimeVal(1049, 998000), TimeVal(30, 0)},       // 2 ms before the next: a full interval
      {TimeVal(1049, 996000), TimeVal(0, 4000)},     // 4 ms before: kept
      {TimeVal(1020, 0), TimeVal(30, 0)},            // exactly on a point
      {TimeVal(1049, 997001), TimeVal(30, 0)},       // 2.999 ms: under 3 ms
      {TimeVal(1049, 997000), TimeVal(0, 3000)},     // 3 ms: kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtcPing::DelayToNextPing(c.now).TotalMicroseconds(), c.delay.TotalMicroseconds())
        << c.now.seconds << "." << c.now.microseconds;
  }
}

TEST_F(TimeoutTest, ASilentViewerIsDisconnectedWithinSeventyFiveSeconds) {
  // Moves to 1032.5 s, off the 30-s grid, so the pings fall 17.5 s and 47.5 s after the start. The
  // check after the first finds 17.5 s of silence and plans another; the one after the second
  // finds 47.5 s, past the 45 s limit.
  clock_.Advance(TimeVal(12, 500000));
  start_ = TimeVal::Now();
  RtcPing ping(log_);
  ping.SetControl(hub_);
  hub_->SetControlStream(&stream_);  // ControlReady starts pinging
  EXPECT_TRUE(capture_->Contains("Scheduling next ping: 17sec:500000usec - 17500msec", "rtc_ping"));
  runner_.Advance(TimeVal(120, 0));
  ASSERT_EQ(disconnects_.size(), 1u);
  EXPECT_EQ(disconnects_[0].code, rtcproto::ErrorMesg::PingTimeout);
  const double after = SecondsSinceStart(disconnects_[0].at);
  EXPECT_GT(after, 45.0);
  EXPECT_LE(after, 75.0);
  // Pings at 17.5 s and 47.5 s; the second finds the viewer silent and nothing more is planned.
  EXPECT_EQ(Pings(), 2u);
  EXPECT_EQ(stream_.writes.size(), 2u);
  EXPECT_TRUE(capture_->Contains("Ping timeout from peer - disconnecting", "rtc_ping"));
  EXPECT_TRUE(capture_->Contains("Forcing disconnect: Ping Timeout - Error: 2"));
  EXPECT_FALSE(runner_.HasPending());
}

TEST_F(TimeoutTest, AViewerPingingEveryThirtySecondsStaysConnected) {
  RtcPing ping(log_);
  ping.SetControl(hub_);
  hub_->SetControlStream(&stream_);
  // Each round first runs the local ping due at that 30-s point and only then delivers the
  // viewer's. The timeout check thus sees 30 s of silence each time, under the 45 s limit, and one
  // ping is sent per round.
  for (int i = 0; i < 20; ++i) {
    runner_.Advance(TimeVal(30, 0));
    ViewerPing();
  }
  EXPECT_TRUE(disconnects_.empty());
  EXPECT_EQ(Pings(), 20u);
}

TEST_F(TimeoutTest, FortyFiveSecondsExactlyIsNotATimeout) {
  RtcPing ping(log_);
  ping.SetControl(hub_);  // stream not attached: nothing scheduled
  EXPECT_FALSE(runner_.HasPending());
  hub_->SetControlStream(&stream_);
  // The check is called directly, so the limit is tested apart from the 30-s schedule. With the
  // last ping time set at 1020 s the deadline is 1065 s, which still passes; one microsecond more
  // is a timeout.
  clock_.Advance(TimeVal(45, 0));
  EXPECT_FALSE(ping.CheckPeerTimeout());
  clock_.AdvanceUs(1);
  EXPECT_TRUE(ping.CheckPeerTimeout());
  EXPECT_EQ(disconnects_.size(), 1u);
}

TEST_F(TimeoutTest, SessionClosingCancelsThePendingPing) {
  hub_->SetControlStream(&stream_);
  RtcPing ping(log_);
  ping.SetControl(hub_);  // the stream is there: pinging starts at once
  EXPECT_TRUE(runner_.HasPending());
  rtcproto::ControlEvent closing;
  closing.mutable_session_closing();
  hub_->DispatchEvent(closing, true);
  // Without the cancel, the first ping would go out 30 s in and a timeout would follow, both well
  // inside these 200 s.
  runner_.Advance(TimeVal(200, 0));
  EXPECT_EQ(Pings(), 0u);
  EXPECT_TRUE(disconnects_.empty());
}

// ---- Idle and maximum duration ----

TEST_F(TimeoutTest, IdleViewerIsDisconnectedWithinSixtyFiveSeconds) {
  SessionIdleTimeout idle(log_);
  idle.SetControl(hub_);
  idle.SetIdleTimeout(TimeVal(60, 0));
  // Reaching the 60 s limit exactly brings no disconnect yet; it comes within the next 5 s, hence
  // the 65 s in the test's name.
  runner_.Advance(TimeVal(60, 0));
  EXPECT_TRUE(disconnects_.empty());
  runner_.Advance(TimeVal(5, 0));
  ASSERT_EQ(disconnects_.size(), 1u);
  EXPECT_EQ(disconnects_[0].code, rtcproto::ErrorMesg::IdleTimeout);
  EXPECT_TRUE(capture_->Contains("Idle session timeout", "idle"));
  // Later checks that still find the limit passed force it again.
  runner_.Advance(TimeVal(5, 0));
  EXPECT_EQ(disconnects_.size(), 2u);
}

TEST_F(TimeoutTest, OnlyAcceptedInputKeepsASessionAlive) {
  SessionIdleTimeout idle(log_);
  idle.SetControl(hub_);
  idle.SetIdleTimeout(TimeVal(60, 0));
  rtcproto::ControlPeer input;
  input.mutable_desktop_client()->mutable_input();
  // View only: the input is dropped and does not count; neither do pings.
  hub_->GetAccessMask().Set(1, false);
  // The 13 rounds of 5 s reach 65 s. Had the dropped input or the pings counted as activity, the
  // idle time would never have passed 5 s and no disconnect would come.
  for (int i = 0; i < 13; ++i) {
    runner_.Advance(TimeVal(5, 0));
    hub_->HandlePeerMessage(input);
    ViewerPing();
  }
  ASSERT_EQ(disconnects_.size(), 1u);
  EXPECT_EQ(SecondsSinceStart(disconnects_[0].at), 65.0);

  disconnects_.clear();
  hub_->GetAccessMask().Set(3, false);
  // Here the input goes in before the clock moves, unlike in the loop above. The idle limit has
  // already passed at this point, so advancing first would let the next check force another
  // disconnect. The 30 rounds then cover 150 s, more than twice the limit.
  for (int i = 0; i < 30; ++i) {
    hub_->HandlePeerMessage(input);
    runner_.Advance(TimeVal(5, 0));
  }
  EXPECT_TRUE(disconnects_.empty());
}

TEST_F(TimeoutTest, MaximumDurationEndsTheSessionWhateverTheActivity) {
  MaxSessionTimeout max(log_);
  max.SetControl(hub_);
  max.SetMaxSessionTimeout(TimeVal(3600, 0));
  // Stops one microsecond short of 3600 s; the next step lands on the limit exactly, and that
  // already ends the session, unlike the ping timeout, which must be exceeded.
  runner_.Advance(TimeVal(3599, 999999));
  EXPECT_TRUE(disconnects_.empty());
  runner_.Advance(TimeVal(0, 1));
  ASSERT_EQ(disconnects_.size(), 1u);
  EXPECT_EQ(disconnects_[0].code, rtcproto::ErrorMesg::MaxSessionTimeout);
  EXPECT_TRUE(capture_->Contains("Forcing disconnect: Maximum session duration reached - Error: 18"));
  // Re-arming restarts the count; a new control disarms it.
  max.SetMaxSessionTimeout(TimeVal(10, 0));
  max.SetControl(hub_);
  runner_.Advance(TimeVal(20, 0));
  EXPECT_EQ(disconnects_.size(), 1u);
}

}  // namespace
}  // namespace zarn
