/*
 * Checks the C++ wrappers over zrtc handles against the simulated library: who holds each
 * reference, which callbacks fire and what a failed creation returns. Tests that need a connection
 * build a TestPeer, create raw handles through the ZRTC_ functions, wrap them, and raise events
 * with the zrtc::sim Fire functions. Live-object counts are the evidence for ownership. The shared
 * fixture demands that the count returns to zero after each test, so a reference left behind by a
 * wrapper fails the test that created it.
 */
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"
#include "zarn/protocol/rtc/peer/testing/TestPeer.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zrtc {
namespace {

using zarn::test::TestPeer;
using zrtc::sim::Kind;
using zrtc::sim::LiveObjects;

class ZrtcObjectsTest : public ::testing::Test {
 protected:
  // Runs once the test body has returned and its locals are gone. It waits for zero instead of
  // reading the count once, which leaves room for objects that end slightly later; on failure the
  // remaining count is printed.
  void TearDown() override {
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(Kind::All, 0)) << LiveObjects();
  }
};

TEST_F(ZrtcObjectsTest, ObjectOwnsExactlyOneReference) {
  String a = String::Create("text");
  ASSERT_TRUE(a);
  EXPECT_EQ(LiveObjects(Kind::String), 1);
  {
    // The count stays at 1 through all of this because it counts library objects, not references.
    // Copying adds a reference, while moving passes it on and leaves the source empty.
    String copy = a;  // a reference of its own
    String moved = std::move(copy);
    EXPECT_FALSE(copy);
    // The second argument decides ownership: true takes an additional reference on a borrowed
    // handle, false adopts the reference the caller already has. With false here, `a` and
    // `retained` would both release the same reference.
    String retained(a.handle(), true);
    // Drops one of three references; `moved` and `retained` still hold the string, so its text
    // stays readable until the block ends.
    a.Reset();
    EXPECT_EQ(LiveObjects(Kind::String), 1);
    EXPECT_EQ(moved.str(), "text");
  }
  EXPECT_EQ(LiveObjects(Kind::String), 0);
  String none(nullptr, true);  // null is skipped everywhere
  EXPECT_EQ(none.str(), "");
}

TEST_F(ZrtcObjectsTest, StringKeepsEmbeddedZeroButTextsStopThere) {
  const char bytes[] = {'a', '\0', 'b'};
  String s(ZRTC_String_Create(bytes, sizeof(bytes)), false);
  EXPECT_EQ(s.str(), std::string(bytes, sizeof(bytes)));
  // The same three bytes read as text end at the zero, giving "a", whereas str() above returns all
  // three.
  EXPECT_EQ(TakeText(ZRTC_String_Create(bytes, sizeof(bytes))), "a");
  Error none;
  EXPECT_FALSE(none.IsError());
  EXPECT_EQ(none.ToString(), "");
}

TEST_F(ZrtcObjectsTest, KindComparisonIsExact) {
  EXPECT_TRUE(MediaStreamTrack::KindIs("video", "video"));
  EXPECT_FALSE(MediaStreamTrack::KindIs("Video", "video"));
  EXPECT_FALSE(MediaStreamTrack::KindIs(nullptr, "video"));
  TestPeer peer;
  AudioSource source = AudioSource::Create();
  // Create functions return a handle with a reference for the caller, hence false. The conversion
  // to MediaStreamTrack below is adopted in the same way, so each of the two wrappers releases its
  // own.
  AudioTrack track(
      ZRTC_PeerConnectionFactory_CreateAudioTrack(peer.factory.handle(), source.handle(), "a"),
      false);
  MediaStreamTrack audio(ZRTC_AudioTrack_To_MediaStreamTrack(track.handle()), false);
  EXPECT_TRUE(audio.IsAudio());
  EXPECT_FALSE(audio.IsVideo());
}

