#include "zarn/protocol/rtc/peer/PeerConnection2.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>

#include "VpxTestEncoder.h"
#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/net/HostEndpoint.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/net/core/testing/AddrInfoList.h"
#include "zarn/protocol/rtc/peer/PeerConnection2Logger.h"
#include "zarn/protocol/rtc/peer/testing/AiortcOfferSdp.h"
#include "zarn/protocol/rtc/peer/testing/PumpRunner.h"
#include "zarn/protocol/rtc/peer/testing/TestAudioTrack.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

using Reason = connect::PeerConnectionCloseMesg;

using test::PumpRunner;

struct Identity {
  std::string certificate;
  std::string key;
};

const Identity& HostIdentity() {
  static const Identity identity = [] {
    Identity i;
    auto log = Logger::Instance()->CreateComponent("identity", {});
    EXPECT_TRUE(GenerateHostIdentity(*log, i.certificate, i.key));
    return i;
  }();
  return identity;
}

rtc::CryptString Secret(const std::string& text) {
  rtc::InsecureCryptStringImpl impl;
  impl.password() = text;
  return rtc::CryptString(impl);
}

template <typename T>
T At(const std::string& record, size_t offset) {
  T value{};
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

std::string TextAt(const std::string& record, size_t offset) {
  const char* text = At<const char*>(record, offset);
  return text == nullptr ? std::string() : std::string(text);
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The resolver of the tests: one TURN name, nothing else.
int ScriptedGetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** result) {
  if (node == nullptr || std::string(node) != "stun.relay.test") return EAI_NONAME;
  *result = test::MakeAddrInfoList({"127.0.0.9"});
  return 0;
}

// An ARGB picture of a fixed size.
class Storage : public BitmapStorageInterface {
 public:
  Size GetSize() const override { return {320, 240}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::ARGB; }
};

// Raises frames when told; the video bridge owns it.
class ScriptedCapturer : public RtcDesktopVideoCapturer {
 public:
  cricket::CaptureState Start(const cricket::VideoFormat&) override {
    running_ = true;
    ++starts;
    return cricket::CS_RUNNING;
  }
  void Stop() override {
    running_ = false;
    ++stops;
  }
  bool IsRunning() override { return running_; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }

  void Capture(const BitmapBuffer& bitmap) {
    const Size size = bitmap.GetSize();
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
        new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(const_cast<BitmapBuffer*>(&bitmap),
                                                              size.width, size.height));
    const cricket::VideoFrame frame(buffer, 0, 0);
    frameCaptured(&frame, ZRTC_Clock_GetCurrentNtpTimeMS());
  }

  int starts = 0;
  int stops = 0;

 private:
  bool running_ = false;
};

// The desktop audio track of the older stack, delivering nothing by itself.
using SilentTrack = test::TestAudioTrack;

// An encoder factory over the test VP8/VP9 encoders, which read the host's bitmaps as a test
// picture of their size.
std::unique_ptr<zrtc::ZarnVideoEncoderFactory> WrapFactory(zrtctest::VpxEncoderFactory& vpx) {
  auto factory = std::make_unique<zrtc::ZarnVideoEncoderFactory>();
  ZRTC_Object_AddRef(vpx.handle());
  factory->Reset(vpx.handle());
  return factory;
}

std::shared_ptr<const zrtctest::I420Frame> ReadBitmap(ZRTC_NativeVideoFrameBufferOpaque* native) {
  ZRTC_Object_AddRef(native);
  auto bitmap =
      zrtc::BitmapVideoFrameBuffer::FrameOf(reinterpret_cast<ZRTC_VideoFrameBufferOpaque*>(native));
  ZRTC_Object_Release(native);
  if (!bitmap) return nullptr;
  static std::atomic<int> index{0};
  const Size size = bitmap->GetSize();
  return zrtctest::MakeTestFrame(size.width, size.height, index++);
}

struct Options {
  std::vector<RtcIceServer> servers;
  rtc::ProxyInfo proxy;
  std::string certificate = HostIdentity().certificate;
  std::unique_ptr<zrtc::ZarnVideoEncoderFactory> encoders;
  std::string eventLogDirectory;
  webrtc::PeerConnectionInterface::IceTransportsType transports =
      webrtc::PeerConnectionInterface::kAll;
};

// The library objects that live as long as the process once a connection was made: the log
// bridge and its registration.
int64_t ProcessObjects() {
  static const int64_t count = [] {
    PeerConnection2Logger::StartOnce();
    zrtc::sim::WaitIdle();
    return zrtc::sim::LiveObjects();
  }();
  return count;
}

class PeerConnection2Test : public ::testing::Test {
 protected:
  PeerConnection2Test() {
    ProcessObjects();
    Logger::Instance()->ApplyRegexRules({{std::regex("pc2.*"), Logger::Debug}});
  }
  ~PeerConnection2Test() override { Logger::Instance()->ApplyRegexRules({}); }

