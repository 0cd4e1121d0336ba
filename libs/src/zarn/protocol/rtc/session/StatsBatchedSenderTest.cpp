/*
 * Runs the sender against a real RtcControl on a hand-driven clock, so the times of requests and
 * sends are exact. Answers go in through the control, requests are counted by a second listener,
 * and what leaves is decoded from the recorded stream.
 */
#include "zarn/protocol/rtc/session/StatsBatchedSender.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/testing/SessionTestSupport.h"

namespace zarn {
namespace {

class StatsBatchedSenderTest : public ::testing::Test {
 protected:
  // The runner has to be set before SetControl, which reads it from the hub.
  StatsBatchedSenderTest() {
    hub_->SetRunner(&runner_);
    hub_->SetControlStream(&stream_);
    requests_ = hub_->OnRequestStats.connect([this] { ++requestCount_; });
    sender_.SetControl(hub_);
  }
  // A component's answer, as it dispatches it.
  void Answer(const rtcproto::StatsMesg& stats) { hub_->SendStats(stats); }
  std::vector<rtcproto::ControlPeer> Sent() {
    // Joining the writes first makes the result independent of how frames are spread over them.
    std::string all;
    for (const std::string& w : stream_.writes) all += w;
    return test::ParseFrames(all);
  }

  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> hub_ = std::make_shared<RtcControl>(log_, "rtc");
  test::WriteRecorder stream_;
  int requestCount_ = 0;
  signals::connection requests_;
  StatsBatchedSender sender_{log_};
};

TEST_F(StatsBatchedSenderTest, AnswersOfOneWindowGoOutAsOneMessage) {
  runner_.Advance(TimeVal(1, 0));
  EXPECT_EQ(requestCount_, 1);
  rtcproto::StatsMesg capture;
  capture.mutable_desktop_capture();
  rtcproto::StatsMesg decoder;
  decoder.mutable_video_decoder()->mutable_decode_time_us()->set_avg(5);
  rtcproto::StatsMesg laterDecoder;
  // Merging overwrites a scalar that is already set, so this 7 replaces the earlier 5.
  laterDecoder.mutable_video_decoder()->mutable_decode_time_us()->set_avg(7);
  Answer(capture);
  Answer(decoder);
  Answer(laterDecoder);
  EXPECT_TRUE(Sent().empty());
  runner_.Advance(TimeVal(0, 250000));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_stats());
  EXPECT_TRUE(sent[0].stats().has_desktop_capture());
  EXPECT_EQ(sent[0].stats().video_decoder().decode_time_us().avg(), 7);
  EXPECT_FALSE(sent[0].stats().has_video_encoder());
  // The next window starts empty.
  runner_.Advance(TimeVal(1, 0));
  // The clock stands at 2.25 s: the second request went out at 2 s and its send found nothing
  // pending.
  EXPECT_EQ(requestCount_, 2);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(StatsBatchedSenderTest, NoAnswersNoMessageAndNoRequestsAfterClosing) {
  // Requests fall at 1, 2, 3, 4 and 5 s.
  runner_.Advance(TimeVal(5, 0));
  EXPECT_EQ(requestCount_, 5);
  EXPECT_TRUE(stream_.writes.empty());
  rtcproto::ControlEvent closing;
  closing.mutable_session_closing();
  hub_->DispatchEvent(closing, true);
  // Closing stopped the poller, so five more seconds add no request.
  runner_.Advance(TimeVal(5, 0));
  EXPECT_EQ(requestCount_, 5);
}

}  // namespace
}  // namespace zarn
