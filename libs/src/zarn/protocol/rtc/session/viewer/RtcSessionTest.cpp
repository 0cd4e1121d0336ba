/*
 * Drives the host side of a remote desktop session through its control channel and checks what it
 * writes, which hub signals fire and which error codes end it. In the fixture tests, bytes go in
 * through Receive and the session's filter, and the host's writes land in channel_, from where
 * HostSent decodes them again from the first write. Time moves only when a test advances the
 * manual clock, so timers and posted tasks run at known points. Settings have to be in place
 * before Init, and the filter's output is set last, because the host's PeerInfo is already written
 * when SetOutput returns. One further test runs the same wiring over a simulated data channel with
 * other threads involved.
 */
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "rtc/RefCountedObject.h"
#include "webrtc/BitrateBounds.h"
#include "win32/FilesSim.h"
#include "zarn/base/Event.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/ipc/CompressZSTD.h"
#include "zarn/protocol/rtc/peer/Bridge_ZRTCDataChannelToStream.h"
#include "zarn/protocol/rtc/peer/testing/TestPeer.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"
#include "zarn/protocol/rtc/screencapture/testing/TestScreenBuffer.h"
#include "zarn/protocol/rtc/session/testing/BulkTransferViewer.h"
#include "zarn/protocol/rtc/session/testing/FakeRtcPeer.h"
#include "zarn/protocol/rtc/session/testing/SessionTestSupport.h"

