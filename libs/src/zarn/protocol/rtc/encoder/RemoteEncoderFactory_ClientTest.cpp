#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace zarn {
namespace {

class RemoteEncoderFactoryClientTest : public ::testing::Test {
 protected:
  RemoteEncoderFactoryClientTest() {
    connection_ = factory_.outgoingMessage.connect(
        [this](const rtcproto::RemoteEncoderClientMesg& m) { sent_.push_back(m); });
  }

  RtcVideoEncoderInterface::RtcEncodeInfo Frame(int64_t bitmapId) {
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = BitmapBuffer(std::make_shared<RemoteBitmapClient::RemoteBitmapStorage>(
        bitmapId, PixelFormat::Unknown, Size{1920, 1080}));
    info.keyFrameRequested = true;
    std::memset(&info.info, 0x5A, sizeof info.info);
    return info;
  }

  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  RemoteEncoderFactory_Client factory_{log_, nullptr};
  signals::connection connection_;
  std::vector<rtcproto::RemoteEncoderClientMesg> sent_;
};

TEST_F(RemoteEncoderFactoryClientTest, CallsGoOutAsMessagesOfTheirEncoder) {
  EXPECT_EQ(factory_.Create(""), nullptr);
  auto first = factory_.Create("nvidia.1");
  auto second = factory_.Create("vp8");
  ASSERT_EQ(sent_.size(), 2u);
  const int32_t id1 = sent_[0].create_encoder().encid();
  const int32_t id2 = sent_[1].create_encoder().encid();
  EXPECT_NE(id1, id2);
  EXPECT_EQ(sent_[0].create_encoder().encoder_id(), "nvidia.1");

  // Not initialised: nothing goes out.
  EXPECT_NE(first->Encode(Frame(7)), 0);
  ZRTC_VideoEncoderInitInfo init{};
  init.maxQp = 51;
  EXPECT_EQ(first->InitEncode(init), 0);
  EXPECT_EQ(first->Encode(Frame(7)), 0);
  // A frame whose pixels are here cannot be encoded remotely.
  RtcVideoEncoderInterface::RtcEncodeInfo local;
  EXPECT_NE(first->Encode(local), 0);
  first->SetRates(ZRTC_RateControlParameters{});
  first->OnPacketLossRateUpdate(0.25f);
  first->OnRttUpdate(0x100000005LL);
  ASSERT_EQ(sent_.size(), 7u);
  EXPECT_EQ(sent_[2].init_encoder().encid(), id1);
  EXPECT_EQ(sent_[2].init_encoder().init_info().size(), sizeof(ZRTC_VideoEncoderInitInfo));
  const auto& encode = sent_[3].encode_frame();
  EXPECT_EQ(encode.bitmap_id(), 7);
  EXPECT_TRUE(encode.key_frame());
  EXPECT_EQ(encode.encode_info(), std::string(sizeof(ZRTC_EncodeInfo), '\x5A'));
  EXPECT_EQ(sent_[4].on_set_rates().rate_control().size(), sizeof(ZRTC_RateControlParameters));
  EXPECT_FLOAT_EQ(sent_[5].on_packet_loss_rate_update().packet_loss_rate(), 0.25f);
  EXPECT_EQ(sent_[6].on_rtt_update().rtt(), 5);

  second.reset();
  ASSERT_EQ(sent_.size(), 8u);
  EXPECT_EQ(sent_[7].destroy_encoder().encid(), id2);
}

TEST_F(RemoteEncoderFactoryClientTest, ResultsReachTheirEncoderAndReplayAnnouncesLiveOnes) {
  auto encoder = factory_.Create("nvidia.1");
  const int32_t id = sent_[0].create_encoder().encid();
  ZRTC_VideoEncoderInitInfo init{};
  encoder->InitEncode(init);
  encoder->Encode(Frame(9));

  std::vector<std::string> encoded;
  std::vector<int64_t> bitmaps;
  std::vector<ZRTC_DropReason> dropped;
  auto onEncoded =
      encoder->OnEncodedFrame.connect([&](const RtcVideoEncoderInterface::RtcEncodedFrame& f) {
        encoded.emplace_back(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        bitmaps.push_back(static_cast<RemoteBitmapClient::RemoteBitmapStorage*>(
                              f.encodeInfo.bitmap.GetStorage().get())
                              ->Id());
        EXPECT_TRUE(f.keyFrame);
        EXPECT_EQ(f.qp, 30);
      });
  auto onDropped =
      encoder->OnFrameDropped.connect([&](ZRTC_DropReason r) { dropped.push_back(r); });

  rtcproto::RemoteEncoderServerMesg result;
  auto* frame = result.mutable_on_encoded_frame();
  frame->set_encid(id);
  frame->set_data("bits");
  frame->set_key_frame(true);
  frame->set_qp(30);
  factory_.HandleServerMessage(result);
  frame->set_encid(id + 100);  // an encoder that does not exist
  factory_.HandleServerMessage(result);
  rtcproto::RemoteEncoderServerMesg drop;
  drop.mutable_on_frame_dropped()->set_encid(id);
  drop.mutable_on_frame_dropped()->set_reason(1);
  factory_.HandleServerMessage(drop);
  EXPECT_EQ(encoded, std::vector<std::string>{"bits"});
  EXPECT_EQ(bitmaps, std::vector<int64_t>{9});
  EXPECT_EQ(dropped, std::vector<ZRTC_DropReason>{1});

  sent_.clear();
  factory_.ReplayEncoders();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].create_encoder().encid(), id);
  EXPECT_EQ(sent_[0].create_encoder().encoder_id(), "nvidia.1");
  EXPECT_EQ(sent_[1].init_encoder().encid(), id);
}

}  // namespace
}  // namespace zarn
