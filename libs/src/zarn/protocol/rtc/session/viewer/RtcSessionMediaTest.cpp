// The session's media: bitrates, the desktop stream, media control, statistics and the secure
// attention sequence, against a fake peer connection and a fake desktop on the manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/peer/StatsPeerConnectionJSON.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"
#include "zarn/protocol/rtc/session/viewer/testing/SessionMediaFakes.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;

// Fixture in which the test plays both the viewer, by calling the hub's methods, and the
// connection, by raising the fake peer's signals. The session works on runner_ and its statistics
// are parsed on pool_. Neither moves unless the test runs it, so the state between two steps can
// be checked. What reaches the connection is read back from peer_, and what the session only
// reports is read from the captured log.
class RtcSessionMediaTest : public ::testing::Test {
 protected:
  // The log rules belong to the process-wide Logger, so the destructor has to clear them again.
  // Debug level lets tests match the session's lower-level lines, not just its errors.
  RtcSessionMediaTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_sess"), Logger::Debug}});
  }
  ~RtcSessionMediaTest() override {
    // The session goes first, then the queues are drained while the peer, the desktop and the log
    // capture still exist. Tasks the session left behind therefore run after its end but before
    // the objects they may refer to disappear.
    session_.reset();
    runner_.RunUntilIdle();
    pool_.RunUntilIdle();
    Logger::Instance()->ApplyRegexRules({});
  }

  // Values the session takes over at its start (allowAudio_, initialCodec_, and the factories set
  // on peer_) must be assigned before this call. The rights go into the hub's access mask, where 7
  // is 1+2+4 and a test passes 3 to leave out the part of value 4.
  void Start(uint32_t rights = 7) {
    session_ = std::make_unique<RtcSession>(log_, &runner_);
    session_->settings.allowAudioStreaming = allowAudio_;
    session_->settings.initialVideoCodecId = initialCodec_;
    // Without this, statistics would be parsed on the process-wide pool and the tests could not
    // decide when a parse happens.
    session_->SetStatsRunner(&pool_);
    ASSERT_TRUE(session_->Init(peer_));
    hub_ = session_->GetControl();
    hub_->GetAccessMask().Set(rights, false);
    // The slot reads desktop_ when the session asks, not when it is connected. A test can
    // therefore set desktop_ to null to play an owner that has no desktop to give; the request is
    // still counted.
    keep_.push_back(
        session_->desktopRequested.connect([this](std::shared_ptr<RtcDesktopInterface>& out) {
          ++desktopRequests_;
          out = desktop_;
        }));
    hub_->SignalForceDisconnect.connect(&disconnects_, &Disconnects::On);
    keep_.push_back(hub_->OnLocalStats.connect(
        [this](const rtcproto::StatsMesg& m) { sentStats_.push_back(m); }));
  }

  // Takes the path of a viewer's request from the hub onwards, without encoding a message or going
  // through the control stream. With paused set, the stream is added in the suspended state.
  void RequestStream(bool audio = true, bool paused = false) {
    rtcproto::AddDesktopMediaStream request;
    request.set_with_audio(audio);
    request.set_video_paused(paused);
    hub_->OnAddDesktopMediaStream(request);
  }

  // Sets both fields. Tests of incomplete messages build their own, because a missing suspend flag
  // is treated differently from false.
  static rtcproto::MediaControlMesg Media(const std::string& id, bool suspend) {
    rtcproto::MediaControlMesg m;
    m.set_track_id(id);
    m.set_suspend(suspend);
    return m;
  }

  // The connection's statistics as the library reports them, parsed on the pool and applied.
  void LocalStats(const std::string& json) {
    peer_->zrtcStats(zrtc::PeerConnectionStats(zrtc::sim::MakeStats(json), false));
    // The pool has to run before the runner: the parse produces the document, and applying it is a
    // separate step on the session's runner. In the opposite order the document would still be
    // waiting when this returns.
    pool_.RunUntilIdle();
    runner_.RunUntilIdle();
  }

  // Deriving from has_slots is what lets a sigslot signal call a member function here. It also
  // breaks the connection when this object is destroyed, which matters because disconnects_ is
  // declared after hub_ and so is destroyed before it.
  struct Disconnects : public sigslot::has_slots<> {
    void On(RtcControl*, const rtcproto::ErrorMesg& e) {
      codes.push_back(e.code());
      texts.push_back(e.text());
    }
    std::vector<int> codes;
    std::vector<std::string> texts;
  };

  // Members are destroyed in reverse order, so the capture, being first, outlives the session, the
  // hub and the fakes and still receives what they log while they go away.
  test::ScopedLogCapture capture_;
  test::ManualClock clock_{TimeVal(1020, 0)};
  test::ManualRunner runner_{clock_};
  // A second runner on the same clock stands for the pool. Keeping it apart from runner_ shows
  // whether work was really moved off the session's runner.
  test::ManualRunner pool_{clock_};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<test::MediaPeer> peer_ = std::make_shared<test::MediaPeer>(&runner_);
  test::AttachLog attached_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<test::FakeDesktop> desktop_ = std::make_shared<test::FakeDesktop>(attached_);
  bool allowAudio_ = true;
  std::string initialCodec_;
  std::unique_ptr<RtcSession> session_;
  std::shared_ptr<RtcControl> hub_;
  int desktopRequests_ = 0;
  Disconnects disconnects_;
  std::vector<rtcproto::StatsMesg> sentStats_;
  std::vector<signals::connection> keep_;
};

