/*
 * Exercises framing, dispatch, presence and peer payloads on bytes in memory, without a socket.
 * The fixture appends bytes to an input stream that persists between feeds, runs the frame reader
 * over it and collects the device names it hands on, so one test can deliver a frame in pieces.
 * Valid frames come from an independent codec, while broken ones are spelled out byte by byte.
 * Dispatch is observed through a recording handler, and error paths through captured log lines.
 */
#include "zarn/connect/cloud/CloudProtocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/FrameCodec.h"
#include "zarn/base/testing/ArrivedBytes.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/messages/peer_connection.pb.h"

namespace zarn {
namespace {

using connect::ConnectServerMesg;

// Framed by the cloud stand-in's own codec, which shares no code with the reader under test.
using cloud::sim::FrameCodec;

// The name serves as a label that shows which frame was handled, and in what order.
ConnectServerMesg NamedDevice(const std::string& name) {
  ConnectServerMesg m;
  m.mutable_set_device_name()->set_name(name);
  return m;
}

class CloudProtocolTest : public ::testing::Test {
 protected:
  // Feeds the bytes and returns the device names handled, in order.
  FrameReadResult Feed(const std::string& bytes) {
    // Unconsumed bytes of an earlier call are still in front, so two calls act like two arrivals
    // of one stream.
    in_.Append(bytes);
    // No keepGoing is passed, so Stopped cannot be the result here.
    return HandleServerFrames(*log_, in_, [&](const ConnectServerMesg& m) {
      names_.push_back(m.set_device_name().name());
    });
  }