namespace zarn {
namespace {

using rtcproto::ControlPeer;
using ::testing::ElementsAre;

// The size is passed explicitly because frames are binary: a zero byte inside one must not end the
// string.
std::string Bytes(const FilterBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

// The viewer's end of the control channel: what the host wrote, decoded the way a viewer
// decodes it, and what the viewer sends, compressed once it said so.
class ViewerEnd {
 public:
  explicit ViewerEnd(std::shared_ptr<Logger::LogComponent> log) : log_(log), compressor_(log) {}

  // Every message the host wrote so far; each write after the host's CompressionStart is one
  // compressed frame.
  std::vector<ControlPeer> Decode(const std::vector<std::string>& writes) {
    std::vector<ControlPeer> messages;
    bool compressed = false;
    // The decompressor is new for each call, so the writes passed in have to reach back to the
    // start of the host's compressed output, not to some point within it.
    DecompressZSTD decompressor(log_);
    for (const std::string& write : writes) {
      std::string plain = write;
      if (compressed) {
        StaticMemoryStream in(static_cast<const void*>(write.data()), write.size());
        FilterBuffer out;
        EXPECT_TRUE(decompressor.Process(in, out));
        // Nothing may be left over: a write holding more than its compressed frame would fail
        // here.
        EXPECT_EQ(in.Available(), 0u);
        plain = Bytes(out);
      }
      for (const ControlPeer& m : test::ParseFrames(plain)) {
        messages.push_back(m);
        // The flag changes only after the message has been parsed from plain bytes, so the
        // CompressionStart itself is read as plain and the next write is the first to be
        // decompressed.
        if (m.has_compression_start()) compressed = true;
      }
    }
    return messages;
  }

  std::string Plain(const ControlPeer& message) { return test::Frame(message); }
  // Frames come from the one compressor_ member, which lives as long as the ViewerEnd, unlike the
  // decompressor that Decode builds afresh.
  std::string Compressed(const ControlPeer& message) {
    const std::string frame = test::Frame(message);
    StaticMemoryStream in(static_cast<const void*>(frame.data()), frame.size());
    FilterBuffer out;
    EXPECT_TRUE(compressor_.Process(in, out));
    return Bytes(out);
  }

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  CompressZSTD compressor_;
};

ControlPeer Ping() {
  ControlPeer m;
  m.mutable_ping();
  return m;
}
// Types are plain ints so that a test can list the same one twice or offer one the host does not
// take up, such as 0.
ControlPeer ViewerPeerInfo(std::vector<int> types, bool directSignal = true) {
  ControlPeer m;
  for (int t : types)
    m.mutable_peer_info()->add_compression_types(
        static_cast<rtcproto::CompressionStart_CompressionType>(t));
  m.mutable_peer_info()->set_direct_peer_signal(directSignal);
  return m;
}
ControlPeer CompressionStart(int type) {
  ControlPeer m;
  m.mutable_compression_start()->set_type(
      static_cast<rtcproto::CompressionStart_CompressionType>(type));
  return m;
}
// The JSON is a bare "{}" because the tests look only at whether a stats message arrived, not at
// its contents.
ControlPeer ViewerStats() {
  ControlPeer m;
  m.mutable_stats()->mutable_peer_connection()->set_json("{}");
  return m;
}

// Deriving from has_slots lets the hub's sigslot signals call the fixture's own methods. Results
// are collected in seen_ and disconnects_ in the order in which they fire, so tests can compare
// whole sequences.
class RtcSessionTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  RtcSessionTest() {
    // Several tests look for rtc_compress messages in the captured log, so that component is
    // raised to Debug here. The logger is process-wide, which is why the destructor puts back an
    // empty rule set.
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_compress"), Logger::Debug}});
  }
  ~RtcSessionTest() override {
    // The session goes first, while the channel, peer and runner it was given still exist. Running
    // the runner afterwards lets tasks posted during the teardown finish before the members are
    // destroyed.
    session_.reset();
    runner_.RunUntilIdle();
    Logger::Instance()->ApplyRegexRules({});
  }

  // Builds a new session and wires it up, replacing one from an earlier call. diagnostics_ and the
  // peer's fields are read from the fixture as they stand, so a test changes them before calling
  // this. An empty authMethods gives a session in which messages are handled without
  // authentication.
  void Start(std::vector<int32_t> authMethods = {}) {
    session_ = std::make_unique<RtcSession>(log_, &runner_);
    session_->settings.authMethods = std::move(authMethods);
    session_->settings.allowVideoFrameDiagnostics = diagnostics_;
    ASSERT_TRUE(session_->Init(peer_));
    hub_ = session_->GetControl();
    hub_->SignalForceDisconnect.connect(this, &RtcSessionTest::OnDisconnect);
    hub_->SignalAuth.connect(this, &RtcSessionTest::OnAuth);
    hub_->SignalInput.connect(this, &RtcSessionTest::OnInput);
    hub_->SignalClientClipboard.connect(this, &RtcSessionTest::OnClipboard);
    // The returned connections are kept in keep_ so that they last as long as the fixture.
    keep_.push_back(hub_->OnPing.connect([this](const auto&) { seen_.push_back("ping"); }));
    keep_.push_back(hub_->OnCompressionStart.connect(
        [this](const auto& s) { seen_.push_back("start " + std::to_string(s.type())); }));
    keep_.push_back(hub_->OnStats.connect([this](const auto&) { seen_.push_back("stats"); }));
    keep_.push_back(hub_->OnPeerInfo.connect([this](const auto&) { seen_.push_back("info"); }));
    // Both flags are bools and print as 0 or 1, paused first: "stream 01" is a request that is not
    // paused and wants audio.
    keep_.push_back(hub_->OnAddDesktopMediaStream.connect([this](const auto& r) {
      seen_.push_back("stream " + std::to_string(r.video_paused()) +
                      std::to_string(r.with_audio()));
    }));
    // The owner's wiring: the filter writes through the channel, the session through the filter.
    session_->GetFilter().SetOutput(&channel_);
  }
  // A batch of received bytes, as the channel adapter hands it on: unread bytes stay.
  bool Receive(const std::string& bytes) {
    unread_ += bytes;
    StaticMemoryStream in(static_cast<const void*>(unread_.data()), unread_.size());
    const bool result = session_->GetFilter().Consume(&in);
    // Only what the filter read is dropped. If it takes 6 of 10 bytes, the other 4 stay and stand
    // in front of the next batch, which is how a split message becomes whole.
    unread_.erase(0, in.ReadPosition());
    return result;
  }
  std::vector<ControlPeer> HostSent() { return viewer_.Decode(channel_.writes); }

 public:
  // Public because a test body, which is a subclass of the fixture, forms a pointer to this method
  // through the base class name, and C++ does not allow that for a protected member.
  void OnDisconnect(RtcControl*, const rtcproto::ErrorMesg& e) { disconnects_.push_back(e.code()); }

 protected:
  void OnAuth(RtcControl*, const rtcproto::AuthMesg&) { seen_.push_back("auth"); }
  void OnInput(RtcControl*, const rtcproto::InputEvent&) { seen_.push_back("input"); }
  void OnClipboard(RtcControl*, const rtcproto::ClipboardMesg&) { seen_.push_back("clipboard"); }

  test::ScopedLogCapture capture_;
  // 1020 s is a multiple of 30, so the 30-second points fall 30, 60, 90 and 120 s after the start.
  test::ManualClock clock_{TimeVal(1020, 0)};
  test::ManualRunner runner_{clock_};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<test::FakeRtcPeer> peer_ = std::make_shared<test::FakeRtcPeer>(&runner_);
  test::WriteRecorder channel_;
  ViewerEnd viewer_{log_};
  std::unique_ptr<RtcSession> session_;
  std::shared_ptr<RtcControl> hub_;
  std::string unread_;
  std::vector<std::string> seen_;
  std::vector<int> disconnects_;
  std::vector<signals::connection> keep_;
  bool diagnostics_ = false;
};

// ---- Control ready and the host's description ----

TEST_F(RtcSessionTest, InitSwitchesTheOlderStackToZeroJitterDelay) {
  // The setting is global, so it is switched off first; otherwise a value left by an earlier
  // session could make the test pass.
  webrtc::SetZeroJitterDelay(false);
  Start();
  EXPECT_TRUE(webrtc::GetZeroJitterDelay());
  EXPECT_EQ(webrtc::JitterDelayMs(40), 0);
}

TEST_F(RtcSessionTest, ControlReadySendsPeerInfoThenTellsThePeerConnection) {
  session_ = nullptr;
  // Set before Start, since the PeerInfo is written during it and already has to show
  // peer_connection2.
  peer_->zrtc = true;
  Start({1, 3});
  const auto sent = HostSent();
  ASSERT_EQ(sent.size(), 1u);
  const rtcproto::PeerInfoMesg& info = sent[0].peer_info();
  EXPECT_THAT(info.compression_types(), ElementsAre(rtcproto::CompressionStart::ZSTD));
  EXPECT_TRUE(info.peer_connection2());
  EXPECT_TRUE(info.local_auth_offered());
  EXPECT_TRUE(info.anonymous_auth_offered());
  EXPECT_FALSE(info.has_interactive_auth_offered());
  EXPECT_TRUE(info.has_persistent_virtual_monitors_policy());
  EXPECT_TRUE(capture_->Contains("Added type: 1", "rtc_compress"));
  EXPECT_EQ(peer_->bitrates, (std::vector<std::optional<uint32_t>>{500000, 300000, 20000000}));

  // One microsecond short of 250 ms nothing has been reported; the last microsecond brings the
  // call, and it comes once.
  runner_.Advance(TimeVal(0, 249999));
  EXPECT_EQ(peer_->controlChannelReady, 0);
  runner_.Advance(TimeVal(0, 1));
  EXPECT_EQ(peer_->controlChannelReady, 1);
}

TEST_F(RtcSessionTest, UnknownPersistencePolicyIsSentAsClientControlled) {
  // Start is not used here because it creates the session itself and leaves no room to set the
  // policy before Init.
  session_ = std::make_unique<RtcSession>(log_, &runner_);
  session_->settings.persistentVirtualMonitorsPolicy = 7;
  ASSERT_TRUE(session_->Init(peer_));
  session_->GetFilter().SetOutput(&channel_);
  const auto sent = HostSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer_info().persistent_virtual_monitors_policy(), 0);
  EXPECT_TRUE(capture_->Contains(
      "PersistPolicyToWire: unrecognized policy value 7 — falling back to ClientControlled"));
}

// ---- Compression ----

TEST_F(RtcSessionTest, HostCompressionStartIsPlainAndEveryLaterFrameDecodes) {
  Start();
  // Listed twice (and an unknown type): one announcement, one compressor.
  ASSERT_TRUE(Receive(viewer_.Plain(ViewerPeerInfo({0, 1, 1}))));
  // The writes are the PeerInfo from Start and a single CompressionStart, although type 1 was
  // offered twice.
  ASSERT_EQ(channel_.writes.size(), 2u);
  // The first byte is the body length, 4, and four bytes follow. Comparing the raw write shows
  // that the announcement itself goes out uncompressed.
  EXPECT_EQ(channel_.writes[1], std::string("\x04\x52\x02\x08\x01", 5));
  EXPECT_TRUE(capture_->Contains("Peer supports type: 0", "rtc_compress"));
  runner_.Advance(TimeVal(40, 0));  // a ping and statistics requests
  hub_->SendPeerMessage(ViewerStats(), false);
  const auto sent = HostSent();
  // At least four: PeerInfo, CompressionStart, a ping and the stats sent above.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_TRUE(sent[1].has_compression_start());
  for (size_t i = 2; i < sent.size(); ++i) EXPECT_FALSE(sent[i].has_compression_start());
  EXPECT_TRUE(sent.back().has_stats());

  // Another PeerInfo once compressing ends the session.
  ASSERT_TRUE(Receive(viewer_.Plain(ViewerPeerInfo({1}))));
  // Receive still returned true: this refusal shows up as a signal from the hub, not in the
  // filter's result.
  EXPECT_THAT(disconnects_, ElementsAre(rtcproto::ErrorMesg::UnknownCompressionMethod));
  EXPECT_TRUE(
      capture_->Contains("Forcing disconnect: Trying to change compression type - Error: 10"));
}

TEST_F(RtcSessionTest, PingStartAndCompressedFramesInOneBatchAreHandledInOrder) {
  Start();
  const std::string batch = viewer_.Plain(Ping()) + viewer_.Plain(CompressionStart(1)) +
                            viewer_.Compressed(ViewerStats()) + viewer_.Compressed(Ping());
  // All four messages arrive in one Consume call, so the filter has to change to decompression in
  // the middle of the buffer, right behind the CompressionStart.
  ASSERT_TRUE(Receive(batch));
  EXPECT_THAT(seen_, ElementsAre("ping", "start 1", "stats", "ping"));
  EXPECT_TRUE(unread_.empty());
  EXPECT_TRUE(capture_->Contains("Starting decompressor: 1", "rtc_compress"));
}

TEST_F(RtcSessionTest, ABodySplitOverTwoBatchesIsHandledOnceWhole) {
  Start();
  // The first pass sends plain frames and ends with a CompressionStart, so the second pass starts
  // with the decompressor in place. The order of the two values matters.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    // Also drops the "start 1" that the end of the first pass left behind.
    seen_.clear();
    // A body large enough that the compressed frame can be split inside its payload too.
    ControlPeer big = ViewerStats();
    big.mutable_stats()->mutable_peer_connection()->set_json(std::string(5000, 'x'));
    const std::string bytes = compressed ? viewer_.Compressed(big) : viewer_.Plain(big);
    ASSERT_TRUE(Receive(bytes.substr(0, bytes.size() / 2)));
    // Half a frame must not raise anything; the bytes wait in unread_ or inside the filter until
    // the second half arrives.
    EXPECT_TRUE(seen_.empty());
    ASSERT_TRUE(Receive(bytes.substr(bytes.size() / 2)));
    EXPECT_THAT(seen_, ElementsAre("stats"));
    if (!compressed) {
      ASSERT_TRUE(Receive(viewer_.Plain(CompressionStart(1))));
    }
  }
}