TEST_F(ZrtcObjectsTest, AudioDecoderFactoryAndSourceGoToTheLibrary) {
  ZarnAudioDecoderFactory decoders = ZarnAudioDecoderFactory::Create();
  ASSERT_TRUE(decoders);
  PeerConnectionFactory factory(
      ZRTC_PeerConnectionFactory_Create(nullptr, nullptr, nullptr, decoders.handle(), nullptr),
      false);
  EXPECT_TRUE(factory);
  AudioSource source = AudioSource::Create();
  ASSERT_TRUE(source);
  std::vector<int16_t> silence(480);
  // The 16 matches the int16_t samples and the 480 matches the length of `silence`; the chunk only
  // points at the vector, which must outlive the call.
  ZRTC_AudioData chunk{silence.data(), 16, 48000, 1, 480, 0};
  EXPECT_TRUE(ZRTC_AudioSource_SendData(source.handle(), &chunk));
}

TEST_F(ZrtcObjectsTest, CreationFailuresGiveTheLibraryText) {
  auto bad = SessionDescription::Create(0, "not sdp");
  // Create returns a variant: the description on success, or a String with the library's message.
  // IceCandidate::Create below reports the same kind of failure through an empty optional and an
  // out string.
  ASSERT_TRUE(std::holds_alternative<String>(bad));
  EXPECT_FALSE(std::get<String>(bad).str().empty());
  std::string error;
  EXPECT_FALSE(IceCandidate::Create("0", 0, "candidate:garbage", error).has_value());
  EXPECT_FALSE(error.empty());
}

TEST_F(ZrtcObjectsTest, RegisteringTwiceKeepsOneRegistrationAndTheSecondFunctionWins) {
  TestPeer peer;
  ZRTC_DataChannelOpaque* raw = nullptr;
  ASSERT_TRUE(ZRTC_PeerConnection_CreateDataChannel(peer.pc.handle(), "x", nullptr, &raw, nullptr));
  DataChannel channel(raw, false);
  // Taken after the peer and channel exist, because a TestPeer brings registrations of its own.
  // Only the difference says anything about this channel.
  const int64_t before = LiveObjects(Kind::Registration);
  std::atomic<int> first{0}, second{0};
  channel.OnStateChange([&](int) { ++first; });
  channel.OnStateChange([&](int) { ++second; });
  EXPECT_EQ(LiveObjects(Kind::Registration), before + 1);
  ASSERT_TRUE(zrtc::sim::FireDataChannel(channel.handle(), "state", 1));
  // The first function was replaced, not chained, so a single event reaches only the second.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  channel.OnStateChange(nullptr);  // an empty function: calls do nothing
  ASSERT_TRUE(zrtc::sim::FireDataChannel(channel.handle(), "state", 1));
  EXPECT_EQ(second, 1);
}

TEST_F(ZrtcObjectsTest, MovedConnectionKeepsItsRegistrationsAndTheTargetsEnd) {
  TestPeer a;
  TestPeer b;
  std::atomic<int> fromA{0}, fromB{0};
  a.pc.OnConnectionChange([&](int) { ++fromA; });
  b.pc.OnConnectionChange([&](int) { ++fromB; });
  const int64_t registrations = LiveObjects(Kind::Registration);
  ZRTC_PeerConnectionOpaque* oldB = b.pc.handle();
  // The move below drops b's own reference to its old connection. This extra one keeps that
  // connection alive, so the test can still raise an event on it and show that nothing is called.
  ZRTC_Object_AddRef(oldB);
  b.pc = std::move(a.pc);
  EXPECT_FALSE(a.pc);
  // b's connection and ice-candidate registrations ended; a's moved over.
  EXPECT_EQ(LiveObjects(Kind::Registration), registrations - 2);
  ASSERT_TRUE(zrtc::sim::FireConnection(b.pc.handle(), "connection", 2));
  ASSERT_TRUE(zrtc::sim::FireConnection(oldB, "connection", 2));
  // Both connections were fired, yet only a's function ran: its registration followed the
  // connection into b.pc, and the old target's registration had ended. The next step repeats the
  // check for move construction.
  EXPECT_EQ(fromA, 1);
  EXPECT_EQ(fromB, 0);
  PeerConnection constructed(std::move(b.pc));
  ASSERT_TRUE(zrtc::sim::FireConnection(constructed.handle(), "connection", 3));
  EXPECT_EQ(fromA, 2);
  // Ends the old connection by hand and gives back the reference added above; without the release
  // the fixture's count would not reach zero.
  ZRTC_PeerConnection_Close(oldB);
  ZRTC_Object_Release(oldB);
  b.pc = std::move(constructed);
}