// ---- Bitrates ----

TEST_F(RtcSessionMediaTest, BitrateBoundsAreCorrectedInOrderEachWithItsError) {
  // The minimum has no expected value of its own because no correction changes it; the others are
  // adjusted around it. The errors are listed in the order they must be logged.
  struct Case {
    uint32_t start, min, max, allowed;
    uint32_t wantStart, wantMax, wantAllowed;
    std::vector<std::string> errors;
  };
  // In the first case start 100000 is raised to 300000, then max 200000 is raised to 300000, and
  // start no longer exceeds max, so there are two errors. In the second, start 5000000 is lowered
  // to 2000000, while an allowed value equal to max passes. In the third, allowed 30000000 is
  // lowered to 20000000. In the last, allowed 0 stays 0 without an error, since zero means that no
  // ceiling is set.
  const std::vector<Case> cases = {
      {100000,
       300000,
       200000,
       0,
       300000,
       300000,
       0,
       {"Start bitrate is less than minimum", "Max bitrate is less than minimum"}},
      {5000000, 300000, 2000000, 2000000, 2000000, 2000000, 2000000, {"Start is more than max"}},
      {500000,
       300000,
       20000000,
       30000000,
       500000,
       20000000,
       20000000,
       {"Max allowed is more than max"}},
      {500000, 300000, 20000000, 0, 500000, 20000000, 0, {}},
  };
  for (const Case& c : cases) {
    capture_->Clear();
    // Init is not called, so the corrections have to work, and the getters have to return the
    // results, while no connection is set.
    RtcSession session(log_, &runner_);
    session.SetBitrates(c.start, c.min, c.max, c.allowed);
    EXPECT_EQ(session.GetStartBitrate(), c.wantStart);
    EXPECT_EQ(session.GetMinBitrate(), c.min);
    EXPECT_EQ(session.GetMaxBitrate(), c.wantMax);
    EXPECT_EQ(session.GetMaxAllowedBitrate(), c.wantAllowed);
    // Comparing the whole list, not searching for single lines, also catches an extra error or a
    // wrong order.
    std::vector<std::string> errors;
    for (const auto& line : capture_->Lines()) {
      if (line.level == Logger::Error) errors.push_back(line.message);
    }
    EXPECT_EQ(errors, c.errors) << c.start << " " << c.min << " " << c.max << " " << c.allowed;
  }
}

TEST_F(RtcSessionMediaTest, BitratesReachTheConnectionOnceItIsSet) {
  Start();
  session_->SetBitrates(100000, 300000, 200000, 0);
  // The connection receives the corrected values: start 100000 and max 200000 have both become the
  // minimum, 300000.
  EXPECT_EQ(peer_->bitrates, (std::vector<std::optional<uint32_t>>{300000, 300000, 300000}));
}