  void TearDown() override {
    links_.clear();
    if (pc_) {
      // The test's own receivers are gone with its body.
      pc_->closed.disconnect_all();
      pc_->newStream.disconnect_all();
      pc_->Close(Reason::NoError);
      runner_.RunUntilIdle();
      pc_.reset();
    }
    // Library callbacks posted before the close run now and find nothing to do.
    runner_.RunUntilIdle();
    viewer_.reset();
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, ProcessObjects(), 10000))
        << zrtc::sim::LiveKinds();
  }

  PeerConnection2& Make() { return Make(Options()); }
  PeerConnection2& Make(Options options) {
    pc_ = std::make_shared<PeerConnection2>(log_);
    pc_->Init(&runner_, options.certificate, HostIdentity().key, options.servers, nullptr, "conn-1",
              "", options.transports, 0, 0, options.proxy, std::move(options.encoders), nullptr,
              zrtc::ZarnAudioDecoderFactory::Create(), options.eventLogDirectory);
    EXPECT_TRUE(runner_.RunUntil([&] { return !pc_->TurnDiscoveryRunning(); }));
    return *pc_;
  }

  zrtc::sim::Viewer& MakeViewer(zrtc::sim::ViewerOptions options = {}) {
    viewer_ = std::make_unique<zrtc::sim::Viewer>(options);
    viewerEnd_ = std::make_unique<test::InProcessViewerEnd>(*viewer_);
    links_.push_back(std::make_unique<test::ViewerLink>(*pc_, *viewerEnd_));
    return *viewer_;
  }
  test::ViewerLink& link() { return *links_.back(); }

  // The viewer offers and the connection answers; true once both are connected.
  bool Connect() {
    link().Offer(viewer_->CreateOffer());
    return runner_.RunUntil([&] { return pc_->GetConnectionState() == 2; }) &&
           viewer_->WaitState(true, 20000);
  }

  bool Logged(const std::string& text) { return capture_->Contains(text); }

  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  PumpRunner runner_{clock_};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("peer", {});
  std::shared_ptr<PeerConnection2> pc_;
  std::unique_ptr<zrtc::sim::Viewer> viewer_;
  std::unique_ptr<test::InProcessViewerEnd> viewerEnd_;
  std::vector<std::unique_ptr<test::ViewerLink>> links_;
};

// ---- Set-up and configuration ----

TEST_F(PeerConnection2Test, FieldTrialsAreSetOnceInByteOrder) {
  Make();
  const std::string trials = zrtc::sim::FieldTrials();
  EXPECT_EQ(trials, PeerConnection2::FieldTrialsText());
  EXPECT_EQ(
      trials.rfind("WebRTC-Bwe-InitialProbing/Enabled/WebRTC-Bwe-ProbingBehavior/Enabled/", 0), 0u);
  EXPECT_LT(trials.find("WebRTC-Pacer-DrainQueue/"), trials.find("WebRTC-PacketBufferMaxSize/"));
  const std::string last = "WebRTC-ZeroPlayoutDelay/max_decode_queue_size:0/";
  EXPECT_EQ(trials.substr(trials.size() - last.size()), last);
  EXPECT_EQ(CountOf(trials, "/"), 32u);
  // A second connection leaves them as they are.
  auto second = std::make_shared<PeerConnection2>(log_);
  second->Init(&runner_, HostIdentity().certificate, HostIdentity().key, {}, nullptr, "conn-2", "",
               webrtc::PeerConnectionInterface::kAll, 0, 0, {}, nullptr, nullptr,
               zrtc::ZarnAudioDecoderFactory::Create(), "");
  EXPECT_EQ(zrtc::sim::FieldTrials(), trials);
  EXPECT_TRUE(runner_.RunUntil([&] { return !second->TurnDiscoveryRunning(); }));
  second.reset();
}

