/*
 * Drives the client factory without a second process: a manual runner holds the queued calls, and
 * each message the factory sends is recorded. Calls made on an encoder show up only once TakeSent
 * has run the runner. Answers are passed straight to HandleServerMessage, which raises the
 * encoder's signals before it returns, so these checks need no runner. Together the tests cover
 * numbering, what is sent, rejected answers, errors, replay and encoders that outlive their
 * factory.
 */
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/remote/RemoteBitmapClient.h"

namespace zarn {
namespace {

using Encoded = RtcVideoEncoderInterface::RtcEncodedFrame;

class RemoteEncoderFactoryClientTest : public ::testing::Test {
 protected:
  // The factory already exists here, as member initialisers run before the constructor body, so
  // not even the first creation message is missed.
  RemoteEncoderFactoryClientTest() {
    connection_ = factory_->SendClientMesg.connect(
        [this](const rtcproto::RemoteEncoderClientMesg& m) { sent_.push_back(m); });
  }

  // A frame that exists only as a remote bitmap number, with no pixels behind it, which is what
  // Encode accepts.
  RtcVideoEncoderInterface::RtcEncodeInfo Frame(int64_t bitmapId) {
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = BitmapBuffer(std::make_shared<RemoteBitmapClient::RemoteBitmapStorage>(
        bitmapId, PixelFormat::I420, Size{1920, 1080}));
    info.keyFrameRequested = true;
    // A pattern without zeros, so every byte that the factory clears can be told from one it
    // leaves alone.
    std::memset(&info.info, 0x5A, sizeof info.info);
    return info;
  }

  // A result as the desktop proxy sends it.
  rtcproto::RemoteEncoderServerMesg EncodedResult(int32_t encid, const std::string& echo) {
    rtcproto::RemoteEncoderServerMesg result;
    auto* frame = result.mutable_on_encoded_frame();
    frame->set_encid(encid);
    frame->set_data("bits");
    frame->set_key_frame(true);
    // The unsigned form of -1, which must come out as -1 again on the receiving side.
    frame->set_qp(4294967295.0);
    // Taken as raw bytes rather than as a record, so a test can pass in one of the wrong size.
    frame->mutable_encode_frame()->set_encode_info(echo);
    const ZRTC_CodecSepecificInfo specific = Vp8CodecSpecificInfo(false);
    frame->set_codec_specific_info(
        std::string(reinterpret_cast<const char*>(&specific), sizeof specific));
    return result;
  }

  std::vector<rtcproto::RemoteEncoderClientMesg> TakeSent() {
    // The handlers run here, and with them the sends that fill the list.
    runner_.RunUntilIdle();
    auto taken = std::move(sent_);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly for
    // the next round.
    sent_.clear();
    return taken;
  }

  // Declaration order matters: the factory is built from the log and the runner, and as members
  // die in reverse order, it goes before them.
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  std::unique_ptr<RemoteEncoderFactory_Client> factory_ =
      std::make_unique<RemoteEncoderFactory_Client>(log_, &runner_);
  signals::connection connection_;
  std::vector<rtcproto::RemoteEncoderClientMesg> sent_;
};

TEST_F(RemoteEncoderFactoryClientTest, CallsAreNumberedFromZeroAndSentFromTheRunner) {
  auto first = factory_->Create("nv.1");
  auto second = factory_->Create("zarn.vpx.vp8");
  EXPECT_EQ(first->GetEncoderInfo().implementationName, "nv.1");
  EXPECT_FALSE(first->GetEncoderInfo().isHardwareAccelerated);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  // Number 0 must be present in the message, not merely read as the default of an unset field.
  EXPECT_TRUE(sent[0].create_encoder().has_encid());
  EXPECT_EQ(sent[0].create_encoder().encid(), 0);
  EXPECT_EQ(sent[0].create_encoder().encoder_id(), "nv.1");
  EXPECT_EQ(sent[1].create_encoder().encid(), 1);

  ZRTC_VideoEncoderInitInfo init{};
  init.maxQp = 51;
  EXPECT_EQ(first->InitEncode(init), 0);
  // Encode answers "no output now" at once; the message leaves from the runner.
  EXPECT_EQ(first->Encode(Frame(7)), 3);
  first->OnPacketLossRateUpdate(0.1f);
  first->OnRttUpdate(0x180000005LL);
  // The calls have returned, but nothing may leave before the runner has run.
  EXPECT_TRUE(sent_.empty());
  sent = TakeSent();
  // One message for each of InitEncode, Encode and the two updates, in the order of the calls.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].init_encoder().init_info().size(), sizeof(ZRTC_VideoEncoderInitInfo));
  const auto& encode = sent[1].encode_frame();
  EXPECT_EQ(encode.encid(), 0);
  EXPECT_EQ(encode.bitmap_id(), 7);
  EXPECT_TRUE(encode.key_frame());
  // Every byte but this process's addresses goes as it was.
  std::string expected(sizeof(ZRTC_EncodeInfo), '\x5A');
  // Bytes 124 to 131 and 148 to 159 are expected to be zero; all others must still be 0x5A.
  std::memset(expected.data() + 124, 0, 8);
  std::memset(expected.data() + 148, 0, 12);
  EXPECT_EQ(encode.encode_info(), expected);
  // The field is a double, so it is cast back to float before it is compared with 0.1f.
  EXPECT_EQ(static_cast<float>(sent[2].on_packet_loss_rate_update().packet_loss_rate()), 0.1f);
  // Only the low 32 bits of 0x180000005 survive, read as a signed number.
  EXPECT_EQ(sent[3].on_rtt_update().rtt(), static_cast<int32_t>(0x80000005u));

  // A frame whose pixels are in this process has no name over there: refused, nothing sent.
  RtcVideoEncoderInterface::RtcEncodeInfo local;
  local.bitmap = BitmapBuffer(AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {8, 8}, {}));
  EXPECT_EQ(first->Encode(local), 4);
  // A frame without any storage is refused in the same way as one with local storage.
  EXPECT_EQ(first->Encode(RtcVideoEncoderInterface::RtcEncodeInfo{}), 4);
  EXPECT_TRUE(TakeSent().empty());