// The session's maximum is 4000000 but the viewer may ask for at most 2000000. A request above
// that is dropped with a log line and not cut down to the limit, so the connection keeps the
// bitrate it had.
TEST_F(RtcSessionMediaTest, ViewerBitrateRequestsStayUnderTheMaximumAllowed) {
  Start();
  session_->SetBitrates(500000, 300000, 4000000, 2000000);
  peer_->bitrates.clear();
  rtcproto::ConnectionControl above;
  above.set_max_target_bitrate(3000000);
  hub_->OnConnectionControl(above);
  EXPECT_TRUE(peer_->bitrates.empty());
  EXPECT_TRUE(capture_->Contains(
      "Ignoring request to set target bitrate above max allowed bitrate: value:3000000, "
      "allowed:2000000"));

  rtcproto::ConnectionControl below;
  below.set_max_target_bitrate(1000000);
  hub_->OnConnectionControl(below);
  // Only the maximum is passed on. The empty start and minimum leave those two bounds of the
  // connection alone.
  EXPECT_EQ(peer_->bitrates,
            (std::vector<std::optional<uint32_t>>{std::nullopt, std::nullopt, 1000000}));
  // The viewer's 1000000 is not stored as the session's maximum. If it were, a later request with
  // 0 would have no original value to return to.
  EXPECT_EQ(session_->GetMaxBitrate(), 4000000u);

  // 0 asks for the session's maximum, which is above the allowed one here.
  peer_->bitrates.clear();
  rtcproto::ConnectionControl zero;
  zero.set_max_target_bitrate(0);
  // Zero is first replaced by the session's maximum, 4000000, and then checked like any other
  // value, so it fails against the allowed 2000000.
  hub_->OnConnectionControl(zero);
  EXPECT_TRUE(peer_->bitrates.empty());
  hub_->OnConnectionControl(rtcproto::ConnectionControl());  // no field: nothing
  EXPECT_TRUE(peer_->bitrates.empty());
}

// Here the allowed maximum is still 0, which means no ceiling, so the default session maximum of
// 20000000 passes the check and reaches the connection.
TEST_F(RtcSessionMediaTest, ZeroRequestWithoutCeilingRestoresTheSessionMaximum) {
  Start();
  rtcproto::ConnectionControl zero;
  zero.set_max_target_bitrate(0);
  hub_->OnConnectionControl(zero);
  EXPECT_EQ(peer_->bitrates,
            (std::vector<std::optional<uint32_t>>{std::nullopt, std::nullopt, 20000000}));
  EXPECT_TRUE(capture_->Contains("Setting max target bitrate: 20000000"));
}

// ---- Audio codecs and encoder events ----

TEST_F(RtcSessionMediaTest, AudioCodecsOneToThreeReachTheConnection) {
  Start();
  // For 0 the codec field is left unset, and the session reports it as unknown codec 0 without
  // calling the connection. That is why two entries are recorded for three requests.
  for (int codec : {0, 1, 3}) {
    rtcproto::AudioStreamEncoderControl control;
    control.set_stream_id("desktop");
    if (codec != 0)
      control.set_codec(static_cast<rtcproto::AudioStreamEncoderControl_AudioCodec>(codec));
    hub_->OnAudioStreamEncoderControl(control);
  }
  EXPECT_THAT(peer_->audioCodecs, ElementsAre(std::pair<std::string, int32_t>("desktop", 1),
                                              std::pair<std::string, int32_t>("desktop", 3)));
  EXPECT_TRUE(capture_->Contains("Unknown audio codec: 0"));

  // A refusal by the connection is only logged; the session goes on.
  peer_->audioCodecResult = false;
  rtcproto::AudioStreamEncoderControl refused;
  refused.set_stream_id("desktop");
  refused.set_codec(rtcproto::AudioStreamEncoderControl::Opus_5_1);
  hub_->OnAudioStreamEncoderControl(refused);
  EXPECT_TRUE(capture_->Contains("Could not set sending audio codec for stream: desktop"));
}

TEST_F(RtcSessionMediaTest, ABrokenEncoderFallsBackToAV1) {
  Start();
  // The answer is an in-out argument. AV1 must come back whether it arrives empty or already
  // filled.
  for (std::optional<VideoCodec> current :
       {std::optional<VideoCodec>(), std::optional(VideoCodec::AV1)}) {
    std::optional<VideoCodec> answer = current;
    peer_->videoEvents.encoderBroken("desktopvideo", answer);
    EXPECT_EQ(answer, VideoCodec::AV1);
  }
  EXPECT_TRUE(capture_->Contains("Encoder broken for track: desktopvideo"));
  peer_->videoEvents.currentEncoder("desktopvideo", VideoCodec::VP8);
  EXPECT_TRUE(capture_->Contains("Encoder selected for track: desktopvideo"));
}

