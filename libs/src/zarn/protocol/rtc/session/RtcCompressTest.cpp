/*
 * Checks how compression is negotiated over a real RtcControl hub and how the filtering stream
 * behaves at its edges. The fixture makes the filter the hub's control stream and attaches
 * compress_ to the hub; a test then adds the consumer and writer it needs and raises the hub's
 * signals directly. Disconnects are collected as error codes.
 */
#include "zarn/protocol/rtc/session/RtcCompress.h"

#include <gtest/gtest.h>

#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/testing/SessionTestSupport.h"

namespace zarn {
namespace {

// A consumer that takes its output and reads nothing.
struct NullConsumer : ByteStreamIOInterface {
  void SetOutput(ByteOutputStream* o) override { output = o; }
  bool Consume(ByteInputStream*) override { return result; }
  ByteOutputStream* output = nullptr;
  bool result = true;
};

class RtcCompressTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  RtcCompressTest() {
    hub_->SignalForceDisconnect.connect(this, &RtcCompressTest::OnDisconnect);
    hub_->SetControlStream(&compress_.GetStream());
    compress_.SetControl(hub_);
  }
  void OnDisconnect(RtcControl*, const rtcproto::ErrorMesg& e) { disconnects_.push_back(e.code()); }

  test::ScopedLogCapture capture_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> hub_ = std::make_shared<RtcControl>(log_, "rtc");
  RtcCompress compress_{log_};
  NullConsumer session_;
  test::WriteRecorder channel_;
  std::vector<int> disconnects_;
};

TEST_F(RtcCompressTest, NothingIsNegotiatedBeforeTheSessionIsAttached) {
  rtcproto::PeerInfoMesg info;
  info.add_compression_types(rtcproto::CompressionStart::ZSTD);
  hub_->OnPeerInfo(info);
  EXPECT_FALSE(compress_.GetStream().HasCompressor());
  rtcproto::CompressionStart start;
  start.set_type(rtcproto::CompressionStart::ZSTD);
  hub_->OnCompressionStart(start);
  EXPECT_FALSE(compress_.GetStream().HasDecompressor());
  // One code, not two: the PeerInfo without a consumer is ignored, and only the CompressionStart
  // ends the session.
  EXPECT_EQ(disconnects_, std::vector<int>{rtcproto::ErrorMesg::UnknownCompressionMethod});
  EXPECT_TRUE(capture_->Contains("Forcing disconnect: Unknown compression type - Error: 10"));
}

TEST_F(RtcCompressTest, AViewerWithoutCompressionGetsAPlainStream) {
  compress_.GetStream().SetOutput(&channel_);
  compress_.SetSession(&session_);
  // The filter puts itself between the two, so the consumer writes to the filter and not to
  // channel_.
  EXPECT_EQ(session_.output, &compress_.GetStream());
  hub_->OnPeerInfo(rtcproto::PeerInfoMesg());
  EXPECT_FALSE(compress_.GetStream().HasCompressor());
  EXPECT_TRUE(channel_.writes.empty());
  rtcproto::ControlPeer ping;
  ping.mutable_ping();
  ASSERT_TRUE(hub_->SendPeerMessage(ping, false));
  // A single write of three bytes shows that the ping went through the filter uncompressed, length
  // prefix and message together.
  EXPECT_EQ(channel_.writes, std::vector<std::string>{std::string("\x02\x2a\x00", 3)});
  EXPECT_TRUE(disconnects_.empty());
}

TEST_F(RtcCompressTest, FilterRefusesWithoutAWriterAndReportsTheConsumersFailure) {
  FilteringIOStream& filter = compress_.GetStream();
  // No writer has been set yet, so there is nowhere to put the byte.
  EXPECT_FALSE(filter.Write("x", 1));
  StaticMemoryStream in(static_cast<const void*>("abc"), 3);
  EXPECT_FALSE(filter.Consume(&in));  // no consumer yet
  filter.SetConsumer(&session_);
  session_.result = false;
  EXPECT_FALSE(filter.Consume(&in));
  // A failing decompressor passes nothing on.
  filter.SetDecompressor(std::make_shared<DecompressZSTD>(log_));
  // The consumer would now succeed, so the failure below can come only from the decompressor.
  session_.result = true;
  StaticMemoryStream bad(static_cast<const void*>("\x01\xff\xff\xff\xff\xff\x7f"), 7);
  EXPECT_FALSE(filter.Consume(&bad));
  EXPECT_EQ(filter.PendingInput(), 0u);
}

}  // namespace
}  // namespace zarn