TEST_F(ZrtcObjectsTest, DescriptionOperationsCompleteOnceAndFreeTheirObservers) {
  TestPeer peer;
  zrtc::sim::Viewer viewer({.channels = "rtc"});
  const std::string answer = peer.Answer(viewer.CreateOffer());
  EXPECT_NE(answer.find("a=group:BUNDLE"), std::string::npos);
  // Each description operation uses an observer object, and all of them must be gone once the
  // operation has completed.
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(Kind::SessionDescriptionObserver, 0));
  // A failing operation reports a confirmed error and no description.
  auto wrongType = SessionDescription::Create(ZRTC_SDPType_FromString("answer"), answer);
  ASSERT_TRUE(std::holds_alternative<SessionDescription>(wrongType));
  // The offer and answer exchange is already complete, so no offer is waiting for this answer and
  // applying it as the remote description must fail. Run supplies the `done` callback and returns
  // what it received.
  auto failed =
      peer.Run([&](auto done) { peer.pc.SetRemoteDescription(std::get<0>(wrongType), done); });
  EXPECT_TRUE(failed.error.IsError());
  EXPECT_FALSE(failed.error.ToString().empty());
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(Kind::SessionDescriptionObserver, 0));
}

TEST_F(ZrtcObjectsTest, TransceiversAreReadUpToSixtyFour) {
  TestPeer peer;
  EXPECT_TRUE(peer.pc.GetTransceivers().empty());
  AudioSource source = AudioSource::Create();
  // Adds 70 so that the list exceeds the 64 that GetTransceivers returns; the last six are added
  // successfully but do not show up in it.
  for (int i = 0; i < 70; ++i) {
    AudioTrack audio(ZRTC_PeerConnectionFactory_CreateAudioTrack(
                         peer.factory.handle(), source.handle(), ("a" + std::to_string(i)).c_str()),
                     false);
    MediaStreamTrack track(ZRTC_AudioTrack_To_MediaStreamTrack(audio.handle()), false);
    auto added = peer.pc.AddTransceiver(std::move(track));
    ASSERT_TRUE(std::holds_alternative<RtpTransceiver>(added)) << i;
  }
  std::vector<RtpTransceiver> all = peer.pc.GetTransceivers();
  ASSERT_EQ(all.size(), 64u);
  RtpSender sender = all[0].GetSender();
  MediaStreamTrack track(ZRTC_RtpSender_GetTrack(sender.handle()), false);
  // The first entry is the first track added, so the limit cuts off the end of the list and not
  // its start.
  EXPECT_EQ(track.GetId(), "a0");
  // A track the library refuses gives its error instead.
  auto refused = peer.pc.AddTransceiver(MediaStreamTrack());
  ASSERT_TRUE(std::holds_alternative<Error>(refused));
}

// A viewer that offers its own sound: the host's track goes into that audio section, which keeps
// receiving the viewer's only when the host asks for both ways.
TEST_F(ZrtcObjectsTest, AnAudioTrackTakesTheViewersAudioSectionWithTheAskedDirection) {
  struct Case {
    PeerConnection::Direction direction;
    const char* line;
  };
  for (const Case& c : {Case{PeerConnection::Direction::SendRecv, "a=sendrecv"},
                        Case{PeerConnection::Direction::SendOnly, "a=sendonly"}}) {
    SCOPED_TRACE(c.line);
    TestPeer peer;
    zrtc::sim::Viewer viewer({.channels = "rtc", .receiveAudio = true, .toneHz = 440});
    // The answer has to come first: it sets up the viewer's audio section, which the track added
    // below can then take over.
    ASSERT_FALSE(peer.Answer(viewer.CreateOffer()).empty());
    AudioSource source = AudioSource::Create();
    AudioTrack audio(ZRTC_PeerConnectionFactory_CreateAudioTrack(peer.factory.handle(),
                                                                 source.handle(), "desktop"),
                     false);
    MediaStreamTrack track(ZRTC_AudioTrack_To_MediaStreamTrack(audio.handle()), false);
    ASSERT_TRUE(std::holds_alternative<RtpTransceiver>(
        peer.pc.AddTransceiver(std::move(track), c.direction)));
    // Still one transceiver, so the track reused the viewer's section and did not open a second.
    ASSERT_EQ(peer.pc.GetTransceivers().size(), 1u);
    const auto offer = peer.Run([&](auto done) { peer.pc.CreateOffer(done); });
    ASSERT_TRUE(offer.description);
    const std::string sdp = offer.description.GetSDP();
    const size_t section = sdp.find("m=audio");
    ASSERT_NE(section, std::string::npos);
    // The search starts two characters on to skip this section's own "m=". If audio is the last
    // section, `end` is npos and the substr count exceeds what is left, so substr stops at the end
    // of the text.
    const size_t end = sdp.find("m=", section + 2);
    EXPECT_NE(sdp.substr(section, end - section).find(c.line), std::string::npos) << sdp;
  }
}