// VP9 is asked for on purpose: a codec must still come back, because the session does not choose
// by the requested type.
TEST_F(RtcSessionMediaTest, OlderStackGetsVP8CodecsWhateverItAsksFor) {
  Start();
  webrtc::VideoEncoder* encoder = nullptr;
  peer_->createEncoder(webrtc::kVideoCodecVP9, &encoder);
  ASSERT_NE(encoder, nullptr);
  webrtc::VideoDecoder* decoder = nullptr;
  peer_->createDecoder(webrtc::kVideoCodecVP9, &decoder);
  ASSERT_NE(decoder, nullptr);
  // The codecs come back through raw pointers and belong to the caller, so the test deletes them.
  delete encoder;
  delete decoder;
}

TEST_F(RtcSessionMediaTest, TheConnectionsDecoderFactoryIsAttachedAndConfiguredOnce) {
  test::RecordingDecoderFactory decoders;
  // Init attaches the decoder factory, so it must be on the peer before Start.
  peer_->decoderFactory = &decoders;
  Start();
  ASSERT_EQ(decoders.controls.size(), 1u);
  EXPECT_EQ(decoders.controls[0], hub_);
  EXPECT_EQ(decoders.threads, (std::vector<std::pair<int, bool>>{{0, true}}));
  ASSERT_EQ(decoders.storageFactories.size(), 1u);
  EXPECT_EQ(decoders.storageFactories[0], nullptr);
  // The factory is a local of this test, while session_ and peer_ are members that live longer.
  // The session is ended and the pointer cleared before the factory goes out of scope.
  session_.reset();
  peer_->decoderFactory = nullptr;
}

// ---- Encoder choice ----

class RtcSessionEncoderTest : public RtcSessionMediaTest {
 protected:
  // Two encoders share H264 and one makes VP8, so tests can change the encoder with or without
  // changing the codec. The first also lists a 10-bit format, which the peer information has to
  // leave out. The factory is on the peer before a test calls Start, as Init requires.
  RtcSessionEncoderTest() {
    auto collection = std::make_shared<
        test::ListedCollection>(std::vector<RtcVideoEncoderDescription>{
        {VideoCodec::H264, 2, "nv.1", "NVIDIA H.264", {PixelFormat::I420, PixelFormat::I420_10bit}},
        {VideoCodec::H264, 2, "intel.enc.1", "Intel H.264", {PixelFormat::I420}},
        {VideoCodec::VP8, 1, "zarn.vpx.vp8", "VP8", {PixelFormat::I420}},
    });
    factory_ = std::make_unique<VideoEncoderFactory>(
        log_, std::vector<std::shared_ptr<RtcVideoEncoderCollection>>{collection});
    peer_->encoderFactory = factory_.get();
  }
  ~RtcSessionEncoderTest() override {
    // This destructor runs before the base one, and factory_ is destroyed between the two. Leaving
    // the session to the base destructor would let it outlive the factory it is connected to.
    session_.reset();
    factory_.reset();
  }

  // Goes through the hub as a viewer's request, so the codec change policy applies; a direct call
  // to SetVideoEncoder is not subject to it.
  void Choose(const std::string& id, const std::string& track = "desktopvideo") {
    rtcproto::VideoStreamEncoderControl control;
    control.set_stream_id(track);
    control.set_encoder_id(id);
    hub_->OnVideoStreamEncoderControl(control);
  }
  // Asks the factory for an encoder and tells by its name who made it: "remote" for the desktop's
  // factory, "local" for the listed collection, "none" when nobody did.
  std::string Made(const std::string& id) {
    auto encoder = factory_->CreateEncoderBackend(id);
    return encoder ? encoder->GetEncoderInfo().implementationName : "none";
  }

  std::unique_ptr<VideoEncoderFactory> factory_;
};

using Codecs = std::vector<std::pair<std::string, VideoCodec>>;