TEST_F(RtcSessionTest, UnknownCompressionStartEndsTheSession) {
  Start();
  ASSERT_TRUE(Receive(viewer_.Plain(CompressionStart(0))));
  EXPECT_THAT(disconnects_, ElementsAre(rtcproto::ErrorMesg::UnknownCompressionMethod));
  EXPECT_FALSE(session_->GetFilter().HasDecompressor());
}

TEST_F(RtcSessionTest, OversizedOrMalformedLengthEndsTheSessionOnBothPaths) {
  struct Case {
    const char* name;
    bool compressed;
    std::string prefix;
  };
  // The length prefix carries seven bits per byte, lowest first. In 81 80 80 10 the first byte
  // gives 1 and the last gives 16 * 2^21 = 33554432, together 33554433, one byte over the limit.
  // In the six-byte case the first five bytes all have the continuation bit set, so the prefix
  // runs on into a sixth.
  const Case cases[] = {
      {"plain, 32 MiB + 1", false, std::string("\x81\x80\x80\x10", 4)},
      {"compressed, 32 MiB + 1", true, std::string("\x81\x80\x80\x10", 4)},
      {"plain, six-byte prefix", false, std::string("\x80\x80\x80\x80\x80\x01", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disconnects_.clear();
    // Bytes the ended session refused may still be here and would otherwise be put in front of the
    // next session's input.
    unread_.clear();
    channel_.writes.clear();
    Start();
    if (c.compressed) {
      ASSERT_TRUE(Receive(viewer_.Plain(CompressionStart(1))));
      // The prefix arrives through the decompressor: a raw frame holding it.
      std::string frame = std::string("\x00", 1) + static_cast<char>(c.prefix.size()) + c.prefix;
      // For the 32 MiB case this frame is six bytes: 0, the size 4, then the four prefix bytes.
      EXPECT_FALSE(Receive(frame));
    } else {
      // Only the prefix is sent, with no body behind it, so the length alone has to bring the
      // refusal.
      EXPECT_FALSE(Receive(c.prefix));
    }
    EXPECT_THAT(disconnects_, ElementsAre(rtcproto::ErrorMesg::InternalServerError));
    // Nothing more is read from a session that was ended.
    EXPECT_FALSE(Receive(viewer_.Plain(Ping())));
  }
  EXPECT_TRUE(capture_->Contains(
      "Control message of 33554433 bytes is over the limit of 33554432 bytes", "rtc_sess"));
}

// ---- Before authentication ----

TEST_F(RtcSessionTest, BeforeAuthenticationOnlyTheAuthPartReachesTheHub) {
  Start({1});
  // The access mask is opened beforehand, so missing rights cannot be what keeps input and
  // clipboard from the hub.
  hub_->GetAccessMask().Set(7, false);
  ControlPeer mixed;
  mixed.mutable_desktop_client()->mutable_input();
  mixed.mutable_desktop_client()->mutable_clipboard();
  // All three parts travel in one message, which shows that the filtering works on each part and
  // does not drop or pass the message whole.
  mixed.mutable_auth()->mutable_user_pass()->set_username("u");
  ASSERT_TRUE(Receive(viewer_.Plain(mixed)));
  EXPECT_THAT(seen_, ElementsAre("auth"));
}

TEST_F(RtcSessionTest, EarlyStreamRequestIsReplayedAfterAuthenticationWithTheLastFlags) {
  Start({1});
  ControlPeer first;
  first.mutable_desktop_client()->mutable_add_media_stream()->set_video_paused(true);
  ControlPeer last;
  last.mutable_desktop_client()->mutable_add_media_stream()->set_with_audio(true);
  ASSERT_TRUE(Receive(viewer_.Plain(first) + viewer_.Plain(last)));
  // Neither request reaches the hub yet, though Receive accepted both.
  EXPECT_TRUE(seen_.empty());

  RtcControl::AuthInfo info;
  info.kind = 1;
  info.rights.Set(7, false);
  hub_->OnAuthSucceeded(info);
  // One replay, with the flags of the last request only. Had the two been merged, the paused flag
  // of the first would make it "stream 11".
  EXPECT_THAT(seen_, ElementsAre("stream 01"));
  EXPECT_EQ(hub_->GetAccessMask().Get(), 7u);
  ASSERT_TRUE(session_->GetAuthInfo());

  // A second result is refused; the request is offered again and the stream handler decides.
  info.rights.Set(1, false);
  // The rights now say 1, but the mask checked below stays 7: the first result holds.
  hub_->OnAuthSucceeded(info);
  EXPECT_TRUE(capture_->Contains("Tried to set auth info multiple times", "rtc_sess"));
  EXPECT_EQ(hub_->GetAccessMask().Get(), 7u);
  EXPECT_THAT(seen_, ElementsAre("stream 01", "stream 01"));

  // Authenticated: everything passes.
  seen_.clear();
  ControlPeer input;
  input.mutable_desktop_client()->mutable_input();
  ASSERT_TRUE(Receive(viewer_.Plain(input)));
  EXPECT_THAT(seen_, ElementsAre("input"));
}

TEST_F(RtcSessionTest, WithoutAuthenticationMethodsEveryPartIsHandled) {
  Start();
  hub_->GetAccessMask().Set(7, false);
  ControlPeer mixed;
  mixed.mutable_desktop_client()->mutable_input();
  mixed.mutable_desktop_client()->mutable_add_media_stream();
  ASSERT_TRUE(Receive(viewer_.Plain(mixed)));
  // Both flags were left unset, hence "stream 00".
  EXPECT_THAT(seen_, ElementsAre("input", "stream 00"));
}

// ---- Peer signalling and closing ----

TEST_F(RtcSessionTest, PeerSignalsGoOverTheChannelOnlyWhenItCanCarryThem) {
  Start();
  // No compression type is offered, so the host's writes stay plain. That lets the loop below
  // clear channel_.writes for each case and still decode what follows.
  ASSERT_TRUE(Receive(viewer_.Plain(ViewerPeerInfo({}, true))));
  struct Case {
    const char* name;
    bool stream;
    int32_t state;
    bool handled;
  };
  const Case cases[] = {
      {"connected", true, RtcPeerInterface::ConnectionConnected, true},
      {"still connecting", true, RtcPeerInterface::ConnectionConnecting, false},
      // Relay subscribers alone cannot deliver it: the signalling service carries it.
      {"relay only", false, RtcPeerInterface::ConnectionConnected, false},
  };
  // Connected for all cases, so that "relay only" really has a subscriber while the filter is not
  // the output.
  auto relay = hub_->OnControlPeerAndEvent.connect([](const auto&) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_->SetOutput(c.stream ? &session_->GetFilter() : nullptr);
    peer_->state = c.state;
    channel_.writes.clear();
    bool handled = false;
    // handled is an out parameter: true means the session took the signal, and each case checks
    // that this agrees with what was written to the channel.
    peer_->messageIntercept("offer-text", handled);
    EXPECT_EQ(handled, c.handled);
    const auto sent = HostSent();
    EXPECT_EQ(!sent.empty() && sent.back().peer_signal().data() == "offer-text", c.handled);
  }
}

TEST_F(RtcSessionTest, ViewerPeerSignalReachesThePeerConnectionOnTheRunner) {
  Start();
  ControlPeer signal;
  signal.mutable_peer_signal()->set_data("answer");
  ASSERT_TRUE(Receive(viewer_.Plain(signal)));
  // The signal is passed on by a task on the runner, not from within Receive, so the peer sees it
  // only after the runner has run.
  EXPECT_TRUE(peer_->received.empty());
  runner_.RunUntilIdle();
  ASSERT_EQ(peer_->received.size(), 1u);
  EXPECT_EQ(peer_->received[0].first, "viewer-1");
  EXPECT_EQ(peer_->received[0].second, "answer");
}

TEST_F(RtcSessionTest, ClosingPeerConnectionStopsPingsAndStatistics) {
  Start();
  int requests = 0;
  auto counting = hub_->OnRequestStats.connect([&] { ++requests; });
  int closings = 0;
  auto closing = hub_->OnSessionClosing.connect([&] { ++closings; });
  runner_.Advance(TimeVal(2, 0));
  // Two seconds give two requests, one per second.
  EXPECT_EQ(requests, 2);
  peer_->Close(RtcPeerInterface::CloseReason());
  EXPECT_EQ(closings, 1);
  // Counted after the close, so anything written while closing is included and only later writes
  // would make a difference.
  const size_t written = channel_.writes.size();
  // Long enough for four pings and 120 statistics requests if the timers were still running.
  runner_.Advance(TimeVal(120, 0));
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(channel_.writes.size(), written);
  // A closing peer connection is reported through OnSessionClosing alone and is not counted as a
  // forced disconnect.
  EXPECT_TRUE(disconnects_.empty());
}

TEST_F(RtcSessionTest, TimeoutsAreCreatedOnFirstUseAndEndTheSession) {
  session_ = std::make_unique<RtcSession>(log_, &runner_);
  session_->SetIdleTimeout(TimeVal(60, 0));
  session_->SetMaxSessionTimeout(TimeVal(30, 0));
  // In a test body, this has the type of the generated subclass, while the method belongs to the
  // fixture. Both arguments must name the same class for connect to deduce it.
  RtcSessionTest* fixture = this;
  session_->GetControl()->SignalForceDisconnect.connect(fixture, &RtcSessionTest::OnDisconnect);
  ASSERT_TRUE(session_->Init(peer_));
  // Passes both limits in one go: the 30 s session limit fires first, then the 60 s idle limit.
  // The first does not cancel the second.
  runner_.Advance(TimeVal(66, 0));
  EXPECT_THAT(disconnects_, ElementsAre(rtcproto::ErrorMesg::MaxSessionTimeout,
                                        rtcproto::ErrorMesg::IdleTimeout));
}

// ---- A real connection ----

// A manual runner that tells the test thread when another thread posted to it.
class WakingRunner : public test::ManualRunner {
 public:
  using ManualRunner::ManualRunner;
  using ThreadRunner::RunAsync;
  // The task is queued before the event is set, so a test thread woken by the event finds it.
  void RunAsync(Task task, const TimeVal& delay) override {
    ManualRunner::RunAsync(std::move(task), delay);
    posted.Set();
  }
  // Runs what falls due until `done` holds; false when nothing arrives for 10 s.
  template <typename Done>
  bool RunUntil(Done done) {
    // The clock is not moved here, so only tasks already due are run. The 10 s start anew with
    // each wait, so the whole call can take longer while tasks keep arriving.
    for (;;) {
      RunUntilIdle();
      if (done()) return true;
      if (!posted.Wait(TimeVal::FromSeconds(10), true)) return false;
    }
  }
  Event posted;
};

// The viewer's side of the channel: everything received, plain up to the host's
// CompressionStart and decompressed after it.
std::vector<ControlPeer> DecodeViewerSide(const std::string& received,
                                          const std::shared_ptr<Logger::LogComponent>& log) {
  std::vector<ControlPeer> messages;
  StaticMemoryStream in(static_cast<const void*>(received.data()), received.size());
  ControlPeer message;
  // Reading stops right behind the CompressionStart, which leaves the stream at the first
  // compressed byte.
  while (ReadDelimitedMessage(*log, in, message)) {
    messages.push_back(message);
    if (message.has_compression_start()) break;
  }
  if (in.Available() == 0) return messages;
  // The channel's message boundaries are gone once the bytes are joined in received, so the rest
  // is decompressed in a single call instead of write by write as in ViewerEnd::Decode.
  DecompressZSTD decompressor(log);
  FilterBuffer plain;
  EXPECT_TRUE(decompressor.Process(in, plain));
  for (const ControlPeer& m : test::ParseFrames(Bytes(plain))) messages.push_back(m);
  return messages;
}

TEST(RtcSessionLiveTest, ViewerOverARealChannelNegotiatesCompressionAndStaysAlive) {
  using Bridge = rtc::RefCountedObject<Bridge_ZRTCDataChannelToStream>;
  test::ScopedLogCapture capture;
  test::ManualClock clock(TimeVal(1020, 0));
  WakingRunner runner(clock);
  auto log = Logger::Instance()->CreateComponent("test", {});
  // Declared outside the block because the data channel callback and the task it posts assign it
  // by reference.
  rtc::scoped_refptr<Bridge> bridge;
  {
    test::TestPeer host;
    host.pc.OnDataChannel([&](ZRTC_DataChannelOpaque* raw) {
      auto channel = std::make_shared<zrtc::DataChannel>(raw, true);
      // The bridge is created on the runner, not in the callback. Capturing channel by value keeps
      // it alive until that task has run.
      runner.RunAsync([&, channel] { bridge = new Bridge(log, &runner, *channel); });
    });
    zrtc::sim::Viewer viewer({.channels = "rtc"});
    ASSERT_TRUE(host.Connect(viewer));
    // The bridge is null until the posted task has run, so it is tested before its state is read.
    ASSERT_TRUE(runner.RunUntil([&] { return bridge && bridge->GetState() == rtc::SS_OPEN; }));

    auto peer = std::make_shared<test::FakeRtcPeer>(&runner);
    auto session = std::make_unique<RtcSession>(log, &runner);
    ASSERT_TRUE(session->Init(peer));
    std::vector<int> disconnects;
    int viewerPings = 0;
    auto pings = session->GetControl()->OnPing.connect([&](const auto&) { ++viewerPings; });
    // A closing session is recorded as -1 in the same list as the error codes, so one check for an
    // empty list covers both ways of ending.
    auto ended =
        session->GetControl()->OnSessionClosing.connect([&] { disconnects.push_back(-1); });
    struct Receiver : sigslot::has_slots<> {
      std::vector<int>* codes;
      void On(RtcControl*, const rtcproto::ErrorMesg& e) { codes->push_back(e.code()); }
    } receiver;
    receiver.codes = &disconnects;
    session->GetControl()->SignalForceDisconnect.connect(&receiver, &Receiver::On);
    // The owner's wiring of the "rtc" channel.
    RtcStreamToByteStreamIO& adapter = session->GetStreamAdapter();
    adapter.SetStream(bridge.get());
    adapter.SetConsumer(&session->GetFilter());
    bridge->SignalEvent.connect(&adapter, &RtcStreamToByteStreamIO::OnStreamEvent);
    // Comes last: the PeerInfo is written as soon as there is an output, and by then the adapter
    // must have its stream.
    session->GetFilter().SetOutput(&adapter);

    std::string received;
    auto receiveUntil = [&](auto done) {
      for (;;) {
        // Everything received so far is decoded from the beginning on each round, so no decoder
        // state has to be kept between messages.
        if (done(DecodeViewerSide(received, log))) return true;
        std::string message;
        if (!viewer.WaitMessage("rtc", &message, 10000)) return false;
        received += message;
      }
    };
    ASSERT_TRUE(receiveUntil([](const auto& messages) { return !messages.empty(); }));
    const rtcproto::PeerInfoMesg info = DecodeViewerSide(received, log)[0].peer_info();
    EXPECT_THAT(info.compression_types(), ElementsAre(rtcproto::CompressionStart::ZSTD));
    EXPECT_TRUE(info.peer_connection2());

    // The viewer asks for compression both ways, then pings compressed.
    ViewerEnd viewerEnd(log);
    ASSERT_TRUE(viewer.Send("rtc", viewerEnd.Plain(ViewerPeerInfo({1}))));
    ASSERT_TRUE(
        viewer.Send("rtc", viewerEnd.Plain(CompressionStart(1)) + viewerEnd.Compressed(Ping())));
    ASSERT_TRUE(runner.RunUntil([&] { return viewerPings == 1; }));
    EXPECT_TRUE(session->GetFilter().HasCompressor());
    EXPECT_TRUE(session->GetFilter().HasDecompressor());

    // Two minutes on the clock: the host pings at every 30-s point, the viewer answers.
    for (int step = 1; step <= 8; ++step) {
      // Eight steps of 15 s make 120 s, and the viewer answers on the even ones, at 30, 60, 90 and
      // 120 s.
      runner.Advance(TimeVal(15, 0));
      if (step % 2 == 0) {
        ASSERT_TRUE(viewer.Send("rtc", viewerEnd.Compressed(Ping())));
        // One ping came before the loop and one comes with each even step: step 2 waits for 2,
        // step 8 for 5.
        ASSERT_TRUE(runner.RunUntil([&] { return viewerPings == 1 + step / 2; }));
      }
    }
    EXPECT_TRUE(disconnects.empty());
    ASSERT_TRUE(receiveUntil([](const auto& messages) {
      size_t hostPings = 0;
      for (const auto& m : messages) hostPings += m.has_ping() ? 1 : 0;
      // One host ping for each 30-second point in the 120 s.
      return hostPings == 4;
    }));
    const auto messages = DecodeViewerSide(received, log);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(messages[1].has_compression_start());

    // The session owns the adapter, which was given a bare pointer to the bridge, so it goes
    // before the bridge. Tasks posted by either are then run, and the callback is cleared because
    // it refers to locals of this test.
    session.reset();
    bridge = nullptr;
    runner.RunUntilIdle();
    host.pc.OnDataChannel(nullptr);
  }
  runner.RunUntilIdle();
  // Checked after the block, when the viewer and the host peer are gone too. It waits for the
  // count to reach zero, and the list of live objects is printed if it does not.
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0)) << zrtc::sim::LiveObjects();
}