  // Destroying the encoder object is what sends the destroy message, and only for its own number.
  second.reset();
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destroy_encoder().encid(), 1);
  // Numbers are not reused.
  auto third = factory_->Create("zarn.aom.av1");
  EXPECT_EQ(TakeSent()[0].create_encoder().encid(), 2);
}

TEST_F(RemoteEncoderFactoryClientTest, ResultsReachTheirEncoder) {
  auto encoder = factory_->Create("zarn.vpx.vp8");
  encoder->InitEncode(ZRTC_VideoEncoderInitInfo{});
  TakeSent();
  std::vector<Encoded> encoded;
  std::vector<ZRTC_DropReason> dropped;
  auto onEncoded = encoder->OnEncodedFrame.connect([&](const Encoded& f) { encoded.push_back(f); });
  auto onDropped =
      encoder->OnFrameDropped.connect([&](ZRTC_DropReason r) { dropped.push_back(r); });

  ZRTC_EncodeInfo echo;
  // Fills the address fields with something other than null, so the checks below prove that they
  // were cleared on arrival.
  std::memset(&echo, 0x11, sizeof echo);
  echo.frame.ntpTimeMs = 1234;
  factory_->HandleServerMessage(
      EncodedResult(0, std::string(reinterpret_cast<const char*>(&echo), sizeof echo)));
  ASSERT_EQ(encoded.size(), 1u);
  const Encoded& frame = encoded[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data.data()), frame.data.size()),
            "bits");
  EXPECT_TRUE(frame.keyFrame);
  EXPECT_EQ(frame.qp, -1);
  EXPECT_EQ(FrameStampOf(frame.encodeInfo.info), 1234);
  // Copied out first: the record is packed.
  const void* buffer = frame.encodeInfo.info.frame.buffer;
  const int32_t* types = frame.encodeInfo.info.frameTypes;
  const uint32_t typeCount = frame.encodeInfo.info.frameTypeCount;
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(types, nullptr);
  EXPECT_EQ(typeCount, 0u);
  EXPECT_FALSE(frame.encodeInfo.bitmap.GetStorage());

  // Broken records, an unknown encoder: nothing reaches the encoder.
  struct Case {
    rtcproto::RemoteEncoderServerMesg message;
    // The expected log line; null where no line is checked.
    const char* line;
  };
  std::vector<Case> cases;
  const std::string good(reinterpret_cast<const char*>(&echo), sizeof echo);
  // Cut to 159 bytes, which is shorter than the record.
  cases.push_back({EncodedResult(0, good.substr(0, 159)), "Bad encode info size"});
  {
    auto noEcho = EncodedResult(0, good);
    noEcho.mutable_on_encoded_frame()->mutable_encode_frame()->clear_encode_info();
    cases.push_back({noEcho, "Bad encode info size"});
    auto shortSpecific = EncodedResult(0, good);
    shortSpecific.mutable_on_encoded_frame()->mutable_codec_specific_info()->resize(41);
    cases.push_back({shortSpecific, "Bad codec specific info size"});
  }
  // No encoder 9 was created, so the frame is dropped without an error line.
  cases.push_back({EncodedResult(9, good), nullptr});
  for (const auto& c : cases) {
    logs_->Clear();
    factory_->HandleServerMessage(c.message);
    if (c.line) {
      EXPECT_TRUE(logs_->Contains(c.line)) << c.line;
    }
  }
  // Still only the frame from the beginning: none of the cases above got through.
  EXPECT_EQ(encoded.size(), 1u);

  // qp values other than -1 arrive unchanged.
  for (double qp : {0.0, 51.0}) {
    auto result = EncodedResult(0, good);
    result.mutable_on_encoded_frame()->set_qp(qp);
    factory_->HandleServerMessage(result);
    EXPECT_EQ(encoded.back().qp, static_cast<int32_t>(qp));
  }

  rtcproto::RemoteEncoderServerMesg drop;
  drop.mutable_on_frame_dropped()->set_encid(0);
  drop.mutable_on_frame_dropped()->set_reason(2);
  factory_->HandleServerMessage(drop);
  EXPECT_EQ(dropped, std::vector<ZRTC_DropReason>{2});
}