TEST_F(RtcSessionEncoderTest, ViewerChoiceIsNormalisedAndSwitchesTheCodecOnlyWhenItChanges) {
  session_ = nullptr;
  Start();
  // The policy is read at each request, so changing it after Init takes effect.
  session_->settings.allowPeerToChangeVideoCodec = true;
  // The requested id is not in the collection as written; it is resolved to nv.1, and the resolved
  // id is the one recorded for the track.
  Choose("nv.h264");
  EXPECT_EQ(peer_->videoCodecs, (Codecs{{"desktopvideo", VideoCodec::H264}}));
  EXPECT_EQ(session_->GetTrackEncoders().at("desktopvideo"), "nv.1");

  Choose("intel.enc.1");  // the same codec
  EXPECT_EQ(peer_->videoCodecs.size(), 1u);
  EXPECT_EQ(session_->GetTrackEncoders().at("desktopvideo"), "intel.enc.1");

  Choose("zarn.vpx.vp8");
  EXPECT_EQ(peer_->videoCodecs,
            (Codecs{{"desktopvideo", VideoCodec::H264}, {"desktopvideo", VideoCodec::VP8}}));

  // A failed choice leaves the track's recorded encoder as it was.
  Choose("x.unknown");
  EXPECT_TRUE(capture_->Contains("Could not find encoder id: x.unknown"));
  EXPECT_TRUE(capture_->Contains("Could not set video encoder"));
  EXPECT_EQ(session_->GetTrackEncoders().at("desktopvideo"), "zarn.vpx.vp8");
}

TEST_F(RtcSessionEncoderTest, ViewerChoiceIsRefusedByPolicyAndRefusedSwitchesAreReported) {
  Start();
  Choose("nv.1");
  EXPECT_TRUE(capture_->Contains("Preventing encoder change due to policy"));
  EXPECT_TRUE(peer_->videoCodecs.empty());
  rtcproto::VideoStreamEncoderControl noId;
  noId.set_stream_id("desktopvideo");
  session_->settings.allowPeerToChangeVideoCodec = true;
  // The policy now permits a change, so it is the missing encoder id that makes the session ignore
  // this request.
  hub_->OnVideoStreamEncoderControl(noId);
  EXPECT_TRUE(peer_->videoCodecs.empty());

  peer_->videoCodecResult = false;
  // When the connection refuses the codec, nothing is recorded for the track, so the map does not
  // name an encoder that is not in use.
  EXPECT_FALSE(session_->SetVideoEncoder("desktopvideo", "nv.1"));
  EXPECT_TRUE(capture_->Contains("Could not set sending video encoder for stream: desktopvideo"));
  EXPECT_TRUE(session_->GetTrackEncoders().empty());
}

TEST_F(RtcSessionEncoderTest, NoFactoryMeansNoEncoderChoice) {
  peer_->encoderFactory = nullptr;
  Start();
  EXPECT_FALSE(session_->SetVideoEncoder("desktopvideo", "nv.1"));
  EXPECT_TRUE(capture_->Contains("No encoder factory"));
}

TEST_F(RtcSessionEncoderTest, DefaultEncoderIsSetWithTheDesktopStreamWhateverThePolicy) {
  // The policy stays at its default, which refuses the viewer's choice. The session's own default
  // must still be applied when the stream is added.
  initialCodec_ = "zarn.vpx.vp8";
  Start();
  RequestStream();
  EXPECT_TRUE(capture_->Contains("Setting default video encoder: zarn.vpx.vp8"));
  EXPECT_EQ(peer_->videoCodecs, (Codecs{{"desktopvideo", VideoCodec::VP8}}));
}

TEST_F(RtcSessionEncoderTest, RemoteEncodersServeOnlyWhatTheDesktopProxyCanMake) {
  auto remote = std::make_shared<test::ScriptedRemoteEncoderFactory>(log_);
  remote->encoders["zarn.vpx.vp8"] = [] { return std::make_unique<test::NamedEncoder>("remote"); };
  desktop_->remoteFactory = remote;
  Start();
  // The desktop is obtained only when the viewer asks for the stream, so until then the remote
  // factory is not consulted even though it could make this encoder.
  EXPECT_EQ(Made("zarn.vpx.vp8"), "local");  // before the desktop stream
  EXPECT_TRUE(remote->asked.empty());
  RequestStream();
  EXPECT_EQ(Made("zarn.vpx.vp8"), "remote");
  EXPECT_EQ(Made("nv.1"), "local");
  // The remote factory is asked for both ids. It has no entry for nv.1, and that request then
  // falls back to the local collection.
  EXPECT_EQ(remote->asked, (std::vector<std::string>{"zarn.vpx.vp8", "nv.1"}));
}