// ---- Video diagnostics ----

std::string ReadWhole(const std::string& path) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string,
  // so the comparison in the test fails instead of throwing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RtcSessionTest, AllowedDiagnosticsStoreTheViewersAndTheHostsFrames) {
  test::ScopedTempDir temp;
  // Redirected before Start, so that the output directory is created inside the test's own folder.
  win32::sim::SetTempPath(temp.path());
  diagnostics_ = true;
  Start();
  ASSERT_NE(session_->GetBulkTransferService(), nullptr);
  ASSERT_NE(session_->GetVideoDiagnostics(), nullptr);

  ControlPeer publish;
  *publish.mutable_bulk_transfer() = test::BulkPublish({{"r1", 4}});
  auto* frame = publish.mutable_bulk_transfer()
                    ->mutable_publisher()
                    ->mutable_publish()
                    ->mutable_diagnostic_frames()
                    ->mutable_frames(0);
  // These fields make up the file name expected below: order 30, stage "decode", format 11 shown
  // as bgra, size 1x1. One BGRA pixel takes 4 bytes, which matches the resource size of 4 and the
  // data "wxyz".
  frame->set_stage("decode");
  frame->set_pipeline_order(30);
  frame->set_pixel_format(11);
  frame->set_width(1);
  frame->set_height(1);
  ASSERT_TRUE(Receive(viewer_.Plain(publish)));
  // The host picks the request id, so it is taken from its chunk request and returned in the
  // response.
  std::optional<uint64_t> requestId;
  for (const ControlPeer& m : HostSent()) {
    if (m.bulk_transfer().consumer().has_chunk_request()) {
      requestId = m.bulk_transfer().consumer().chunk_request().request_id();
    }
  }
  ASSERT_TRUE(requestId);
  ControlPeer chunk;
  auto* response = chunk.mutable_bulk_transfer()->mutable_publisher()->mutable_chunk_response();
  response->set_resource_id("r1");
  response->set_request_id(*requestId);
  response->set_data("wxyz");
  ASSERT_TRUE(Receive(viewer_.Plain(chunk)));
  // An empty task run synchronously returns only after the file work queued before it. The
  // session's runner follows, for whatever that work posted back.
  BulkTransferFileDataWriter::IoRunner().RunSync([] {});
  runner_.RunUntilIdle();
  const std::string dir = session_->GetVideoDiagnostics()->OutputDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(ReadWhole(dir + "/30_decode-bgra_1x1.raw"), "wxyz");
  EXPECT_NE(ReadWhole(dir + "/manifest_host.txt").find("file: 30_decode-bgra_1x1.raw\n"),
            std::string::npos);

  // The viewer asks for the host's own frames: the compositor's screens are traced.
  ControlPeer tracing;
  tracing.mutable_diagnostics()->mutable_frame_tracing()->set_text("trace-1");
  ASSERT_TRUE(Receive(viewer_.Plain(tracing)));
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::BGRA, {4, 2}, {16, 0});
  const ARGB8Access& pixels = *storage->GetARGB8Access();
  // Each byte holds its own position: row 1 starts at 16 and the last byte is 31. A wrong stride
  // or a swapped row would therefore show in the stored file.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x)
      pixels.data[y * pixels.stride + x] = static_cast<uint8_t>(y * 16 + x);
  CaptureCompositor compositor(log_);
  compositor.Ingest(std::make_shared<test::TestScreenBuffer>("0", Size{4, 2}, std::vector<Rect>{},
                                                             BitmapBuffer(storage)));
  // Added after the consumer's sink: once it has a frame, the consumer's sink has it too.
  struct Barrier : FrameTraceSink {
    void OnFrame(const FrameTraceEntry&) override { arrived.Set(); }
    Event arrived;
  };
  auto barrier = std::make_shared<Barrier>();
  FrameTracer::Instance().AddSink(barrier);
  FrameTracer::Instance().Trace(FrameTraceStage::Capture, compositor.MakeComposedFrame().frame, {});
  ASSERT_TRUE(barrier->arrived.Wait(TimeVal::FromSeconds(10), false));
  // Removed before the last check, so that HasSinks speaks only for the sink the session added.
  FrameTracer::Instance().RemoveSink(barrier);
  runner_.AdvanceMs(2000);

  std::string planes;
  for (int i = 0; i < 32; ++i) planes += static_cast<char>(i);
  // Four pixels of 4 bytes in two rows are 32 bytes, numbered 0 to 31.
  EXPECT_EQ(ReadWhole(dir + "/00_client_capture-0-bgra_4x2.raw"), planes);
  EXPECT_NE(ReadWhole(dir + "/manifest_local.txt").find("  stage: client_capture-0\n"),
            std::string::npos);
  // Two seconds on, tracing has ended by itself, while the session still exists.
  EXPECT_FALSE(FrameTracer::HasSinks());
  // The session is ended here and not left to the fixture's destructor, because temp, a local, is
  // removed before that runs.
  session_.reset();
  win32::sim::SetTempPath("");
}

TEST_F(RtcSessionTest, WithoutTheSwitchNoDiagnosticsAreFetched) {
  Start();
  EXPECT_EQ(session_->GetBulkTransferService(), nullptr);
  EXPECT_EQ(session_->GetVideoDiagnostics(), nullptr);
  ControlPeer publish;
  *publish.mutable_bulk_transfer() = test::BulkPublish({{"r1", 4}});
  // The publish is accepted without an error; it only stays unanswered, as the loop below checks.
  ASSERT_TRUE(Receive(viewer_.Plain(publish)));
  for (const ControlPeer& m : HostSent()) EXPECT_FALSE(m.has_bulk_transfer());
}

}  // namespace
}  // namespace zarn