TEST_F(RemoteEncoderFactoryClientTest, AnErrorHoldsEncodeUntilTheEncoderIsInitialisedAgain) {
  auto encoder = factory_->Create("nv.3");
  encoder->InitEncode(ZRTC_VideoEncoderInitInfo{});
  TakeSent();
  std::vector<ZRTC_DropReason> dropped;
  auto onDropped =
      encoder->OnFrameDropped.connect([&](ZRTC_DropReason r) { dropped.push_back(r); });
  rtcproto::RemoteEncoderServerMesg error;
  error.mutable_on_encoder_error()->set_encid(0);
  error.mutable_on_encoder_error()->set_error_code(11);
  factory_->HandleServerMessage(error);
  // An error also arrives as a drop with reason 1.
  EXPECT_EQ(dropped, std::vector<ZRTC_DropReason>{1});
  EXPECT_EQ(encoder->Encode(Frame(1)), 11);
  EXPECT_EQ(encoder->Encode(Frame(2)), 11);
  // While the error stands, Encode answers by itself and the desktop proxy hears nothing.
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(encoder->InitEncode(ZRTC_VideoEncoderInitInfo{}), 0);
  EXPECT_EQ(encoder->Encode(Frame(3)), 3);
  // The same error once more, this time cleared by Release instead of InitEncode.
  factory_->HandleServerMessage(error);
  encoder->Release();
  EXPECT_EQ(encoder->Encode(Frame(4)), 3);
}

TEST_F(RemoteEncoderFactoryClientTest, ReplayRecreatesLiveEncodersAtTheirLastRate) {
  auto zero = factory_->Create("zarn.vpx.vp8");
  auto one = factory_->Create("zarn.vpx.vp8");
  auto two = factory_->Create("zarn.aom.av1");
  ZRTC_VideoEncoderInitInfo init{};
  init.width = 1920;
  init.startBitrateKbps = 300;
  zero->InitEncode(init);
  ZRTC_RateControlParameters rates{};
  rates.bitrateBps = 2000000;
  zero->SetRates(rates);
  one.reset();
  // Lets the runner handle the calls above, so the record and the rate are stored and encoder 1 is
  // erased before the replay; their messages are discarded.
  TakeSent();

  factory_->ReplayEncoders();
  const auto sent = TakeSent();
  // Creation and initialisation for 0 and for 2; the destroyed encoder 1 is left out.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].create_encoder().encid(), 0);
  EXPECT_EQ(sent[0].create_encoder().encoder_id(), "zarn.vpx.vp8");
  EXPECT_EQ(sent[1].init_encoder().encid(), 0);
  const auto replayed =
      RecordFromBytes<ZRTC_VideoEncoderInitInfo>(sent[1].init_encoder().init_info());
  ASSERT_TRUE(replayed);
  // Copied to locals because the comparison macro binds references, which a field of a packed
  // record may not allow.
  const int32_t startKbps = replayed->startBitrateKbps;
  const int32_t width = replayed->width;
  EXPECT_EQ(startKbps, 1953);  // 2,000,000 / 1,024, toward zero
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(sent[2].create_encoder().encid(), 2);
  EXPECT_EQ(sent[2].create_encoder().encoder_id(), "zarn.aom.av1");
  EXPECT_EQ(sent[3].init_encoder().encid(), 2);
  // Never initialised: an all-zero record.
  EXPECT_EQ(sent[3].init_encoder().init_info(),
            std::string(sizeof(ZRTC_VideoEncoderInitInfo), '\0'));
}

TEST_F(RemoteEncoderFactoryClientTest, EncodersOutlivingTheFactorySendNothing) {
  auto encoder = factory_->Create("zarn.vpx.vp8");
  TakeSent();
  factory_.reset();
  // The answer does not depend on the factory: the encoder holds the shared state itself, and the
  // signal it raises no longer reaches a handler.
  EXPECT_EQ(encoder->Encode(Frame(1)), 3);
  encoder.reset();
  EXPECT_TRUE(TakeSent().empty());
}

}  // namespace
}  // namespace zarn