TEST_F(RtcSessionEncoderTest, PeerInfoListsTheEncodersWithTheirEightBitFormats) {
  Start();
  rtcproto::PeerInfoMesg sent;
  keep_.push_back(hub_->OnBeforeSendPeerInfo.connect([&](rtcproto::PeerInfoMesg& m) { sent = m; }));
  session_->SendPeerInfo();
  ASSERT_TRUE(sent.has_video_encoders());
  ASSERT_EQ(sent.video_encoders().encoders_size(), 3);
  EXPECT_EQ(sent.video_encoders().encoders(0).id(), "nv.1");
  // nv.1 is listed with I420 and I420_10bit, and only the first is announced.
  EXPECT_EQ(sent.video_encoders().encoders(0).encoding_formats_size(), 1);
  EXPECT_TRUE(sent.video_codec_change_locked());  // the viewer may not choose by default
}

// ---- The desktop stream ----

TEST_F(RtcSessionMediaTest, DesktopStreamIsAddedOnceWithItsExtensionsInOrder) {
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  desktop_->puller = puller;
  Start();
  RequestStream(true, true);
  // This request differs in the paused flag, yet it must neither add a second stream nor change
  // the first, which is still expected to start suspended below.
  RequestStream(true, false);
  EXPECT_EQ(desktopRequests_, 1);
  EXPECT_EQ(desktop_->capturers, 1);
  EXPECT_EQ(desktop_->injectors, 1);
  EXPECT_EQ(desktop_->clipboards, 1);
  // The fakes share one log, which makes the order across them visible: input first, then the
  // capturer, then the clipboard.
  EXPECT_THAT(*attached_, ElementsAre("input", "capturer", "clipboard"));
  ASSERT_EQ(peer_->streams.size(), 1u);
  const auto& streams = peer_->streams[0];
  EXPECT_EQ(streams.stream, "desktop");
  EXPECT_EQ(streams.video, "desktopvideo");
  EXPECT_EQ(streams.audio, "desktopaudio");
  EXPECT_TRUE(streams.hasCapturer);
  EXPECT_TRUE(streams.hasAudio);
  EXPECT_TRUE(streams.startSuspended);
  EXPECT_EQ(peer_->pullerCalls, 1);
  EXPECT_EQ(peer_->puller, puller);
  EXPECT_EQ(session_->GetDesktop(), desktop_);
  EXPECT_TRUE(disconnects_.codes.empty());
}

// Audio needs both the owner's permission and the viewer's request. Each case leaves out one of
// them, and the desktop must not even be asked for an audio track.
TEST_F(RtcSessionMediaTest, NoAudioTrackUnlessAskedForAndAllowed) {
  struct Case {
    bool allowed, asked;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    // The session is destroyed before its peer and desktop are replaced. Fresh fakes make the
    // counts start from zero in each round.
    session_.reset();
    peer_ = std::make_shared<test::MediaPeer>(&runner_);
    desktop_ = std::make_shared<test::FakeDesktop>(attached_);
    allowAudio_ = c.allowed;
    Start();
    RequestStream(c.asked);
    ASSERT_EQ(peer_->streams.size(), 1u);
    EXPECT_FALSE(peer_->streams[0].hasAudio);
    EXPECT_EQ(desktop_->audioTracks, 0);
  }
}

TEST_F(RtcSessionMediaTest, NoClipboardWithoutTheClipboardRightEvenWhenGrantedLater) {
  Start(3);
  RequestStream();
  hub_->GetAccessMask().Set(7, true);
  // The clipboard is decided when the stream is added. The right has been granted by now, but a
  // repeated request does not add the extension afterwards.
  RequestStream();
  EXPECT_EQ(desktop_->clipboards, 0);
  EXPECT_EQ(session_->GetClipboard(), nullptr);
  EXPECT_NE(session_->GetInputInjector(), nullptr);
}

