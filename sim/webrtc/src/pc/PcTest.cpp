/*
 * Checks three areas: the process-wide bitrate bounds with the jitter switch, the parsing of
 * candidate lines and session descriptions, and the send rules of the data channel. The bounds,
 * the switch and the log stream outlive a single test, so the first test puts back what it changes
 * before it ends. The channel test plays the engine's part itself: it calls the On* methods
 * directly on the test's thread and reads the callbacks from an observer's counters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PcInternal.h"
#include "rtc/Logging.h"
#include "rtc/Stream.h"
#include "webrtc/BitrateBounds.h"
#include "webrtc/Jsep.h"
#include "webrtc/PeerConnectionInterface.h"

namespace webrtc {
namespace {

// Collects the stack's log lines.
class LineStream : public rtc::StreamInterface {
 public:
  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  rtc::StreamResult Read(void*, size_t, size_t*, int*) override { return rtc::SR_ERROR; }
  rtc::StreamResult Write(const void* data, size_t len, size_t* written, int*) override {
    // `text` is used unchecked, so it must be set before the stream is handed to the logger.
    text->append(static_cast<const char*>(data), len);
    if (written) *written = len;
    return rtc::SR_SUCCESS;
  }
  void Close() override {}
  std::string* text = nullptr;
};

TEST(BitrateBounds, DefaultsCapsAndTheZeroJitterSwitch) {
  EXPECT_EQ(GetVideoMinBitrateBps(), 250000);
  EXPECT_EQ(GetVideoStartBitrateBps(), 5000000);
  EXPECT_EQ(GetVideoMaxBitrateBps(), 20000000);
  EXPECT_EQ(CapVideoBitrateEstimate(30000000), 20000000);

  std::string log;
  auto* stream = new LineStream();
  stream->text = &log;
  rtc::LogMessage::LogToStream(stream, rtc::LS_WARNING);
  SetVideoMaxBitrateBps(8000000);
  // Lowering an estimate to the maximum is silent, while raising one to the minimum logs a
  // warning: 12000000 becomes 8000000 with `log` still empty, then 100000 becomes 250000 and
  // leaves a line.
  EXPECT_EQ(CapVideoBitrateEstimate(12000000), 8000000);
  EXPECT_EQ(log, "");
  EXPECT_EQ(CapVideoBitrateEstimate(100000), 250000);
  EXPECT_NE(log.find("is below configured min bitrate"), std::string::npos) << log;
  // Takes the stream out of the logger before `log` goes out of scope; a later warning would
  // otherwise append to a dead string.
  rtc::LogMessage::LogToStream(nullptr, rtc::LS_NONE);

  // No checks: a minimum above the maximum is stored too.
  SetVideoMinBitrateBps(9000000);
  EXPECT_EQ(GetVideoMinBitrateBps(), 9000000);
  // Back to the defaults asserted at the top, since other tests in the process read the same
  // bounds.
  SetVideoMinBitrateBps(250000);
  SetVideoMaxBitrateBps(20000000);

  EXPECT_EQ(JitterDelayMs(40), 40);
  SetZeroJitterDelay(true);
  EXPECT_EQ(JitterDelayMs(40), 0);
  SetZeroJitterDelay(false);
}

TEST(Candidates, OldTypeNamesFiltersAndRefusedLines) {
  struct Case {
    std::string line;
    std::string oldType;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0", "local"},
      {"a=candidate:2 1 udp 1686052607 198.51.100.7 50001 typ srflx raddr 0.0.0.0 rport 0", "stun"},
      {"candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay", "relay"},
      {"candidate:4 1 udp 1 127.0.0.1 5 typ prflx", "prflx"},
      {"candidate:5 1 udp 1 127.0.0.1 5 typ bogus", ""},
      {"candidate:6 1 udp 1 127.0.0.1", ""},
      {"not a candidate", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<IceCandidateInterface> candidate(CreateIceCandidate("0", 0, c.line));
    if (c.oldType.empty()) {
      EXPECT_EQ(candidate, nullptr) << c.line;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the candidate.
      ASSERT_NE(candidate, nullptr) << c.line;
      EXPECT_EQ(candidate->candidate().type(), c.oldType);
      std::string line;
      candidate->ToString(&line);
      // The text comes back without the "a=" that the srflx case carries on input.
      EXPECT_EQ(line.rfind("candidate:", 0), 0u);
    }
  }
  EXPECT_EQ(CandidateFilterFor(PeerConnectionInterface::kHostOnly), CF_HOST);
  EXPECT_EQ(CandidateFilterFor(PeerConnectionInterface::kNoHost), CF_REFLEXIVE | CF_RELAY);
  EXPECT_EQ(CandidateFilterFor(9), CF_NONE);

  EXPECT_EQ(CreateSessionDescription("offer", "garbage"), nullptr);
  EXPECT_EQ(CreateSessionDescription("rollback", "v=0\r\n"), nullptr);
  std::unique_ptr<SessionDescriptionInterface> desc(
      CreateSessionDescription("answer", "v=0\r\ns=-\r\n"));
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->type(), "answer");
}

class Observer : public DataChannelObserver {
 public:
  void OnStateChange() override { ++states; }
  void OnMessage(const DataBuffer&) override { ++messages; }
  void OnReadyToSend() override { ++ready; }
  int states = 0;
  int messages = 0;
  int ready = 0;
};

TEST(LegacyDataChannel, SendRulesAndReadyToSendAfterABlockedChannelDrains) {
  rtc::scoped_refptr<internal::LegacyDataChannel> channel =
      new rtc::RefCountedObject<internal::LegacyDataChannel>("rtc", DataChannelInit(),
                                                             DataChannelInterface::kConnecting);
  Observer observer;
  channel->RegisterObserver(&observer);
  // 4 MiB, so that four sends land exactly on the 16 MiB limit. The vector is a temporary; the
  // buffer holds its own copy of the bytes.
  const rtc::Buffer chunk(std::vector<uint8_t>(4 * 1024 * 1024, 7).data(), 4 * 1024 * 1024);

  EXPECT_FALSE(channel->Send(DataBuffer(chunk, true)));  // not open
  channel->OnStateChange(DataChannelInterface::kOpen);
  // The send refused above came before the channel was open and must not have marked it blocked,
  // or this report would call back.
  channel->OnBufferedAmount(0);  // the first writable report: no callback
  EXPECT_EQ(observer.ready, 0);
  EXPECT_TRUE(channel->Send(DataBuffer(rtc::Buffer(), true)));  // empty
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(channel->Send(DataBuffer(chunk, true)));
  // The empty message adds nothing: 0 + 4 * 4 MiB = 16 MiB.
  EXPECT_EQ(channel->buffered_amount(), 16u * 1024 * 1024);
  EXPECT_FALSE(channel->Send(DataBuffer(chunk, true)));  // 16 MiB buffered: blocked

  channel->OnBufferedAmount(2 * 1024 * 1024);
  // 2 MiB is still above the 1 MiB mark; the next report sits exactly on it and counts as drained.
  EXPECT_EQ(observer.ready, 0);
  channel->OnBufferedAmount(1024 * 1024);
  EXPECT_EQ(observer.ready, 1);
  channel->OnBufferedAmount(0);  // not blocked any more
  EXPECT_EQ(observer.ready, 1);

  // A blocked channel that closes never reports ready.
  for (int i = 0; i < 4; ++i) channel->Send(DataBuffer(chunk, true));
  channel->OnBufferedAmount(16u * 1024 * 1024);
  EXPECT_FALSE(channel->Send(DataBuffer(chunk, true)));
  channel->OnStateChange(DataChannelInterface::kClosed);
  channel->OnBufferedAmount(0);
  EXPECT_EQ(observer.ready, 1);
  // Two changes in the whole test: to open and to closed.
  EXPECT_EQ(observer.states, 2);
  // `observer` is declared after `channel` and so destroyed before it; the channel must drop the
  // pointer first.
  channel->UnregisterObserver();
}

}  // namespace
}  // namespace webrtc