  // Declared before log_, so the capture is in place when the component is created and outlives
  // it.
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("cloudtest", {});
  test::ArrivedBytes in_;
  std::vector<std::string> names_;
};

TEST_F(CloudProtocolTest, TwoFramesInOneReadAreBothHandledInOrder) {
  // NeedMore is also the normal result when the input has been used up completely.
  EXPECT_EQ(Feed(FrameCodec::Frame(NamedDevice("a")) + FrameCodec::Frame(NamedDevice("b"))), FrameReadResult::NeedMore);
  EXPECT_EQ(names_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in_.Available(), 0u);
}

TEST_F(CloudProtocolTest, AFrameSplitAtEveryOffsetIsHandledOnceWhenItsLastByteArrives) {
  // A body over 127 bytes, so the prefix itself can be split too.
  const std::string frame = FrameCodec::Frame(NamedDevice(std::string(300, 'n')));
  // Runs from 1 to size - 1, so neither part is empty. The 300-byte name forces a two-byte prefix,
  // which cut 1 splits.
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    names_.clear();
    // Each cut starts from an empty stream, so bytes left behind by a failing cut cannot upset the
    // next.
    test::ArrivedBytes fresh;
    in_ = fresh;
    Feed(frame.substr(0, cut));
    // Catches a reader that acts on a partial frame; the size check below catches one that loses
    // it or handles it twice.
    EXPECT_TRUE(names_.empty());
    Feed(frame.substr(cut));
    EXPECT_EQ(names_.size(), 1u);
  }
}

TEST_F(CloudProtocolTest, ABodyThatDoesNotParseIsSkippedAndTheNextFrameHandledInTheSamePass) {
  // The prefix announces three bytes, and the three 0xff bytes form a field tag that never ends.
  // The framing is intact, so exactly four bytes must be consumed to reach the good frame.
  const std::string bad = std::string("\x03\xff\xff\xff", 4);
  EXPECT_EQ(Feed(bad + FrameCodec::Frame(NamedDevice("good"))), FrameReadResult::NeedMore);
  EXPECT_EQ(names_, std::vector<std::string>{"good"});
  EXPECT_TRUE(capture_->Contains("Unable to parse message from stream - skipping"));
}

TEST_F(CloudProtocolTest, OverLargeFramesAndLongPrefixesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    FrameReadResult result;
  };
  // The bytes 80 80 80 02 decode to 2 << 21 = 4194304, exactly the limit, and a first byte of 81
  // adds one. The explicit string lengths keep the zero byte of the six-byte case.
  const Case cases[] = {
      {"body one over the limit", std::string("\x81\x80\x80\x02", 4), FrameReadResult::TooLarge},
      {"body at the limit waits", std::string("\x80\x80\x80\x02", 4), FrameReadResult::NeedMore},
      {"six-byte prefix", std::string("\x80\x80\x80\x80\x80\x00", 6), FrameReadResult::TooLarge},
      {"five continuation bytes", std::string("\x80\x80\x80\x80\x80", 5),
       FrameReadResult::TooLarge},
      {"four continuation bytes wait", std::string("\x80\x80\x80\x80", 4),
       FrameReadResult::NeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused bytes are not consumed, so without a new stream they would stand in front of the
    // next case.
    test::ArrivedBytes fresh;
    in_ = fresh;
    EXPECT_EQ(Feed(c.bytes), c.result);
  }
}

TEST(InboundFrameSizeTest, KnownOnlyOnceThePrefixIsCompleteAndWithinTheLimit) {
  // Sizes are prefix plus announced body, whether or not the body is there: 05 alone gives 1 + 5 =
  // 6, and 80 01 gives 2 + 128 with only two body bytes present.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<size_t> size;
  } cases[] = {
      {"nothing", "", std::nullopt},
      {"one-byte prefix", std::string("\x05", 1), 6},
      {"empty body", std::string("\x00", 1), 1},
      {"split prefix", std::string("\x80", 1), std::nullopt},
      {"two-byte prefix", std::string("\x80\x01zz", 4), 2 + 128},
      {"body at the limit", std::string("\x80\x80\x80\x02", 4), 4 + kMaxInboundFrameBytes},
      {"body one over the limit", std::string("\x81\x80\x80\x02", 4), std::nullopt},
      {"six-byte prefix", std::string("\x80\x80\x80\x80\x80\x00", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InboundFrameSize(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.size)
        << c.name;
  }
}

// Notes the calls in order. Kinds without an override fall to the base class and leave no trace.
class Recorder : public ConnectServerMesgHandler {
 public:
  void OnIncomming(const connect::ConnectServerMesgIncomming& m) override {
    calls.push_back("incomming:" + m.client_id());
  }
  void OnPresence(const connect::ConnectServerMesgPresence&) override {
    calls.push_back("presence");
  }
  void OnConnected(const connect::ConnectServerMesgConnected&) override {
    calls.push_back("connected");
  }
  void OnClose(const connect::ConnectServerMesgClose&) override { calls.push_back("close"); }
  void OnPing(const connect::ConnectServerMesgPing&) override { calls.push_back("ping"); }
  void OnRequestDiagnostics(const connect::ConnectServerMesgRequestDiagnostics&) override {
    calls.push_back("diagnostics");
  }
  std::vector<std::string> calls;
};

TEST_F(CloudProtocolTest, DispatchFollowsTheHandlingOrderAndChecksIncomming) {
  ConnectServerMesg m;
  // The fields are set in the reverse of the expected order, so the order of the calls cannot stem
  // from the order of setting.
  m.mutable_request_diagnostics();
  m.mutable_ping();
  m.mutable_close();
  m.mutable_connected();
  m.mutable_presence();
  m.mutable_incomming()->set_client_id("peer");
  m.mutable_incomming()->set_data("x");
  Recorder r;
  EXPECT_EQ(DispatchServerMesg(*log_, m, r), 6u);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"incomming:peer", "presence", "connected", "close",
                                               "ping", "diagnostics"}));

  struct Case {
    const char* client;
    const char* data;
    const char* log;
  };
  // A null pointer leaves that field unset, so each case lacks exactly one of the two required
  // fields.
  const Case bad[] = {{nullptr, "x", "Got a client message without a client id"},
                      {"peer", nullptr, "Empty data from client: peer"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.log);
    ConnectServerMesg only;
    if (c.client) only.mutable_incomming()->set_client_id(c.client);
    if (c.data) only.mutable_incomming()->set_data(c.data);
    // A valid neighbour of the rejected message: it must still be delivered.
    only.mutable_connected();
    Recorder rec;
    EXPECT_EQ(DispatchServerMesg(*log_, only, rec), 1u);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"connected"});
    EXPECT_TRUE(capture_->Contains(c.log));
  }
}