TEST_F(RtcSessionMediaTest, NoDesktopEndsTheSessionWithCodeNineAndALaterRequestTriesAgain) {
  desktop_ = nullptr;
  Start();
  RequestStream();
  EXPECT_THAT(disconnects_.codes, ElementsAre(rtcproto::ErrorMesg::InternalServerError));
  EXPECT_THAT(disconnects_.texts, ElementsAre("Failed to create desktop interface"));
  EXPECT_TRUE(capture_->Contains("Failed to create desktop interface"));
  EXPECT_TRUE(peer_->streams.empty());
  // A failed attempt is not remembered as a finished one, so the owner is asked for a desktop
  // again.
  RequestStream();
  EXPECT_EQ(desktopRequests_, 2);
}

// ---- Media control ----

TEST_F(RtcSessionMediaTest, LocalSuspensionWinsOverTheViewer) {
  Start();
  hub_->OnLocalMediaControl(Media("desktopvideo", true));
  // The viewer's resume is refused before it reaches the connection, so only the local suspension
  // is recorded.
  hub_->OnMediaControl(Media("desktopvideo", false));
  EXPECT_THAT(peer_->suspends, ElementsAre(std::pair<std::string, bool>("desktopvideo", true)));
  EXPECT_TRUE(capture_->Contains(
      "Stream is suspended by a local component - ignoring client request for media control: "
      "desktopvideo"));

  // Repeating the local state reaches nothing; resuming it frees the stream for the viewer.
  hub_->OnLocalMediaControl(Media("desktopvideo", true));
  hub_->OnLocalMediaControl(Media("other", false));
  EXPECT_EQ(peer_->suspends.size(), 1u);
  hub_->OnLocalMediaControl(Media("desktopvideo", false));
  hub_->OnMediaControl(Media("desktopvideo", true));
  // The three calls are the first local suspension, the local resume and the viewer's suspension.
  // The last is not entered in the set of locally suspended streams, so the viewer can undo it.
  EXPECT_EQ(peer_->suspends.size(), 3u);
  EXPECT_TRUE(session_->GetLocallySuspendedStreams().empty());
}

TEST_F(RtcSessionMediaTest, RefusedOrIncompleteMediaControlChangesNothing) {
  Start();
  // The stream counts as locally suspended only if the connection accepted the call. Otherwise the
  // viewer would be locked out of a stream that was never suspended.
  peer_->suspendResult = false;
  hub_->OnLocalMediaControl(Media("desktopvideo", true));
  EXPECT_TRUE(session_->GetLocallySuspendedStreams().empty());
  rtcproto::MediaControlMesg noFlag;
  noFlag.set_track_id("desktopvideo");
  hub_->OnMediaControl(noFlag);
  hub_->OnLocalMediaControl(noFlag);
  // The one recorded call is the refused suspension. The messages without a suspend flag are not
  // read as a resume and add nothing.
  EXPECT_EQ(peer_->suspends.size(), 1u);
}

// ---- Statistics ----

const char* const kStatsPairA = R"([
  {"type":"codec","id":"c1"},
  {"type":"transport","id":"t1","selectedCandidatePairId":"p1"},
  {"type":"media-source","id":"m1"},
  {"type":"outbound-rtp","id":"o1"},
  {"type":"inbound-rtp","id":"i1"},
  {"type":"outbound-rtp","id":"o2"}
])";

// Keeps the order of the entries, so tests can check how the filter arranges them as well as what
// it leaves in.
std::vector<std::string> Ids(const std::string& json) {
  std::vector<std::string> ids;
  for (const auto& entry : nlohmann::json::parse(json)) ids.push_back(entry["id"]);
  return ids;
}