TEST_F(ZrtcObjectsTest, FormatsAndBuiltInLists) {
  SdpVideoFormat plain("VP8", {});
  EXPECT_EQ(plain.GetName(), "VP8");
  SdpVideoFormat h264("H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}});
  EXPECT_EQ(h264.GetName(), "H264");
  // Neither the parameter strings nor those used for reading the names may outlive their calls.
  EXPECT_EQ(LiveObjects(Kind::String), 0);  // the parameter strings went
  auto encoders = ZarnVideoEncoderFactory::GetBuiltInSupportedVideoFormats();
  EXPECT_EQ(encoders.size(),
            static_cast<size_t>(ZRTC_ZarnVideoEncoderFactory_GetNumBuiltInSupportedVideoFormats()));
  ASSERT_FALSE(encoders.empty());
  EXPECT_EQ(encoders[0].GetName(), "VP8");
  EXPECT_FALSE(ZarnVideoDecoderFactory::GetBuiltInSupportedVideoFormats().empty());
}

TEST_F(ZrtcObjectsTest, SinkFramesAndStatisticsText) {
  VideoSink sink = VideoSink::Create();
  // Starts at a value the frame does not carry, so a callback that never ran cannot pass for one
  // that did.
  int64_t seen = -1;
  sink.OnFrame([&](const ZRTC_VideoFrameInfo* frame) { seen = frame->timestamp_us; });
  ZRTC_VideoFrameInfo info{};
  info.timestamp_us = 1234;
  ASSERT_TRUE(zrtc::sim::FireSinkFrame(sink.handle(), &info));
  EXPECT_EQ(seen, 1234);
  const char json[] = "[{\"id\":\"T01\",\"type\":\"transport\"}]";
  PeerConnectionStats stats(zrtc::sim::MakeStats(json), false);
  EXPECT_EQ(stats.ToJSON(), json);
}

// The smallest storage a bitmap buffer can wrap here: a fixed size and format, no pixels. The test
// below cares only about when it is destroyed.
class CountedStorage : public zarn::BitmapStorageInterface {
 public:
  zarn::Size GetSize() const override { return {64, 32}; }
  zarn::PixelFormat GetPixelFormat() const override { return zarn::PixelFormat::ARGB; }
};

TEST_F(ZrtcObjectsTest, NativeBufferKeepsTheFrameWhileEitherSideHoldsIt) {
  auto storage = std::make_shared<CountedStorage>();
  std::weak_ptr<CountedStorage> watch = storage;
  VideoFrameBuffer plain;
  {
    // The storage is moved in, so the test itself keeps just the weak pointer and `watch` expires
    // as soon as the buffers let go.
    BitmapVideoFrameBuffer wrapper{zarn::BitmapBuffer(std::move(storage))};
    ASSERT_TRUE(wrapper);
    ASSERT_TRUE(ZRTC_NativeVideoFrameBuffer_SetResolution(wrapper.handle(), 64, 32));
    plain =
        VideoFrameBuffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(wrapper.handle()), false);
  }
  ASSERT_FALSE(watch.expired());  // the library's buffer still carries it
  auto frame = BitmapVideoFrameBuffer::FrameOf(plain.handle());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->GetSize(), (zarn::Size{64, 32}));
  // The recovered frame shares ownership of the storage, so both it and `plain` must go before the
  // weak pointer can expire.
  frame.reset();
  plain.Reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zrtc