TEST_F(CloudProtocolTest, PresenceIsLengthPrefixedAndLimited) {
  connect::ConnectZarnMesg presence;
  presence.mutable_server_list()->add_mac_addresses(std::string(6, '\x01'));
  auto payload = EncodePresence(presence);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, FrameCodec::Frame(presence));
  connect::ConnectZarnMesg back;
  EXPECT_TRUE(DecodePresence(*log_, *payload, back));
  EXPECT_EQ(back.SerializeAsString(), presence.SerializeAsString());
  // Without its last byte the payload is one shorter than its prefix announces.
  EXPECT_FALSE(DecodePresence(*log_, payload->substr(0, payload->size() - 1), back));

  // Exactly at the limit fits; one byte more does not.
  connect::ConnectZarnMesg big;
  auto* server = big.mutable_server_list()->add_servers();
  server->set_protocol_name(std::string(kMaxPresenceBytes, 'x'));
  // Subtracts the framing overhead measured with an oversized name. That name's length, 2097152 or
  // 2^21, needs a four-byte varint, while anything shorter needs three, so the first guess falls a
  // little short of the limit.
  size_t n = kMaxPresenceBytes - (FrameCodec::Frame(big).size() - kMaxPresenceBytes);
  // Grows the name one byte at a time to close that gap. The lengths stay below 2^21, so their
  // varints keep their size and each step adds exactly one byte.
  for (server->set_protocol_name(std::string(n, 'x')); FrameCodec::Frame(big).size() < kMaxPresenceBytes;
       server->set_protocol_name(std::string(++n, 'x'))) {
  }
  // Without this the two checks below might not sit on either side of the limit.
  ASSERT_EQ(FrameCodec::Frame(big).size(), kMaxPresenceBytes);
  EXPECT_TRUE(EncodePresence(big));
  server->set_protocol_name(std::string(n + 1, 'x'));
  EXPECT_FALSE(EncodePresence(big));
}

TEST_F(CloudProtocolTest, OnlyAnExactOfferIsAnOfferAndCloseIsRecognised) {
  struct Case {
    const char* name;
    std::string bytes;
    bool offer;
    bool rtcv2;
    bool close;
    bool parseError;
  };
  connect::PeerConnectionMesg close;
  close.mutable_close();
  const std::string v2 = FrameCodec::Frame(MakeSdpMesg("offer", "v=0", RtcStack::V2));
  // A different spelling parses but is no offer, hence no parse error. In "bad body then an offer"
  // the prefix 02 frames two unparsable bytes, and the valid offer behind them must not count.
  const Case cases[] = {
      {"offer", FrameCodec::Frame(MakeSdpMesg("offer", "v=0", RtcStack::V1)), true, false, false, false},
      {"offer for the second stack", v2, true, true, false, false},
      {"Offer", FrameCodec::Frame(MakeSdpMesg("Offer", "v=0", RtcStack::V1)), false, false, false, false},
      {"offers", FrameCodec::Frame(MakeSdpMesg("offers", "v=0", RtcStack::V1)), false, false, false, false},
      {"answer", FrameCodec::Frame(MakeSdpMesg("answer", "v=0", RtcStack::V1)), false, false, false, false},
      {"close", FrameCodec::Frame(close), false, false, true, false},
      {"truncated", v2.substr(0, v2.size() - 1), false, false, false, true},
      {"bad body then an offer", std::string("\x02\xff\xff", 3) + v2, false, false, false, true},
      {"empty", "", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the error line of an earlier case would satisfy the check of a later one.
    capture_->Clear();
    bool rtcv2 = false;
    EXPECT_EQ(IsPeerConnectionOfferMesg(*log_, c.bytes, rtcv2), c.offer);
    EXPECT_EQ(rtcv2, c.rtcv2);
    EXPECT_EQ(IsPeerConnectionCloseMesg(*log_, c.bytes), c.close);
    // The line is looked for under "rp", although the calls are given log_.
    EXPECT_EQ(capture_->Contains("Could not parse peer message", "rp"), c.parseError);
  }
}

}  // namespace
}  // namespace zarn