TEST_F(RtcSessionMediaTest, FirstRequestCarriesTheWholeDocumentThenTheFilteredEntries) {
  Start();
  hub_->OnRequestStats();
  EXPECT_TRUE(sentStats_.empty());  // no local statistics yet

  LocalStats(kStatsPairA);
  ASSERT_NE(hub_->GetLocalConnectionStats(), nullptr);
  hub_->OnRequestStats();
  hub_->OnRequestStats();
  ASSERT_EQ(sentStats_.size(), 2u);
  // Comparing parsed documents ignores differences in spacing and key order.
  EXPECT_EQ(nlohmann::json::parse(sentStats_[0].peer_connection().json()),
            nlohmann::json::parse(kStatsPairA));
  // The pair is still p1, so the second answer is reduced. Entries are grouped by type: outbound
  // streams, then media sources, then codecs. The codec therefore comes last although it is first
  // in the source, and the transport and inbound entries are gone.
  EXPECT_THAT(Ids(sentStats_[1].peer_connection().json()), ElementsAre("o1", "o2", "m1", "c1"));
  EXPECT_EQ(sentStats_[1].peer_connection().json().find('\n'), std::string::npos);

  // Statistics that do not parse keep the previous document.
  const auto previous = hub_->GetLocalConnectionStats();
  LocalStats("{not json");
  EXPECT_EQ(hub_->GetLocalConnectionStats(), previous);
  EXPECT_TRUE(capture_->Contains("Could not parse json"));

  // A new pair: the whole document again.
  std::string pairB = kStatsPairA;
  // The four characters replaced are p1 with its quotes, which occurs only as the selected pair's
  // id.
  pairB.replace(pairB.find("\"p1\""), 4, "\"p2\"");
  LocalStats(pairB);
  hub_->OnRequestStats();
  ASSERT_EQ(sentStats_.size(), 3u);
  EXPECT_EQ(Ids(sentStats_[2].peer_connection().json()).size(), 6u);
}

// With no transport entry there is no selected pair whose change would call for the whole
// document, so even the first answer is filtered.
TEST_F(RtcSessionMediaTest, WithoutATransportEntryTheFirstRequestIsFiltered) {
  Start();
  LocalStats(R"([{"type":"codec","id":"c1"},{"type":"outbound-rtp","id":"o1"}])");
  hub_->OnRequestStats();
  ASSERT_EQ(sentStats_.size(), 1u);
  EXPECT_THAT(Ids(sentStats_[0].peer_connection().json()), ElementsAre("o1", "c1"));
}

TEST_F(RtcSessionMediaTest, StatisticsParsedOffTheRunnerAreDroppedOnceTheSessionIsGone) {
  Start();
  peer_->zrtcStats(zrtc::PeerConnectionStats(zrtc::sim::MakeStats(kStatsPairA), false));
  EXPECT_EQ(hub_->GetLocalConnectionStats(), nullptr);  // not parsed on the runner
  // Holding the hub keeps it alive past the session, so a late result would have somewhere to land
  // and the last check would notice it.
  auto hub = hub_;
  session_.reset();
  pool_.RunUntilIdle();
  runner_.RunUntilIdle();
  EXPECT_EQ(hub->GetLocalConnectionStats(), nullptr);
}

TEST_F(RtcSessionMediaTest, ViewerStatisticsAreKeptFirstAndLatest) {
  Start();
  rtcproto::StatsMesg empty;
  empty.mutable_peer_connection();
  hub_->OnStats(empty);
  // Statistics without any text do not start a parse.
  EXPECT_FALSE(pool_.HasPending());

  rtcproto::StatsMesg first;
  first.mutable_peer_connection()->set_json(R"([{"type":"codec","id":"a"}])");
  rtcproto::StatsMesg second;
  second.mutable_peer_connection()->set_json(R"([{"type":"codec","id":"b"}])");
  rtcproto::StatsMesg third;
  third.mutable_peer_connection()->set_json(R"([{"type":"codec","id":"c"}])");
  // While the first is parsed, the second waits and the third replaces it.
  hub_->OnStats(first);
  hub_->OnStats(second);
  hub_->OnStats(third);
  // This pass parses only the first document. Applying it on the runner is what sends the waiting
  // one to the pool, so a second pass is needed below.
  pool_.RunUntilIdle();
  runner_.RunUntilIdle();
  ASSERT_NE(hub_->GetFirstRemoteConnectionStats(), nullptr);
  EXPECT_EQ(hub_->GetFirstRemoteConnectionStats()->FindEntries({{"id", "a"}}).size(), 1u);
  EXPECT_EQ(hub_->GetRemoteConnectionStats()->FindEntries({{"id", "a"}}).size(), 1u);
  pool_.RunUntilIdle();
  runner_.RunUntilIdle();
  EXPECT_EQ(hub_->GetRemoteConnectionStats()->FindEntries({{"id", "c"}}).size(), 1u);
  // The second document was replaced while waiting, not queued behind the third, so no parse is
  // left over.
  EXPECT_FALSE(pool_.HasPending());
  EXPECT_EQ(hub_->GetFirstRemoteConnectionStats()->FindEntries({{"id", "a"}}).size(), 1u);
}

}  // namespace
}  // namespace zarn