TEST_F(PeerConnection2Test, ConfigurationRecordCarriesServersIdentityPolicyAndProxy) {
  Options options;
  options.servers.push_back({"stun:127.0.0.1:3478?transport=udp", "", "", ""});
  // A TURN name with "stun" in it; discovery puts its scripted address in.
  options.servers.push_back({"turn:stun.relay.test:3478?transport=udp", "u", "p", ""});
  options.servers.push_back({"turn:127.0.0.3:3478?transport=udp", "u", "p", "relay.test"});
  for (int i = 3; i < 65; ++i) {
    options.servers.push_back({"turn:127.0.1." + std::to_string(i) + ":3478", "u", "p", ""});
  }
  options.proxy.type = rtc::PROXY_HTTPS;
  options.proxy.address = rtc::SocketAddress("127.0.0.1", 8080);
  options.proxy.username = "proxyuser";
  options.proxy.password = Secret(std::string(64, 'x'));
  options.transports = webrtc::PeerConnectionInterface::kAll;
  SetAddressResolverForTesting(&ScriptedGetAddrInfo, &test::FreeAddrInfoList);
  Make(std::move(options));
  SetAddressResolverForTesting(nullptr, nullptr);

  const std::string record =
      zrtc::sim::LastRecord("ZRTC_PeerConnectionFactory_CreatePeerConnection");
  ASSERT_EQ(record.size(), 2600u);
  EXPECT_NE(zrtc::sim::Journal().find("servers=stun:127.0.0.1:3478||,turn:stun.relay.test:3478|u|"),
            std::string::npos);
  // The servers as they stand after TURN discovery (the texts of creation are gone by now).
  const std::string servers = zrtc::sim::LastRecord("ZRTC_PeerConnection_SetConfiguration");
  EXPECT_TRUE(Logged("Updating turn config: 65 servers"));
  ASSERT_EQ(servers.size(), 2600u);
  EXPECT_EQ(TextAt(servers, 12), "stun:127.0.0.1:3478");
  EXPECT_EQ(TextAt(servers, 12 + 32), "turn:127.0.0.9:3478?transport=udp");
  EXPECT_EQ(TextAt(servers, 12 + 32 + 24), "stun.relay.test");
  EXPECT_EQ(TextAt(servers, 12 + 64), "turn:127.0.0.3:3478?transport=udp");
  EXPECT_EQ(TextAt(servers, 12 + 64 + 8), "u");
  EXPECT_EQ(TextAt(servers, 12 + 64 + 24), "relay.test");
  EXPECT_EQ(TextAt(servers, 12 + 63 * 32), "turn:127.0.1.63:3478");  // the 65th is left out
  for (int i = 0; i < 64; ++i) EXPECT_NE(At<const char*>(record, 12 + 32 * i), nullptr) << i;
  EXPECT_EQ(TextAt(record, 2060).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(TextAt(record, 2068).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(At<const char*>(record, 2076), nullptr);
  EXPECT_EQ(At<int32_t>(record, 2124), 4);
  EXPECT_EQ(At<int32_t>(record, 2128), 1);
  EXPECT_EQ(std::string(record.data() + 2132), "127.0.0.1");
  EXPECT_EQ(At<int32_t>(record, 2128 + 260), 8080);
  EXPECT_EQ(std::string(record.data() + 2128 + 264), "proxyuser");
  EXPECT_EQ(std::string(record.data() + 2128 + 328), "");
  EXPECT_TRUE(Logged("Proxy pass is too long!"));
  EXPECT_EQ(std::string(record.data() + 2520), "zarn");
  EXPECT_EQ(record.substr(2584, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(At<uint8_t>(record, 2588), 0);
  EXPECT_EQ(At<int32_t>(record, 2589), 0);
  EXPECT_EQ(At<int32_t>(record, 2594), 2);
}

TEST_F(PeerConnection2Test, ProxyPasswordOf63CharactersIsKept) {
  Options options;
  options.proxy.type = rtc::PROXY_SOCKS5;
  options.proxy.address = rtc::SocketAddress("127.0.0.1", 1080);
  options.proxy.password = Secret(std::string(63, 'y'));
  Make(std::move(options));
  const std::string record =
      zrtc::sim::LastRecord("ZRTC_PeerConnectionFactory_CreatePeerConnection");
  EXPECT_EQ(std::string(record.data() + 2128 + 328), std::string(63, 'y'));
  EXPECT_FALSE(Logged("Proxy pass is too long!"));
}

TEST(PeerConnection2Static, TransportPolicyAndTexts) {
  const std::pair<int32_t, int32_t> policies[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 3}, {9, 0}};
  for (const auto& [type, policy] : policies) {
    EXPECT_EQ(PeerConnection2::TransportPolicyFor(type), policy) << type;
  }
  EXPECT_EQ(PeerConnection2::EventLogPath("/var/log/zarn", "abc"),
            "/var/log/zarn/abc_rtcevents.log");
  EXPECT_EQ(PeerConnection2::AddStereo("a=fmtp:111 minptime=10;useinbandfec=1\r\n"
                                       "a=fmtp:112 MINPTIME=10;useinbandfec=1\r\n"),
            "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n"
            "a=fmtp:112 MINPTIME=10;useinbandfec=1\r\n");
  IPAddress first;
  ASSERT_TRUE(first.Parse("127.0.0.1", 50000));
  EXPECT_EQ(PeerConnection2::GatewayCandidateLine(0, first),
            "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host generation 0");
  IPAddress second;
  ASSERT_TRUE(second.Parse("::1", 7));
  EXPECT_EQ(PeerConnection2::GatewayCandidateLine(1, second),
            "candidate:2 1 udp 2130706175 ::1 7 typ host generation 0");
  EXPECT_EQ(PeerConnection2::GatewayCandidateLine(70000, first),
            "candidate:70001 1 udp 2113929471 127.0.0.1 50000 typ host generation 0");
}

TEST_F(PeerConnection2Test, WithoutIdentityOrLibraryConnectionItAnswersWithoutOne) {
  for (const bool failCreation : {false, true}) {
    SCOPED_TRACE(failCreation);
    capture_->Clear();
    Options options;
    if (failCreation) {
      zrtc::sim::FailNext("ZRTC_PeerConnectionFactory_CreatePeerConnection");
    } else {
      options.certificate = "not a certificate";
    }
    zrtc::sim::ClearJournal();
    Make(std::move(options));
    EXPECT_EQ(pc_->connectionHandle(), nullptr);
    EXPECT_TRUE(Logged(failCreation ? "Could not create pc" : "Could not add identity"));
    int closes = 0;
    pc_->closed.connect([&](auto) { ++closes; });
    pc_->OnReceivedSignalFromPeer("viewer", test::ViewerLink::Description("offer", "v=0\r\n"));
    pc_->OnReceivedSignalFromPeer(
        "viewer", test::ViewerLink::Candidate("0", 0, "candidate:1 1 udp 1 127.0.0.1 9 typ host"));
    pc_->ConnectToPeer("viewer");
    pc_->SetBitrates(1, 2, 3);
    EXPECT_EQ(pc_->CreateDataChannel("rtc"), nullptr);
    runner_.AdvanceMs(30000);
    EXPECT_TRUE(Logged("Closing. Reason:2"));
    EXPECT_EQ(closes, 0);
    const std::string journal = zrtc::sim::Journal();
    EXPECT_EQ(journal.find("ZRTC_PeerConnection_SetBitrate"), std::string::npos) << journal;
    pc_.reset();
  }
}

TEST_F(PeerConnection2Test, EventLogIsWrittenOnlyWithADirectoryAndDebugLevel) {
  test::ScopedTempDir dir;
  Options options;
  options.eventLogDirectory = dir.path();
  Make(std::move(options));
  const std::string path = dir.Join("conn-1_rtcevents.log");
  EXPECT_TRUE(Logged("Saving rtc event log: " + path));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(Logged("Could not start event log"));
  pc_.reset();
  runner_.RunUntilIdle();

  // Above DEBUG, or without a directory, there is none.
  capture_->Clear();
  Logger::Instance()->ApplyRegexRules({{std::regex("pc2_eventlog"), Logger::Info}});
  test::ScopedTempDir other;
  Options quiet;
  quiet.eventLogDirectory = other.path();
  Make(std::move(quiet));
  Make();
  EXPECT_FALSE(Logged("Saving rtc event log"));
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

// ---- Signalling ----

TEST_F(PeerConnection2Test, OfferIsAnsweredWithStereoAndQueuedCandidatesFollow) {
  Make();
  zrtc::sim::ViewerOptions options;
  options.receiveAudio = true;
  options.channels = "rtc";
  MakeViewer(options);
  std::vector<std::string> streams;
  pc_->newStream.connect([&](rtc::scoped_refptr<ConnectStreamInterface>, const std::string& label) {
    streams.push_back(label);
  });
  link().Offer(viewer_->CreateOffer());
  // A candidate before the answer waits for it.
  link().Deliver(test::ViewerLink::Candidate(
      "0", 0, "candidate:9 1 udp 2122260223 127.0.0.1 9 typ host generation 0"));
  ASSERT_TRUE(
      runner_.RunUntil([&] { return link().Count(RtcPeerInterface::PeerSignalDescription) == 1; }));
  const auto& answer = link().sent().front();
  EXPECT_EQ(answer.type, RtcPeerInterface::PeerSignalDescription);
  EXPECT_EQ(answer.peerId, "viewer");
  ASSERT_TRUE(answer.message.has_sdp());
  EXPECT_EQ(answer.message.sdp().type(), "answer");
  EXPECT_TRUE(answer.message.sdp().rtcv2());
  const std::string& sdp = answer.message.sdp().sdp();
  EXPECT_EQ(CountOf(sdp, "minptime=10;useinbandfec=1"),
            CountOf(sdp, "minptime=10;useinbandfec=1;stereo=1"));
  EXPECT_TRUE(Logged(
      "Got candidate: candidate:9 1 udp 2122260223 127.0.0.1 9 typ host generation 0 (queued)"));
  ASSERT_TRUE(runner_.RunUntil([&] { return pc_->GetConnectionState() == 2; }));
  ASSERT_TRUE(runner_.RunUntil([&] { return !streams.empty(); }));
  EXPECT_EQ(streams, std::vector<std::string>{"rtc"});
  EXPECT_TRUE(link().ok());
}

TEST_F(PeerConnection2Test, GlareRule) {
  struct Case {
    const char* name;
    bool initiator;
    bool failOffer;  // the own offer fails: making offer stays set
    bool accepted;
  };
  const Case cases[] = {
      {"stable", false, false, true},
      {"have-local-offer", false, false, false},
      {"making offer", false, true, false},
      {"initiator in have-local-offer", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    Make();
    MakeViewer({.channels = "rtc"});
    link().SetForwarding(false);
    if (std::string(c.name) != "stable") {
      if (c.initiator) {
        pc_->ConnectToPeer("viewer");
      } else {
        // A first negotiation gives the peer id; the own offer then stays unanswered.
        link().SetForwarding(true);
        ASSERT_TRUE(Connect());
        link().SetForwarding(false);
      }
      if (c.failOffer) zrtc::sim::FailNext("ZRTC_PeerConnection_CreateOffer");
      ScriptedCapturer* capturer = new ScriptedCapturer;
      ASSERT_TRUE(pc_->AddStreams("s", "video", capturer, "", nullptr, false));
      ASSERT_TRUE(runner_.RunUntil([&] {
        return c.failOffer ? Logged("CreateOffer failed")
                           : link().Count(RtcPeerInterface::PeerSignalOffer) > 0;
      }));
    }
    zrtc::sim::Viewer other({.channels = "rtc"});
    const std::string offer = other.CreateOffer();
    const size_t before = link().sent().size();
    link().Deliver(test::ViewerLink::Description("offer", offer));
    EXPECT_EQ(Logged("Glare, ignoring offer"), !c.accepted);
    if (c.accepted) {
      // Applied: answered, or refused by the library in its state.
      EXPECT_TRUE(runner_.RunUntil([&] {
        return link().sent().size() > before || Logged("Could not set remote description");
      }));
    }
    links_.clear();
    pc_->Close(Reason::NoError);
    runner_.RunUntilIdle();
    pc_.reset();
    viewer_.reset();
  }
}

TEST_F(PeerConnection2Test, UnreadableMessagesAndForeignPeersAreRefused) {
  Make();
  MakeViewer({.channels = "rtc"});
  std::vector<int> closes;
  pc_->closed.connect([&](RtcPeerInterface::CloseReason r) { closes.push_back(r); });
  link().Offer(viewer_->CreateOffer());
  // A description from another peer is dropped.
  pc_->OnReceivedSignalFromPeer("intruder", test::ViewerLink::Description("offer", "v=0\r\n"));
  EXPECT_TRUE(Logged("Peer id changed mid-connection"));
  EXPECT_TRUE(closes.empty());
  // A length prefix that promises more than comes.
  pc_->OnReceivedSignalFromPeer("viewer", std::string("\x05"
                                                      "ab",
                                                      3));
  EXPECT_TRUE(Logged("Could not parse remote peer message"));
  EXPECT_EQ(closes, std::vector<int>{Reason::CouldNotParseMessage});
  // Once closed, a close message from the peer changes nothing.
  pc_->OnReceivedSignalFromPeer("viewer", test::ViewerLink::CloseMessage(Reason::PeerForcedClosed));
  EXPECT_EQ(closes.size(), 1u);
}

// The engine keeps one header extension map per bundle: an offer that gives one id two meanings
// in its bundle is refused before the engine takes it, since the renegotiation that adds the
// desktop's track would fail and leave the viewer without video. Numbered once across the bundle,
// the same offer is served and the renegotiation goes through.
TEST_F(PeerConnection2Test, AnOfferGivingOneExtensionIdTwoMeaningsInItsBundleIsRefusedAtOnce) {
  for (const test::AiortcOfferCase& c : test::AiortcOfferCases()) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    Make();
    MakeViewer();
    link().SetForwarding(false);
    std::vector<int> closes;
    pc_->closed.connect([&](RtcPeerInterface::CloseReason r) { closes.push_back(r); });
    link().Offer(c.offer);
    if (c.refused) {
      ASSERT_EQ(link().Count(RtcPeerInterface::PeerSignalClose), 1u);
      EXPECT_EQ(link().sent().back().message.close().reason(), Reason::CouldNotParseMessage);
      EXPECT_EQ(closes, std::vector<int>{Reason::CouldNotParseMessage});
      EXPECT_EQ(link().Count(RtcPeerInterface::PeerSignalDescription), 0u);
      EXPECT_TRUE(Logged(test::kAiortcOfferRefusedLine));
    } else {
      ASSERT_TRUE(runner_.RunUntil(
          [&] { return link().Count(RtcPeerInterface::PeerSignalDescription) == 1; }));
      ASSERT_TRUE(pc_->AddStreams("stream", "video0", new ScriptedCapturer, "", nullptr, false));
      ASSERT_TRUE(
          runner_.RunUntil([&] { return link().Count(RtcPeerInterface::PeerSignalOffer) == 1; }));
      EXPECT_TRUE(closes.empty());
    }
    EXPECT_FALSE(Logged("SetLocalDescription failed"));
    TearDown();
  }
}

TEST_F(PeerConnection2Test, BytesBehindAWholeMessageAreLeftUnread) {
  Make();
  MakeViewer({.channels = "rtc"});
  std::vector<int> closes;
  pc_->closed.connect([&](RtcPeerInterface::CloseReason r) { closes.push_back(r); });
  link().Offer(viewer_->CreateOffer());
  // The legacy connection reads the same bytes alike (its own test).
  pc_->OnReceivedSignalFromPeer("viewer",
                                test::ViewerLink::CloseMessage(Reason::PeerForcedClosed) + "x");
  EXPECT_FALSE(Logged("Could not parse remote peer message"));
  EXPECT_EQ(closes, std::vector<int>{Reason::PeerForcedClosed});
}

TEST_F(PeerConnection2Test, UnansweredConnectClosesAtTheConnectTimeoutWithOneCloseMessage) {
  Make();
  MakeViewer();
  link().SetForwarding(false);
  std::vector<int> closes;
  pc_->closed.connect([&](RtcPeerInterface::CloseReason r) { closes.push_back(r); });
  pc_->ConnectToPeer("viewer");
  ASSERT_NE(pc_->CreateDataChannel("rtc"), nullptr);
  ASSERT_TRUE(
      runner_.RunUntil([&] { return link().Count(RtcPeerInterface::PeerSignalOffer) == 1; }));
  runner_.AdvanceMs(24999);
  EXPECT_TRUE(closes.empty());
  runner_.AdvanceMs(1);
  EXPECT_EQ(closes, std::vector<int>{Reason::PeerUnavailable});
  EXPECT_EQ(link().Count(RtcPeerInterface::PeerSignalClose), 1u);
  // Candidates gathered before the close may still be recorded after it: look the close up.
  for (const auto& s : link().sent()) {
    if (s.type == RtcPeerInterface::PeerSignalClose) {
      EXPECT_EQ(s.message.close().reason(), Reason::PeerUnavailable);
    }
  }
  pc_->Close(Reason::NoError);
  EXPECT_EQ(link().Count(RtcPeerInterface::PeerSignalClose), 1u);
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_EQ(pc_->connectionHandle(), nullptr);
}

TEST_F(PeerConnection2Test, DisconnectedForTheWholeTimeoutClosesWithReason8) {
  Make();
  std::vector<int> closes;
  pc_->closed.connect([&](RtcPeerInterface::CloseReason r) { closes.push_back(r); });
  ZRTC_PeerConnectionOpaque* handle = pc_->connectionHandle();
  ASSERT_TRUE(zrtc::sim::FireConnection(handle, "connection", 3));
  ASSERT_TRUE(runner_.RunUntil([&] { return pc_->GetConnectionState() == 3; }));
  runner_.AdvanceMs(10000);
  // A second report does not postpone the close.
  ASSERT_TRUE(zrtc::sim::FireConnection(handle, "connection", 3));
  ASSERT_TRUE(runner_.RunUntil([&] { return Logged("Connection State: Disconnected"); }));
  runner_.AdvanceMs(19999);
  EXPECT_TRUE(closes.empty());
  runner_.AdvanceMs(1);
  EXPECT_EQ(closes, std::vector<int>{Reason::PeerWentDown});
  EXPECT_TRUE(Logged("Closing. Reason:8"));
}

TEST_F(PeerConnection2Test, ConnectedCancelsTheDisconnectTimer) {
  Make();
  std::vector<int> closes;
  pc_->closed.connect([&](RtcPeerInterface::CloseReason r) { closes.push_back(r); });
  ZRTC_PeerConnectionOpaque* handle = pc_->connectionHandle();
  ASSERT_TRUE(zrtc::sim::FireConnection(handle, "connection", 3));
  ASSERT_TRUE(runner_.RunUntil([&] { return pc_->GetConnectionState() == 3; }));
  ASSERT_TRUE(zrtc::sim::FireConnection(handle, "connection", 2));
  ASSERT_TRUE(runner_.RunUntil([&] { return pc_->GetConnectionState() == 2; }));
  runner_.AdvanceMs(120000);
  EXPECT_TRUE(closes.empty());
}

TEST_F(PeerConnection2Test, GatewayHintBecomesAHostCandidateOfEverySection) {
  Make();
  MakeViewer({.channels = "rtc"});
  pc_->SetGatewayHint(HostEndpoint{"127.0.0.1", 50000});
  pc_->ConnectToPeer("viewer");
  ASSERT_NE(pc_->CreateDataChannel("rtc"), nullptr);
  ASSERT_TRUE(runner_.RunUntil([&] { return Logged("Injecting gateway candidate"); }));
  EXPECT_TRUE(Logged("Resolving gateway 127.0.0.1:50000"));
  EXPECT_TRUE(
      Logged("Injecting gateway candidate: candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host "
             "generation 0"));
  EXPECT_FALSE(Logged("Could not add gateway candidate"));
  EXPECT_FALSE(Logged("Could not parse gateway candidate"));
  ASSERT_TRUE(runner_.RunUntil([&] { return pc_->GetConnectionState() == 2; }));
}

// ---- Media ----

TEST_F(PeerConnection2Test, VideoReachesTheViewerAndSwitchesToVp9AfterNegotiation) {
  zrtctest::VpxEncoderFactory vpx(&ReadBitmap);
  Options options;
  options.encoders = WrapFactory(vpx);
  Make(std::move(options));
  MakeViewer({.channels = "rtc", .receiveVideo = true});
  ASSERT_TRUE(Connect());
  auto* capturer = new ScriptedCapturer;
  ASSERT_TRUE(pc_->AddStreams("stream", "video0", capturer, "", nullptr, false));
  EXPECT_EQ(capturer->starts, 1);
  // Asked at once, the switch waits for the renegotiation to end.
  EXPECT_TRUE(pc_->SetSendingCodec("video0", VideoCodec::VP9));
  EXPECT_TRUE(Logged("Not processing queued set-sending-codec"));
  ASSERT_TRUE(
      runner_.RunUntil([&] { return link().Count(RtcPeerInterface::PeerSignalOffer) == 1; }));
  BitmapBuffer bitmap(std::make_shared<Storage>());
  ASSERT_TRUE(runner_.RunUntil([&] {
    capturer->Capture(bitmap);
    return vpx.counters().framesOf[1] > 5;
  }));
  EXPECT_TRUE(viewer_->WaitFrames(3, 20000));
  EXPECT_GT(vpx.counters().inits[1].load(), 0);
  EXPECT_FALSE(Logged("Could not find negotiated video codec"));

  EXPECT_TRUE(pc_->SuspendLocalVideo("video0", true));
  EXPECT_EQ(capturer->stops, 1);
  EXPECT_TRUE(pc_->SuspendLocalVideo("video0", false));
  EXPECT_EQ(capturer->starts, 2);
  EXPECT_FALSE(pc_->SuspendLocalVideo("other", true));
  EXPECT_TRUE(Logged("Could not suspend local video stream: id:other suspend:true"));

  zrtc::sim::ClearJournal();
  pc_->SetBitrates(std::nullopt, std::nullopt, 8000000);
  EXPECT_NE(zrtc::sim::Journal().find("min=0 max=8000000 start=0"), std::string::npos);
}

// The library's engine here negotiates no Opus, so no "opus" or "multiopus" entry is ever
// negotiated: every switch is refused, and the bridge keeps its two channels.
TEST_F(PeerConnection2Test, AudioSwitchNeedsANegotiatedEntryOfThatNameAndChannelCount) {
  Make();
  MakeViewer({.channels = "rtc", .receiveAudio = true, .multiopusChannels = 6});
  ASSERT_TRUE(Connect());
  link().SetForwarding(false);
  SilentTrack track;
  ASSERT_TRUE(pc_->AddStreams("stream", "", nullptr, "audio0", &track, false));
  EXPECT_EQ(track.Sinks(), 1u);
  EXPECT_EQ(pc_->AudioTargetChannels("audio0"), 2);
  const std::pair<int32_t, const char*> refused[] = {
      {1, "opus"}, {2, "multiopus"}, {3, "multiopus"}};
  for (const auto& [code, name] : refused) {
    EXPECT_FALSE(pc_->SetSendingCodec("audio0", code)) << code;
    EXPECT_TRUE(Logged(
        std::string("Could not find negotiated audio codec for stream:audio0 codec:") + name));
  }
  EXPECT_EQ(pc_->AudioTargetChannels("audio0"), 2);
  EXPECT_FALSE(pc_->SetSendingCodec("audio0", 7));
  EXPECT_TRUE(Logged("Unknown codec: 7"));
  pc_->Close(Reason::NoError);
  EXPECT_EQ(track.Sinks(), 1u);  // the bridge stays until the connection goes
  pc_.reset();
  EXPECT_EQ(track.Sinks(), 0u);
}

// A sender whose parameters list a 6-channel "multiopus" entry (scripted: the engine has no Opus)
// switches to it with code 2; the stream's audio bridge then converts to 6 channels.
TEST_F(PeerConnection2Test, AudioSwitchToANegotiatedSixChannelEntrySetsTheBridgesTarget) {
  struct ScriptedEntry {
    ScriptedEntry() { zrtc::sim::ScriptSenderCodec("multiopus", 6); }
    ~ScriptedEntry() { zrtc::sim::ScriptSenderCodec("", 0); }
  } scripted;
  Make();
  MakeViewer({.channels = "rtc", .receiveAudio = true});
  ASSERT_TRUE(Connect());
  link().SetForwarding(false);
  SilentTrack track;
  ASSERT_TRUE(pc_->AddStreams("stream", "", nullptr, "audio0", &track, false));
  EXPECT_FALSE(pc_->SetSendingCodec("audio0", 3));  // 8 channels: the entry does not match
  EXPECT_EQ(pc_->AudioTargetChannels("audio0"), 2);
  EXPECT_FALSE(pc_->SetSendingCodec("other", 2));
  EXPECT_TRUE(Logged("Could not find negotiated audio codec for stream:other codec:multiopus"));
  zrtc::sim::ClearJournal();
  EXPECT_TRUE(pc_->SetSendingCodec("audio0", 2));
  EXPECT_NE(zrtc::sim::Journal().find("chosen codec multiopus"), std::string::npos);
  EXPECT_EQ(pc_->AudioTargetChannels("audio0"), 6);
  pc_->Close(Reason::NoError);
  pc_.reset();  // the bridge leaves the track before the track goes
}

// The viewer's audio track comes with its first offer, before the desktop proxy that plays it is
// up: a puller handed over after that starts active, as one handed over before does.
TEST_F(PeerConnection2Test, APullerHandedOverAfterTheViewersAudioArrivedStartsActive) {
  Make();
  auto early = std::make_shared<RDClientAudioStreamPuller>();
  pc_->SetAudioPuller(early, TimeVal());
  MakeViewer({.channels = "rtc", .toneHz = 440});
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(runner_.RunUntil([&] { return early->active.Get(); }));
  auto late = std::make_shared<RDClientAudioStreamPuller>();
  pc_->SetAudioPuller(late, TimeVal());
  EXPECT_TRUE(late->active.Get());
}

TEST_F(PeerConnection2Test, EmptyStreamsAreRefused) {
  Make();
  EXPECT_FALSE(pc_->AddStreams("stream", "v", nullptr, "a", nullptr, false));
  EXPECT_TRUE(Logged("Trying to add empty streams"));
}

TEST_F(PeerConnection2Test, ARefusedCapturerIsDeleted) {
  struct Counted : ScriptedCapturer {
    explicit Counted(int* deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    int* deleted_;
  };
  int deleted = 0;
  zrtc::sim::FailNext("ZRTC_PeerConnectionFactory_CreatePeerConnection");
  Make();
  EXPECT_FALSE(pc_->AddStreams("stream", "v", new Counted(&deleted), "a", nullptr, false));
  EXPECT_EQ(deleted, 1);
  pc_.reset();
  Make();
  pc_->Close(Reason::NoError);
  EXPECT_FALSE(pc_->AddStreams("stream", "v", new Counted(&deleted), "a", nullptr, false));
  EXPECT_EQ(deleted, 2);
}

// ---- Against the outside viewer ----

using PeerConnection2Aiortc = PeerConnection2Test;

TEST_F(PeerConnection2Aiortc, OfferAnsweredRtcEchoesAndVp8FramesDecoded) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  zrtctest::VpxEncoderFactory vpx(&ReadBitmap);
  Options options;
  options.encoders = WrapFactory(vpx);
  Make(std::move(options));
  test::AiortcViewerEnd aiortc;
  ASSERT_TRUE(aiortc.Start(ZRTC_AIORTC_VIEWER));
  links_.push_back(std::make_unique<test::ViewerLink>(*pc_, aiortc));
  nlohmann::json offer = aiortc.Read(20000);
  ASSERT_TRUE(offer.is_object()) << "no offer from aiortc";
  ASSERT_EQ(offer["type"], "offer");

  rtc::scoped_refptr<ConnectStreamInterface> stream;
  std::string label;
  pc_->newStream.connect([&](rtc::scoped_refptr<ConnectStreamInterface> s, const std::string& l) {
    stream = s;
    label = l;
  });
  link().Offer(offer["sdp"].get<std::string>());
  // The video goes on the offer's video transceiver before the answer is made.
  Event poll;
  for (int i = 0; i < 1000 && ZRTC_PeerConnection_GetSignalingState(pc_->connectionHandle()) != 3;
       ++i) {
    poll.Wait(TimeVal::FromMilliseconds(10), false);
  }
  auto* capturer = new ScriptedCapturer;
  ASSERT_TRUE(pc_->AddStreams("stream", "video0", capturer, "", nullptr, false));
  ASSERT_TRUE(runner_.RunUntil([&] { return pc_->GetConnectionState() == 2; }, 30000));
  ASSERT_TRUE(runner_.RunUntil([&] { return stream != nullptr; }));
  EXPECT_EQ(label, "rtc");
  EXPECT_TRUE(pc_->OwnsStream(stream.get()));
  ASSERT_TRUE(runner_.RunUntil([&] { return stream->GetState() == rtc::SS_OPEN; }));

  // 1 MiB in messages of 64 KiB, the largest aiortc takes.
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  constexpr size_t kPiece = 65536;
  for (size_t at = 0; at < sent.size(); at += kPiece) {
    size_t written = 0;
    int error = 0;
    ASSERT_EQ(stream->Write(sent.data() + at, kPiece, &written, &error), rtc::SR_SUCCESS);
    ASSERT_EQ(written, kPiece);
  }
  std::string echoed;
  ASSERT_TRUE(runner_.RunUntil(
      [&] {
        size_t size = 0;
        const void* data = stream->GetReadData(&size);
        echoed.append(static_cast<const char*>(data), size);
        stream->ConsumeReadData(size);
        return echoed.size() >= sent.size();
      },
      30000));
  EXPECT_TRUE(echoed == sent);

  // Frames every 25 ms for three seconds, or on until 90 were encoded (at most 30 s).
  BitmapBuffer bitmap(std::make_shared<Storage>());
  Event pace;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::seconds(30)) break;
    if (elapsed >= std::chrono::seconds(3) && vpx.counters().encodedFrames >= 90) break;
    capturer->Capture(bitmap);
    runner_.RunUntilIdle();
    pace.Wait(TimeVal::FromMilliseconds(25), false);
  }
  ASSERT_TRUE(aiortc.Write({{"type", "done"}}));
  nlohmann::json result = aiortc.Read(10000);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["echoed"], 16);
  EXPECT_GE(result["frames"].get<int>(), 30) << "encoded " << vpx.counters().encodedFrames;
  EXPECT_GT(vpx.counters().framesOf[0].load(), 0);
}

// The real aiortc viewer's own numbering (video received, audio both ways) is refused before any
// answer; the viewer is told why.
TEST_F(PeerConnection2Aiortc, AnOfferNumberingExtensionsPerSectionIsRefusedWithAReason) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  Make();
  test::AiortcViewerEnd aiortc;
  ASSERT_TRUE(aiortc.Start(ZRTC_AIORTC_VIEWER, {"--audio", "/dev/null", "--keep-extension-ids"}));
  links_.push_back(std::make_unique<test::ViewerLink>(*pc_, aiortc));
  const nlohmann::json offer = aiortc.Read(20000);
  ASSERT_TRUE(offer.is_object()) << "no offer from aiortc";
  link().Offer(offer["sdp"].get<std::string>());
  ASSERT_EQ(link().sent().size(), 1u);
  EXPECT_EQ(link().sent()[0].type, RtcPeerInterface::PeerSignalClose);
  EXPECT_EQ(link().sent()[0].message.close().reason(), Reason::CouldNotParseMessage);
  EXPECT_TRUE(Logged(test::kAiortcOfferRefusedLine));
}

}  // namespace
}  // namespace zarn
