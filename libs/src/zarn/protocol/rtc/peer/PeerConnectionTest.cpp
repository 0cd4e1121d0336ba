// The legacy connection on the scripted engine: signalling, munging, timeouts on the manual
// clock, candidates, data channels, media, statistics and bounds.

#include "zarn/protocol/rtc/peer/PeerConnection.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>

#include "cricket/VideoFrame.h"
#include "rtc/RefCountedObject.h"
#include "rtc/Thread.h"
#include "rtc/ThreadSim.h"
#include "rtc/TimeUtils.h"
#include "webrtc/BitrateBounds.h"
#include "webrtc/PeerConnectionSim.h"
#include "webrtc/PortAllocatorFactory.h"
#include "webrtc/VideoFrameBuffer.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"
#include "zarn/protocol/rtc/peer/testing/AiortcOfferSdp.h"
#include "zarn/protocol/rtc/peer/testing/LegacyVp8TestEncoder.h"
#include "zarn/protocol/rtc/peer/testing/TestAudioTrack.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"
#include "zrtc/ZrtcSim.h"

// POSIX has no header declare environ, so a program that names it declares it itself. The
// declaration stands at global scope because inside namespace zarn it would name another variable.
extern char** environ;

namespace zarn {
namespace {

using ::testing::ElementsAre;
using Reason = connect::PeerConnectionCloseMesg;
using PCI = webrtc::PeerConnectionInterface;

// The test thread is one rtc thread for the whole run: its runner is made once per OS thread and
// keeps the thread it was made for.
rtc::Thread& MainThread() {
  // The first call wraps whichever thread makes it and later calls return that same object, so the
  // first call has to come from the thread that runs the tests.
  static rtc::Thread* thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  return *thread;
}

// Joins the two clocks: the fixture installs this function as the rtc clock, so time moved on the
// manual clock behind TimeVal is also the time rtc timers see.
int64_t ManualMillis() { return static_cast<int64_t>(TimeVal::Now().ToMilliseconds()); }

// Gives a message the delimited form in which the connection takes and sends its signalling, so a
// test can feed the result straight to OnReceivedSignalFromPeer. The string is built from pointer
// and length because serialized bytes may contain zeros.
std::string Encode(const connect::PeerConnectionMesg& message) {
  GrowableMemoryStream stream;
  EXPECT_TRUE(WriteDelimitedMessage(stream, message));
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Length());
}

// The reverse of Encode, used on what the connection sends out. A failed read marks the test as
// failed but still returns the message, so the caller goes on with whatever fields were filled.
connect::PeerConnectionMesg Decode(const std::string& bytes) {
  connect::PeerConnectionMesg message;
  StaticMemoryStream stream(static_cast<const void*>(bytes.data()), bytes.size());
  auto log = Logger::Instance()->CreateComponent("decode", {});
  EXPECT_TRUE(ReadDelimitedMessage(*log, stream, message));
  return message;
}

// A session header with no media section. That is enough for the scripted engine to answer; the
// tests on the real engine take their offer from a viewer instead.
std::string Offer() {
  connect::PeerConnectionMesg m;
  m.mutable_sdp()->set_type("offer");
  m.mutable_sdp()->set_sdp("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
  return Encode(m);
}

// Wraps the line as it is, without parsing it, so that a test can also send text that is no
// candidate. The media id and index are fixed because the tests using it vary the line alone.
std::string Candidate(const std::string& line) {
  connect::PeerConnectionMesg m;
  m.mutable_ice_candidate()->set_candidate(line);
  m.mutable_ice_candidate()->set_sdp_mid("data");
  m.mutable_ice_candidate()->set_sdp_mline_index(1);
  return Encode(m);
}

// The two lines differ in what a host-only connection looks at: this one says "typ host" and may
// leave, the one below says "typ srflx" and is held back.
constexpr const char* kHostLine = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
constexpr const char* kSrflxLine =
    "candidate:2 1 udp 1686052607 198.51.100.7 50001 typ srflx raddr 0.0.0.0 rport 0";

// An encoder that accepts each call and produces nothing. The test that hands it out checks that
// the request for an encoder reaches the signal, not that pictures are encoded.
class Encoder : public webrtc::VideoEncoder {
 public:
  int32_t InitEncode(const webrtc::VideoCodec*, int32_t, size_t) override { return 0; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Encode(const webrtc::VideoFrame&, const webrtc::CodecSpecificInfo*,
                 const std::vector<webrtc::FrameType>*) override {
    return 0;
  }
  int32_t SetChannelParameters(uint32_t, int64_t) override { return 0; }
  int32_t SetRates(uint32_t, uint32_t) override { return 0; }
};

// Counts starts and stops in integers that belong to the test, because the capturer itself is
// handed over to AddStreams as a raw pointer. The integers have to outlive the capturer; the test
// that uses it drops the connection before its body ends.
class Capturer : public RtcDesktopVideoCapturer {
 public:
  explicit Capturer(int* starts, int* stops) : starts_(starts), stops_(stops) {}
  cricket::CaptureState Start(const cricket::VideoFormat&) override {
    ++*starts_;
    running_ = true;
    return cricket::CS_RUNNING;
  }
  void Stop() override {
    ++*stops_;
    running_ = false;
  }
  bool IsRunning() override { return running_; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }

 private:
  int* starts_;
  int* stops_;
  bool running_ = false;
};

// A capturer whose frames the test hands out, on the calling thread.
class FrameCapturer : public RtcDesktopVideoCapturer {
 public:
  cricket::CaptureState Start(const cricket::VideoFormat&) override {
    running_ = true;
    return cricket::CS_RUNNING;
  }
  void Stop() override { running_ = false; }
  bool IsRunning() override { return running_; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }
  // Raises the signal without looking at running_, so the test alone decides when a frame goes
  // out. The frame lives on this stack and the slots run inside the call, so a receiver may use
  // the frame's address only until its slot returns.
  void Emit(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
    const cricket::VideoFrame frame(buffer, 0, rtc::TimeNanos());
    SignalVideoFrame(this, &frame);
  }

 private:
  bool running_ = false;
};

// One outgoing signal with its bytes already decoded, so that tests compare fields rather than
// serialized text.
struct Sent {
  RtcPeerInterface::PeerSignalType type;
  std::string peer;
  connect::PeerConnectionMesg message;
};

// Runs a connection against the scripted engine on the test's own thread. A test calls Make,
// drives the engine through stack_ or the peer through OnReceivedSignalFromPeer, calls Pump to run
// what was posted, and then looks at sent_ and closes_. Time stands still unless Advance moves it,
// so the timeouts can be checked to the millisecond.
class PeerConnectionTest : public ::testing::Test {
 protected:
  PeerConnectionTest() {
    // Both switches are global, so the destructor undoes them in the reverse order; left on, they
    // would reach the real-engine tests in this same program.
    rtc::sim::SetClock(&ManualMillis);
    webrtc::sim::UseScriptedEngine(true);
  }
  ~PeerConnectionTest() override {
    // The connection goes first and the queue is pumped after it, so that tasks posted during
    // teardown still run on the scripted engine and the manual clock.
    pc_.reset();
    Pump();
    webrtc::sim::UseScriptedEngine(false);
    rtc::sim::SetClock(nullptr);
  }

  // Builds a connection with a fixed identity and one TURN server. A second call replaces pc_ and
  // stack_ but goes on adding to the same sent_ and closes_, so a test that wants two connections
  // has to keep its own reference to the first.
  void Make(PCI::IceTransportsType type = PCI::kAll) {
    pc_ = std::make_shared<PeerConnection>();
    allocator_ = new rtc::RefCountedObject<webrtc::PortAllocatorFactory>(rtc::Thread::Current());
    pc_->Init(Logger::Instance()->CreateComponent("test", {}), rtc::Thread::Current(), "CERT-DER",
              "KEY-DER", {{"turn:198.51.100.1:3478?transport=udp", "u", "p", ""}}, allocator_.get(),
              "conn-1", "", type);
    // The slots are connected before the Pump below, so signals raised by tasks that Init posted
    // are recorded too.
    pc_->outgoingSignal.connect([this](RtcPeerInterface::PeerSignalType type,
                                       const std::string& peer, const std::string& bytes) {
      sent_.push_back({type, peer, Decode(bytes)});
    });
    pc_->closed.connect([this](Reason::CloseReason reason) { closes_.push_back(reason); });
    Pump();
    // The engine is asked for its newest connection, so this has to follow directly on the Init
    // that made it. The pointer is a plain one and holds no reference.
    stack_ = webrtc::sim::LatestConnection();
  }

  void Pump() { thread_.ProcessMessages(0); }

  // The order matters: the clock moves, the rtc side is told that it moved, and then the timers
  // that came due run. The whole step is taken at once, so a timer that falls due in the middle of
  // it runs with the clock already at the end.
  void Advance(uint64_t ms) {
    clock_.AdvanceMs(ms);
    rtc::sim::ClockAdvanced();
    Pump();
  }
  // Sets the state on the engine's side and pumps, because the connection's reaction is complete
  // only after the posted tasks have run.
  void Ice(PCI::IceConnectionState state) {
    webrtc::sim::SetIceConnectionState(stack_, state);
    Pump();
  }
  // Gives the signal types in sending order, which lets a test check a whole exchange, and that
  // nothing else was sent, in one comparison.
  std::vector<int> SentTypes() {
    std::vector<int> types;
    for (const Sent& s : sent_) types.push_back(s.type);
    return types;
  }

  test::ScopedLogCapture logs_;
  rtc::Thread& thread_ = MainThread();
  test::ManualClock clock_;
  rtc::scoped_refptr<webrtc::PortAllocatorFactory> allocator_;
  std::shared_ptr<PeerConnection> pc_;
  PCI* stack_ = nullptr;
  std::vector<Sent> sent_;
  std::vector<Reason::CloseReason> closes_;
};

// Checks the text rewriting by itself, with no connection or engine, since MungeSdp depends only
// on the text and the bitrate it is given.
TEST(PeerConnectionMunging, RewritesTheSentDescription) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The cases in turn: the line for payload 111 gets the stereo, packet time and bitrate values
  // added at its end; both goog-remb lines go together with their line ends; a direction line goes
  // while the last line keeps its missing line end; empty text stays empty. The 64000 in the first
  // result is the second argument, as the 32000 in the check after the loop shows.
  const std::vector<Case> cases = {
      {"a=fmtp:111 minptime=10",
       "a=fmtp:111 minptime=10 stereo=1 maxptime=10 ptime=10 maxaveragebitrate=64000"},
      {"v=0\r\na=rtcp-fb:100 goog-remb\r\na=rtcp-fb:101 goog-remb\r\nm=video\r\n",
       "v=0\r\nm=video\r\n"},
      {"a=mid:0\r\na=sendonly\r\na=mid:1", "a=mid:0\r\na=mid:1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerConnection::MungeSdp(c.in, 64000), c.out) << c.in;
  EXPECT_EQ(PeerConnection::MungeSdp("a=fmtp:111 x", 32000),
            "a=fmtp:111 x stereo=1 maxptime=10 ptime=10 maxaveragebitrate=32000");
}

// Follows a connection whose ICE never gets going: the offer is answered with the identity given
// to Init, candidates are filtered, and the timeout ends it. The state of the engine is read from
// its record, what the peer would see from sent_.
TEST_F(PeerConnectionTest, AnswersThePeersOfferWithItsIdentityAndClosesWithoutIce) {
  Make(PCI::kHostOnly);
  ASSERT_NE(stack_, nullptr);
  pc_->OnReceivedSignalFromPeer("viewer-7", Offer());
  Pump();

  // The record is a copy made at this moment. Later changes to the engine, such as the local
  // description or the closing, need a new call to Record.
  const webrtc::sim::ConnectionRecord record = webrtc::sim::Record(stack_);
  EXPECT_TRUE(record.identityArrived);
  EXPECT_EQ(record.certificateDer, "CERT-DER");
  EXPECT_EQ(record.privateKeyDer, "KEY-DER");
  EXPECT_EQ(record.candidateFilter, webrtc::CF_HOST);
  ASSERT_EQ(record.configuration.servers.size(), 1u);
  EXPECT_EQ(record.configuration.servers[0].uri, "turn:198.51.100.1:3478?transport=udp");
  EXPECT_EQ(pc_->GetPeerId(), "viewer-7");

  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].type, RtcPeerInterface::PeerSignalDescription);
  EXPECT_EQ(sent_[0].peer, "viewer-7");
  EXPECT_EQ(sent_[0].message.sdp().type(), "answer");
  const std::string& sdp = sent_[0].message.sdp().sdp();
  EXPECT_EQ(sdp.find("goog-remb"), std::string::npos);
  // The added values follow after a space, although the engine's own values are separated by a
  // semicolon; the check holds the sent text to exactly that form.
  EXPECT_NE(sdp.find("a=fmtp:111 minptime=10;useinbandfec=1 stereo=1 maxptime=10 ptime=10 "
                     "maxaveragebitrate=64000"),
            std::string::npos);
  // The stack applied its own text, not the munged copy.
  EXPECT_NE(webrtc::sim::Record(stack_).localDescription.find("goog-remb"), std::string::npos);

  // Only "typ host" candidates leave with transports type 4.
  webrtc::sim::EmitLocalCandidate(stack_, "data", 1, kSrflxLine);
  // Two candidates are raised and one message is expected. The filtered one is raised first, so a
  // leak would also show up as the wrong text in sent_[1].
  webrtc::sim::EmitLocalCandidate(stack_, "data", 1, kHostLine);
  Pump();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].type, RtcPeerInterface::PeerSignalCandidate);
  EXPECT_EQ(sent_[1].message.ice_candidate().candidate(), kHostLine);

  // The limit is exactly 60000 ms: nothing happens at 59999, and one more millisecond closes the
  // connection. The clock does not move on its own, so no time has been lost to the steps above.
  Advance(59999);
  EXPECT_TRUE(closes_.empty());
  Advance(1);
  EXPECT_THAT(closes_, ElementsAre(Reason::UnableToEstablishP2P));
  // The reason goes two ways, to the local closed signal and to the peer in a close message, and
  // both have to carry the same value.
  EXPECT_EQ(sent_.back().type, RtcPeerInterface::PeerSignalClose);
  EXPECT_EQ(sent_.back().message.close().reason(), Reason::UnableToEstablishP2P);
  EXPECT_TRUE(webrtc::sim::Record(stack_).closed);
}

// The side that offers gets a shorter limit and another reason than the side that answered: 25000
// ms without an answer close it as PeerUnavailable.
TEST_F(PeerConnectionTest, ConnectTimeoutClosesOnceAndTellsThePeer) {
  Make();
  pc_->ConnectToPeer("viewer-1");
  Pump();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].type, RtcPeerInterface::PeerSignalOffer);
  EXPECT_EQ(sent_[0].message.sdp().type(), "offer");

  Advance(24999);
  EXPECT_TRUE(closes_.empty());
  Advance(1);
  EXPECT_THAT(closes_, ElementsAre(Reason::PeerUnavailable));
  // The numbers are the signal types: 0 is the offer checked above and 3 the close message, with
  // nothing sent between them.
  EXPECT_THAT(SentTypes(), ElementsAre(0, 3));
  EXPECT_EQ(sent_[1].message.close().reason(), Reason::PeerUnavailable);
  EXPECT_EQ(pc_->GetConnectionState(), RtcPeerInterface::ConnectionClosed);

  // Closing again has to be without effect. The counts stay at one closed signal and two messages,
  // so neither the owner nor the peer hears of a second end with another reason.
  pc_->Close(Reason::NoError);
  EXPECT_EQ(closes_.size(), 1u);
  EXPECT_EQ(sent_.size(), 2u);
}

// Shows when the 30000 ms timer starts and what stops it. The first disconnect is followed by
// Checking after 20000 ms; another 20000 ms make 40000 in all, past the limit, and still nothing
// closes. The second disconnect then gets the full 30000 ms, not the rest of the first.
TEST_F(PeerConnectionTest, DisconnectTimerArmsOncePerDisconnectAndCheckingDropsIt) {
  Make();
  pc_->OnReceivedSignalFromPeer("v", Offer());
  Pump();
  Ice(PCI::kIceConnectionChecking);
  Ice(PCI::kIceConnectionConnected);
  EXPECT_EQ(pc_->GetConnectionState(), RtcPeerInterface::ConnectionConnected);
  Advance(120000);  // the description timeout went with the connection
  EXPECT_TRUE(closes_.empty());

  Ice(PCI::kIceConnectionDisconnected);
  Advance(20000);
  Ice(PCI::kIceConnectionChecking);  // drops the timer
  Advance(20000);
  EXPECT_TRUE(closes_.empty());
  Ice(PCI::kIceConnectionDisconnected);  // a new timer, from now
  Advance(29999);
  EXPECT_TRUE(closes_.empty());
  Advance(1);
  EXPECT_THAT(closes_, ElementsAre(Reason::PeerWentDown));
}

// The timeout is cut to 1000 ms and starts at the first Disconnected. The report at 600 ms must
// not start it anew: the connection closes at 600 + 400 = 1000 ms, where a restarted timer would
// have run until 1600.
TEST_F(PeerConnectionTest, RepeatedDisconnectedReportsArmNoSecondTimer) {
  Make();
  pc_->SetDisconnectTimeout(1000);
  Ice(PCI::kIceConnectionConnected);
  Ice(PCI::kIceConnectionDisconnected);
  Advance(600);
  Ice(PCI::kIceConnectionFailed);
  Ice(PCI::kIceConnectionDisconnected);  // armed already: nothing new
  Advance(400);
  EXPECT_THAT(closes_, ElementsAre(Reason::PeerWentDown));
}

// The timer can be dropped by an answer as well as by an ICE state. The answer arrives 10000 ms
// into the disconnect, and 60000 ms later nothing has closed. The last part guards the
// bookkeeping: if the connection still took the dropped timer for armed, the next disconnect would
// start none and the dead peer would never be noticed.
TEST_F(PeerConnectionTest, ARenegotiationAnswerWhileDisconnectedLeavesTheNextDisconnectArmable) {
  Make();
  pc_->OnReceivedSignalFromPeer("v", Offer());
  Pump();
  Ice(PCI::kIceConnectionConnected);
  Ice(PCI::kIceConnectionDisconnected);
  Advance(10000);
  connect::PeerConnectionMesg answer;
  answer.mutable_sdp()->set_type("answer");
  answer.mutable_sdp()->set_sdp("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
  pc_->OnReceivedSignalFromPeer("v", Encode(answer));  // drops the pending timer
  Pump();
  Advance(60000);
  EXPECT_TRUE(closes_.empty());
  Ice(PCI::kIceConnectionFailed);  // changes nothing, but lets the stack report disconnected anew
  Ice(PCI::kIceConnectionDisconnected);
  Advance(29999);
  EXPECT_TRUE(closes_.empty());
  Advance(1);
  EXPECT_THAT(closes_, ElementsAre(Reason::PeerWentDown));
}

// The engine asks for renegotiation twice. Without a remote description the request ends in a log
// line; after the peer's offer was taken, the same request produces an offer.
TEST_F(PeerConnectionTest, RenegotiationBeforeARemoteDescriptionOnlyLogs) {
  Make();
  webrtc::sim::RequestRenegotiation(stack_);
  Pump();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(logs_->Contains("Renegotiation Needed - but not sending offer"));

  pc_->OnReceivedSignalFromPeer("v", Offer());
  Pump();
  ASSERT_EQ(sent_.size(), 1u);  // the answer
  webrtc::sim::RequestRenegotiation(stack_);
  Pump();
  EXPECT_TRUE(logs_->Contains("Recreating offer because of nego"));
  ASSERT_EQ(sent_.size(), 2u);
  // A renegotiation offer leaves as PeerSignalDescription, while the first offer made by
  // ConnectToPeer leaves as PeerSignalOffer. The kind of description has to be read from the
  // message.
  EXPECT_EQ(sent_[1].type, RtcPeerInterface::PeerSignalDescription);
  EXPECT_EQ(sent_[1].message.sdp().type(), "offer");
}

// Goes through the ways a peer's message can fail, from the mildest to the one that ends the
// connection: a bad description, a candidate refused by the policy, one refused by the engine, one
// that does not parse, and bytes that are no message.
TEST_F(PeerConnectionTest, PeerMessagesThatDoNotParseOrAreRefused) {
  Make();
  // A description that does not parse: only the error; its close part is ignored.
  connect::PeerConnectionMesg bad;
  bad.mutable_sdp()->set_type("offer");
  bad.mutable_sdp()->set_sdp("not sdp");
  // The reason is there to be ignored. If the connection went on to the close part after the
  // description failed, closes_ would hold it.
  bad.mutable_close()->set_reason(Reason::MainDataChannelClosed);
  pc_->OnReceivedSignalFromPeer("v", Encode(bad));
  Pump();
  EXPECT_TRUE(logs_->Contains("Could not parse received session description message"));
  EXPECT_TRUE(closes_.empty());

  pc_->OnReceivedSignalFromPeer("v", Offer());
  Pump();
  // Candidates: refused by the policy, refused by the stack, accepted.
  bool refuse = true;
  // The slot answers through allow and writes it only to refuse; leaving it alone lets the
  // candidate pass. The type it is given is "local", the connection's word for a line that says
  // "typ host".
  pc_->candidatePolicy.connect([&](const RtcIceCandidate& c, bool remote, bool& allow) {
    EXPECT_TRUE(remote);
    EXPECT_EQ(c.type, "local");
    if (refuse) allow = false;
  });
  pc_->OnReceivedSignalFromPeer("v", Candidate(kHostLine));
  // There is no Pump between the delivery and this check, so the policy has to be asked and the
  // candidate dropped inside the call itself.
  EXPECT_TRUE(logs_->Contains("Dropping candidate of type: local due to policy"));
  refuse = false;
  webrtc::sim::RefuseNextCandidate();
  pc_->OnReceivedSignalFromPeer("v", Candidate(kHostLine));
  EXPECT_TRUE(logs_->Contains("Could not add Ice candidate"));
  pc_->OnReceivedSignalFromPeer("v", Candidate(kHostLine));
  // Three well-formed candidates were delivered and one was kept: the policy stopped the first and
  // the engine refused the second. Neither refusal closes the connection or stops the next
  // candidate.
  EXPECT_EQ(webrtc::sim::Record(stack_).remoteCandidates.size(), 1u);
  pc_->OnReceivedSignalFromPeer("v", Candidate("candidate:bogus"));
  EXPECT_TRUE(logs_->Contains("Could not create ice candidate from sdp"));

  // Bytes that are no message: close with 6, and the peer hears it.
  pc_->OnReceivedSignalFromPeer("v", std::string("\x05\x01", 2));
  // Again without a Pump: the close and its message to the peer happen within the call that got
  // the bad bytes.
  EXPECT_THAT(closes_, ElementsAre(Reason::CouldNotParseMessage));
  EXPECT_EQ(sent_.back().message.close().reason(), Reason::CouldNotParseMessage);
}

// A message ends where its own delimiting says, so the extra "x" is neither an error nor the start
// of another message. The close in front of it takes effect as usual.
TEST_F(PeerConnectionTest, BytesBehindAWholeMessageAreLeftUnread) {
  Make();
  pc_->OnReceivedSignalFromPeer("v", Offer());
  Pump();
  connect::PeerConnectionMesg close;
  close.mutable_close()->set_reason(Reason::PeerForcedClosed);
  pc_->OnReceivedSignalFromPeer("v", Encode(close) + "x");
  Pump();
  EXPECT_FALSE(logs_->Contains("Could not parse remote peer message"));
  EXPECT_THAT(closes_, ElementsAre(Reason::PeerForcedClosed));
}

// The peer's reason is passed on to the closed signal, but the number of sent messages stays as it
// was. An answer to a close would tell the peer only what it has just said itself.
TEST_F(PeerConnectionTest, ThePeersCloseMessageGetsNoCloseMessageBack) {
  Make();
  pc_->OnReceivedSignalFromPeer("v", Offer());
  Pump();
  const size_t before = sent_.size();
  connect::PeerConnectionMesg close;
  close.mutable_close()->set_reason(Reason::MainDataChannelClosed);
  pc_->OnReceivedSignalFromPeer("v", Encode(close));
  EXPECT_THAT(closes_, ElementsAre(Reason::MainDataChannelClosed));
  EXPECT_EQ(sent_.size(), before);
}

// The failure is set up before ConnectToPeer because the engine uses it up on the next description
// it is asked for. The engine's own text ends up in the log, and the reason given to the owner is
// the general one.
TEST_F(PeerConnectionTest, AFailedOfferClosesWithInternalError) {
  Make();
  webrtc::sim::FailNextCreateDescription("no codecs");
  pc_->ConnectToPeer("v");
  Pump();
  EXPECT_TRUE(logs_->Contains("CSD Failure: no codecs"));
  EXPECT_THAT(closes_, ElementsAre(Reason::WebRtcInternalError));
}

// Refuses the factory in the first round and the connection in the second. In both, the object
// stays usable as an empty shell: connecting, receiving and closing are accepted, no channel is
// made, and no signal is raised. sent_ and closes_ are never cleared, so the last checks cover
// both rounds.
TEST_F(PeerConnectionTest, ARefusedFactoryOrConnectionIsReportedAndCloseRaisesNothing) {
  for (int refused = 0; refused < 2; ++refused) {
    if (refused == 0) {
      webrtc::sim::FailNextFactory();
    } else {
      webrtc::sim::FailNextPeerConnection();
    }
    Make();
    EXPECT_FALSE(pc_->HasStackConnection());
    EXPECT_TRUE(logs_->Contains(refused == 0 ? "Could not create the peer connection factory"
                                             : "Could not create the peer connection"));
    pc_->ConnectToPeer("v");
    pc_->OnReceivedSignalFromPeer("v", Offer());
    EXPECT_EQ(pc_->CreateDataChannel("rtc"), nullptr);
    pc_->Close(Reason::NoError);
    EXPECT_TRUE(closes_.empty());
    EXPECT_TRUE(sent_.empty());
  }
}

// Takes one stream through its life: opening, cutting a large write into messages, being full and
// ready again, reading in parts, and closing with bytes still unread. The events list records the
// order of the notifications and is compared as a whole where that order matters.
TEST_F(PeerConnectionTest, DataChannelStreamsWriteReadAndReportReadiness) {
  Make();
  webrtc::sim::RefuseNextDataChannel();
  EXPECT_EQ(pc_->CreateDataChannel("rtc"), nullptr);

  rtc::scoped_refptr<ConnectStreamInterface> stream = pc_->CreateDataChannel("rtc");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(pc_->OwnsStream(stream.get()));
  std::vector<int> events;
  // Packs an event and its error into one number, the error eight bits up, so that a close and its
  // reason can be compared in one step. Being a has_slots, the sink disconnects itself when it
  // goes out of scope.
  struct Sink : sigslot::has_slots<> {
    std::vector<int>* events;
    void On(rtc::StreamInterface*, int e, int err) { events->push_back(e | (err << 8)); }
  } sink;
  sink.events = &events;
  stream->SignalEvent.connect(&sink, &Sink::On);
  EXPECT_EQ(stream->GetState(), rtc::SS_OPENING);

  webrtc::DataChannelInterface* channel = webrtc::sim::Channels(stack_).back();
  webrtc::sim::SetChannelState(channel, webrtc::DataChannelInterface::kOpen);
  // The engine reports the open state twice, yet the list below holds a single SE_OPEN. An owner
  // that writes its greeting on that event would otherwise write it twice.
  webrtc::sim::SetChannelState(channel, webrtc::DataChannelInterface::kOpen);
  Pump();
  EXPECT_THAT(events, ElementsAre(rtc::SE_OPEN));

  // A single write is split into messages of at most 65536 bytes: 200000 = 3 * 65536 + 3392. The
  // whole length is still reported as written.
  std::vector<uint8_t> data(200000, 9);
  size_t written = 0;
  EXPECT_EQ(stream->Write(data.data(), data.size(), &written, nullptr), rtc::SR_SUCCESS);
  EXPECT_EQ(written, 200000u);
  EXPECT_THAT(webrtc::sim::SentMessages(channel), ElementsAre(65536, 65536, 65536, 3392));

  // Full: the write is refused at once and readiness follows the drain to 1 MiB.
  webrtc::sim::ReportBufferedAmount(channel, 16 * 1024 * 1024);
  Pump();
  // The refused write also has to set written to 0. The variable still holds 200000 from the write
  // before, so a value left alone would show.
  EXPECT_EQ(stream->Write(data.data(), data.size(), &written, nullptr), rtc::SR_BLOCK);
  EXPECT_EQ(written, 0u);
  webrtc::sim::ReportBufferedAmount(channel, 1024 * 1024);
  Pump();
  EXPECT_THAT(events, ElementsAre(rtc::SE_OPEN, rtc::SE_WRITE));

  // Reads; a message taken by a receiver is neither buffered nor announced.
  char buffer[8];
  size_t read = 0;
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read, nullptr), rtc::SR_BLOCK);
  // The receiver decides through handled whether it has used up the message. With take set,
  // "taken" must not reach the buffer; the read further down would otherwise begin with it and not
  // with "hello".
  struct Taker : sigslot::has_slots<> {
    bool take = true;
    void On(ConnectStreamInterface*, rtc::Buffer*, bool& handled) { handled = take; }
  } taker;
  stream->SignalDataReceived.connect(&taker, &Taker::On);
  webrtc::sim::DeliverMessage(channel, "taken");
  Pump();
  taker.take = false;
  webrtc::sim::DeliverMessage(channel, "hello world");
  Pump();
  EXPECT_EQ(events.back(), rtc::SE_READ);
  // Reads 5 of the 11 bytes on purpose. The other 6, " world", stay in the buffer and are what the
  // test reads after the connection has closed.
  EXPECT_EQ(stream->Read(buffer, 5, &read, nullptr), rtc::SR_SUCCESS);
  EXPECT_EQ(std::string(buffer, read), "hello");

  // Closing the connection closes the channel; the close event carries the reason, and bytes
  // still buffered stay readable.
  pc_->Close(Reason::ServiceNotAvailable);
  Pump();
  EXPECT_EQ(events.back(), rtc::SE_CLOSE | (Reason::ServiceNotAvailable << 8));
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read, nullptr), rtc::SR_SUCCESS);
  EXPECT_EQ(std::string(buffer, read), " world");
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read, nullptr), rtc::SR_BLOCK);
}

// Covers channels that the peer opens: they are announced with their label and are already open,
// an unread buffer that grows too large closes them, and the engine may keep a channel longer than
// the connection does.
TEST_F(PeerConnectionTest, PeerOpenedChannelsAreAnnouncedAndOutlivedStreamsGetNoCallbacks) {
  Make();
  std::vector<std::string> labels;
  rtc::scoped_refptr<ConnectStreamInterface> announced;
  pc_->newStream.connect([&](rtc::scoped_refptr<ConnectStreamInterface> s, const std::string& l) {
    labels.push_back(l);
    announced = s;
  });
  webrtc::DataChannelInterface* channel = webrtc::sim::OpenRemoteDataChannel(stack_, "rtc");
  Pump();
  EXPECT_THAT(labels, ElementsAre("rtc"));
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(announced->GetState(), rtc::SS_OPEN);

  // Past the read buffer's cap the channel is closed.
  const std::string big(8 * 1024 * 1024, 'x');
  webrtc::sim::DeliverMessage(channel, big);
  webrtc::sim::DeliverMessage(channel, big);
  webrtc::sim::DeliverMessage(channel, "one more");
  Pump();
  EXPECT_TRUE(logs_->Contains("Read buffer limit exceeded"));
  EXPECT_EQ(announced->GetState(), rtc::SS_CLOSED);

  // The stack's channel outlives the connection and its stream: nothing reaches them.
  rtc::scoped_refptr<webrtc::DataChannelInterface> keep(channel);
  announced = nullptr;
  pc_.reset();
  Pump();
  keep->Close();
  Pump();
}

// Feeds two reports through the conversion. A report whose only value is an identifier still
// arrives, with no values, so the reports keep their number and order; the other one has a value
// of each of six kinds.
TEST_F(PeerConnectionTest, StatisticsConversionKeepsValueKindsAndDropsIdentifiers) {
  Make();
  std::vector<std::vector<WebrtcStat>> snapshots;
  pc_->stats.connect([&](const std::vector<WebrtcStat>& s) { snapshots.push_back(s); });
  pc_->RequestStats();
  EXPECT_EQ(webrtc::sim::Record(stack_).statsRequests, 1);

  using R = webrtc::StatsReport;
  R ids(R::kStatsReportTypeCandidatePair, "pair");
  ids.AddValue(R::Value(R::kStatsValueNameLocalCandidateId, "c1", R::Value::kId));
  R all(R::kStatsReportTypeSsrc, "ssrc");
  all.AddValue(R::Value(R::kStatsValueNameFrameWidth, 1920));
  // 2 to the power of 40 does not fit into 32 bits, so a conversion that went through the smaller
  // integer field would lose it.
  all.AddValue(R::Value(R::kStatsValueNameBytesSent, int64_t{1} << 40));
  all.AddValue(R::Value(R::kStatsValueNameJitter, 1.5f));
  all.AddValue(R::Value(R::kStatsValueNameTrackId, std::string("video")));
  all.AddValue(R::Value(R::kStatsValueNameKind, "video", R::Value::kStaticString));
  all.AddValue(R::Value(R::kStatsValueNameWritable, true));
  webrtc::sim::DeliverStats(stack_, {ids, all});
  Pump();

  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_EQ(snapshots[0].size(), 2u);
  EXPECT_EQ(snapshots[0][0].type, R::kStatsReportTypeCandidatePair);
  EXPECT_TRUE(snapshots[0][0].values.empty());
  const auto& v = snapshots[0][1].values;
  ASSERT_EQ(v.size(), 6u);
  // The kind tells which field of the value is filled: kind 0 goes with int32. The static string
  // further down has kind 4 but shares the text field with the ordinary string.
  EXPECT_EQ(v[0].kind, 0);
  EXPECT_EQ(v[0].int32, 1920);
  EXPECT_EQ(v[1].int64, int64_t{1} << 40);
  EXPECT_FLOAT_EQ(v[2].real, 1.5f);
  EXPECT_EQ(v[3].text, "video");
  EXPECT_EQ(v[4].kind, 4);
  EXPECT_EQ(v[4].text, "video");
  EXPECT_TRUE(v[5].flag);
  EXPECT_EQ(v[5].name, R::kStatsValueNameWritable);
}

// Follows the receiving side: tracks are announced, frames of a remote track reach a signal looked
// up by stream and track, and the engine's codec requests go to the owner's signals. Close has to
// cut the last two while the engine's connection still exists.
TEST_F(PeerConnectionTest, RemoteStreamsRenderersAndCodecRequests) {
  Make();
  std::vector<std::pair<int, std::string>> tracks;
  pc_->remoteTrack.connect([&](RtcPeerInterface::MediaTrackType t, const std::string& id) {
    tracks.emplace_back(t, id);
  });
  webrtc::sim::AddRemoteStream(stack_, "viewer", {"a0"}, {"v0", "v1"});
  Pump();
  // In each pair 0 stands for audio and 1 for video. The audio track comes first and the video
  // tracks keep their order.
  EXPECT_THAT(tracks, ElementsAre(std::pair<int, std::string>(0, "a0"),
                                  std::pair<int, std::string>(1, "v0"),
                                  std::pair<int, std::string>(1, "v1")));

  auto* signal = pc_->GetRemoteVideoFrameSignal("viewer", "v0");
  ASSERT_NE(signal, nullptr);
  // Asking again returns the same signal, so slots connected through an earlier lookup go on
  // receiving. Stream label and track id both have to match, as the two lookups after this one
  // show.
  EXPECT_EQ(pc_->GetRemoteVideoFrameSignal("viewer", "v0"), signal);
  EXPECT_EQ(pc_->GetRemoteVideoFrameSignal("viewer", "nope"), nullptr);
  EXPECT_EQ(pc_->GetRemoteVideoFrameSignal("other", "v0"), nullptr);
  int frames = 0;
  signal->connect([&](const BitmapBuffer*) { ++frames; });
  BitmapBuffer bitmap;
  // The buffer wraps the address of bitmap rather than pixels, and the signal passes a
  // BitmapBuffer pointer on. The bitmap therefore has to stay alive while frames that name it are
  // rendered.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
      new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(&bitmap, 4, 4));
  const cricket::VideoFrame frame(buffer, 0, 0);
  EXPECT_EQ(webrtc::sim::RenderFrame(stack_, "v0", &frame), 1);
  EXPECT_EQ(frames, 1);

  int encoders = 0;
  // The slot answers by writing a new encoder to out and keeps no pointer to it, so the requesting
  // side takes it over. When no slot writes there the engine gets no codec, as the decoder request
  // below shows.
  pc_->createEncoder.connect([&](webrtc::VideoCodecType type, webrtc::VideoEncoder** out) {
    EXPECT_EQ(type, webrtc::kVideoCodecVP8);
    ++encoders;
    *out = new Encoder();
  });
  EXPECT_TRUE(webrtc::sim::AskEncoder(stack_, webrtc::kVideoCodecVP8));
  EXPECT_FALSE(webrtc::sim::AskDecoder(stack_, webrtc::kVideoCodecVP8));  // nobody answers

  // After Close the renderers are detached and codec requests get nothing.
  pc_->Close(Reason::NoError);
  // RenderFrame returns how many renderers took the frame, so 0 means that Close has detached the
  // one attached above. The encoder count staying at 1 shows that the slot was not even asked.
  EXPECT_EQ(webrtc::sim::RenderFrame(stack_, "v0", &frame), 0);
  EXPECT_FALSE(webrtc::sim::AskEncoder(stack_, webrtc::kVideoCodecVP8));
  EXPECT_EQ(encoders, 1);
}

// Covers the sending side and the audio coming back. Streams without a capturer and without an
// audio id are refused before anything is made; the rest follows a track through suspending and
// resuming.
TEST_F(PeerConnectionTest, LocalStreamsSuspensionAndAudioPlayback) {
  Make();
  EXPECT_FALSE(pc_->AddStreams("desk", "video0", nullptr, "", nullptr, false));
  EXPECT_TRUE(logs_->Contains("Trying to add empty streams"));

  int starts = 0;
  int stops = 0;
  // The last argument asks for a suspended start. The capturer is started and then stopped, so
  // both counters stand at 1, and the calls below raise them one at a time: resuming starts it a
  // second time, suspending stops it a second time.
  EXPECT_TRUE(
      pc_->AddStreams("desk", "video0", new Capturer(&starts, &stops), "audio0", nullptr, true));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);  // started suspended
  EXPECT_THAT(webrtc::sim::Record(stack_).localStreams, ElementsAre("desk"));
  EXPECT_TRUE(pc_->SuspendLocalVideo("video0", false));
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(pc_->SuspendLocalVideo("video0", true));
  EXPECT_EQ(stops, 2);
  EXPECT_FALSE(pc_->SuspendLocalVideo("video9", true));
  EXPECT_TRUE(logs_->Contains("Unable to control stream: video9"));

  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  pc_->SetAudioPuller(puller, TimeVal());
  // Setting the puller does not make it active. That happens with the first audio payload, so a
  // player can tell a viewer that sends sound from one that sends none.
  EXPECT_FALSE(puller->active.Get());
  webrtc::sim::PushAudioPayload(stack_);
  EXPECT_TRUE(puller->active.Get());
  std::vector<int16_t> out(480 * 2, 0);
  puller->pull(RDClientAudioStreamDescription{}, 480, out.data());
  EXPECT_EQ(out[0], 0x0101);

  // The puller outlives the connection and gets nothing from it afterwards.
  pc_.reset();
  Pump();
  // Fills the buffer with -1 because zeros would look the same as silence that had been written. A
  // -1 still standing afterwards proves that nothing touched the buffer.
  out.assign(out.size(), -1);
  puller->pull(RDClientAudioStreamDescription{}, 480, out.data());
  EXPECT_EQ(out[0], -1);
}

// The switch is read when a receiver is made: the first stream keeps its delay of 0 although the
// switch goes back before the Pump, and what comes later gets 40. It is a global setting, so
// leaving it on would change the tests that follow.
TEST_F(PeerConnectionTest, TheZeroJitterSwitchZeroesTheDelayOfLaterReceivers) {
  Make();
  webrtc::SetZeroJitterDelay(true);
  webrtc::sim::AddRemoteStream(stack_, "viewer", {}, {"v0"});
  webrtc::SetZeroJitterDelay(false);
  webrtc::sim::AddRemoteStream(stack_, "other", {"a0"}, {"v1"});
  Pump();
  EXPECT_THAT(webrtc::sim::Record(stack_).playoutDelaysMs, ElementsAre(0, 40));
}

// Joins two scripted connections directly and checks both directions of data and one direction of
// video. One channel is made before the joining and one after it, because they reach the other
// side by different routes: one has to be carried over, the other is announced live.
TEST_F(PeerConnectionTest, TwoConnectedConnectionsExchangeDataAndFrames) {
  Make();
  // Keeps the first connection alive, since the second Make overwrites pc_ and stack_. The two
  // engine pointers are compared below to make sure that they are two connections.
  std::shared_ptr<PeerConnection> host = pc_;
  PCI* hostStack = stack_;
  Make();
  std::shared_ptr<PeerConnection> viewer = pc_;
  PCI* viewerStack = stack_;
  ASSERT_NE(hostStack, viewerStack);

  // AddStreams takes the capturer, and the test keeps the plain pointer to emit frames through it.
  // The pointer is good only as long as the host holds the stream.
  auto* capturer = new FrameCapturer();
  ASSERT_TRUE(host->AddStreams("desk", "video0", capturer, "", nullptr, false));
  rtc::scoped_refptr<ConnectStreamInterface> early = host->CreateDataChannel("early");
  std::vector<std::pair<int, std::string>> tracks;
  viewer->remoteTrack.connect([&](RtcPeerInterface::MediaTrackType t, const std::string& id) {
    tracks.emplace_back(t, id);
  });
  std::map<std::string, rtc::scoped_refptr<ConnectStreamInterface>> arrived;
  viewer->newStream.connect([&](rtc::scoped_refptr<ConnectStreamInterface> s,
                                const std::string& label) { arrived[label] = s; });

  webrtc::sim::Connect(hostStack, viewerStack);
  rtc::scoped_refptr<ConnectStreamInterface> late = host->CreateDataChannel("rtc");
  Pump();
  EXPECT_EQ(host->GetConnectionState(), RtcPeerInterface::ConnectionConnected);
  EXPECT_EQ(viewer->GetConnectionState(), RtcPeerInterface::ConnectionConnected);
  EXPECT_THAT(tracks, ElementsAre(std::pair<int, std::string>(1, "video0")));

  // Channels made before and after the pairing both cross, open, both ways.
  ASSERT_EQ(arrived.size(), 2u);
  // Both ends write before the one Pump and read after it, so the two messages cross. The label is
  // the text sent forward, which also shows that the two channels are not mixed up.
  for (auto& [label, there] : arrived) {
    rtc::scoped_refptr<ConnectStreamInterface> here = label == "rtc" ? late : early;
    ASSERT_EQ(here->GetState(), rtc::SS_OPEN) << label;
    ASSERT_EQ(there->GetState(), rtc::SS_OPEN) << label;
    size_t written = 0;
    ASSERT_EQ(here->Write(label.data(), label.size(), &written, nullptr), rtc::SR_SUCCESS);
    ASSERT_EQ(there->Write("back", 4, &written, nullptr), rtc::SR_SUCCESS);
    Pump();
    char buffer[64];
    size_t read = 0;
    ASSERT_EQ(there->Read(buffer, sizeof buffer, &read, nullptr), rtc::SR_SUCCESS);
    EXPECT_EQ(std::string(buffer, read), label);
    ASSERT_EQ(here->Read(buffer, sizeof buffer, &read, nullptr), rtc::SR_SUCCESS);
    EXPECT_EQ(std::string(buffer, read), "back");
  }

  // The host's captured frames reach the viewer's renderer.
  auto* signal = viewer->GetRemoteVideoFrameSignal("desk", "video0");
  ASSERT_NE(signal, nullptr);
  std::vector<const BitmapBuffer*> frames;
  signal->connect([&](const BitmapBuffer* b) { frames.push_back(b); });
  BitmapBuffer bitmap;
  capturer->Emit(new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(&bitmap, 8, 8));
  // No Pump is needed: the frame passes through within Emit. The address compared is that of the
  // host's own bitmap, so the picture was handed over without a copy.
  EXPECT_THAT(frames, ElementsAre(&bitmap));

  // The viewer going away leaves the host's sends and frames without a receiver.
  early = nullptr;
  late = nullptr;
  arrived.clear();
  viewer.reset();
  Pump();
  capturer->Emit(new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(&bitmap, 8, 8));
  host.reset();
  Pump();
}

// The arguments are start, minimum and maximum, and one that is not given leaves its bound as it
// is. The values are read back in three places: the global bounds, the live connection and the
// clamping of an estimate.
TEST_F(PeerConnectionTest, SetBitratesChangesOnlyTheGivenBoundsOfLiveConnections) {
  Make();
  pc_->SetBitrates(std::nullopt, std::nullopt, 8000000);
  EXPECT_EQ(webrtc::GetVideoMaxBitrateBps(), 8000000);
  EXPECT_EQ(webrtc::GetVideoMinBitrateBps(), 250000);
  EXPECT_EQ(webrtc::GetVideoStartBitrateBps(), 5000000);
  EXPECT_EQ(webrtc::sim::Record(stack_).maxBitrateBps, 8000000);
  // An estimate is held between the bounds: 12000000 comes down to the new maximum of 8000000, and
  // 100000 goes up to the minimum of 250000.
  EXPECT_EQ(webrtc::CapVideoBitrateEstimate(12000000), 8000000);
  EXPECT_EQ(webrtc::CapVideoBitrateEstimate(100000), 250000);
  // Writes the values this test started from back, since the bounds are global and would otherwise
  // stay at 8000000 for the tests that follow.
  pc_->SetBitrates(5000000, 250000, 20000000);
  EXPECT_EQ(webrtc::sim::Record(stack_).maxBitrateBps, 20000000);
}

}  // namespace
}  // namespace zarn

// --- the real engine, against the in-process viewer ---

namespace zarn {
namespace {

// Builds the form used in an a=fingerprint line: two upper-case hex digits per byte with colons
// between them, so the bytes 0A FF become "0A:FF". The buffer of 4 holds the longest piece, a
// colon, two digits and the closing zero.
std::string Sha256Fingerprint(const std::string& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
    out += hex;
  }
  return out;
}

// Runs the connection on the real library against a viewer in the same process. Work happens on
// the library's threads and in real time, so these tests wait with PumpUntil instead of moving a
// clock, and they check at the end that the library's objects are gone.
class PeerConnectionRealEngineTest : public ::testing::Test {
 protected:
  ~PeerConnectionRealEngineTest() override {
    pc_.reset();
    Pump();
  }

  // Every test's connections share one host identity and port allocator.
  void SetUp() override {
    // Called for its side effect: the first call fixes the count of objects that were there before
    // any of these tests made a connection. A later first call would take a connection's own
    // objects into that count.
    ProcessObjects();
    log_ = Logger::Instance()->CreateComponent("test", {});
    ASSERT_TRUE(GenerateHostIdentity(*log_, cert_, key_));
    allocator_ = new rtc::RefCountedObject<webrtc::PortAllocatorFactory>(rtc::Thread::Current());
  }

  // The host's connection `id` in pc_, recording what it sends in sent_.
  void StartHost(const std::string& id, PCI::IceTransportsType candidates) {
    // Uses no ICE servers. It replaces pc_ but leaves sent_ as it is, so a test that starts more
    // than one host has to clear the list itself.
    pc_ = std::make_shared<PeerConnection>();
    pc_->Init(log_, rtc::Thread::Current(), cert_, key_, {}, allocator_.get(), id, "", candidates);
    pc_->outgoingSignal.connect([this](RtcPeerInterface::PeerSignalType type,
                                       const std::string& peer, const std::string& bytes) {
      sent_.push_back({type, peer, Decode(bytes)});
    });
  }

  // The library objects alive before the first of these tests made a connection: those that live
  // as long as the process (the newer connection's log bridge, when its tests ran first in this
  // process). Every object of a connection goes with it.
  static int64_t ProcessObjects() {
    // The static is set once for the process. It first waits for the library to be idle, so that
    // objects still being torn down by earlier tests are not counted as permanent.
    static const int64_t count = [] {
      zrtc::sim::WaitIdle();
      return zrtc::sim::LiveObjects();
    }();
    return count;
  }

  void Pump() { thread_.ProcessMessages(0); }
  // Hands the viewer's offer to the host and waits for the host's first message.
  void OfferFromViewer(zrtc::sim::Viewer& viewer) {
    // A failed ASSERT ends only this helper, not the test that called it. Callers therefore wrap
    // it in ASSERT_NO_FATAL_FAILURE, as AnswerViewer does.
    ASSERT_TRUE(viewer.valid());
    connect::PeerConnectionMesg offer;
    offer.mutable_sdp()->set_type("offer");
    offer.mutable_sdp()->set_sdp(viewer.CreateOffer());
    pc_->OnReceivedSignalFromPeer("viewer", Encode(offer));
    ASSERT_TRUE(PumpUntil([&] { return !sent_.empty(); }));
  }
  // The same, then hands the host's answer to the viewer.
  void AnswerViewer(zrtc::sim::Viewer& viewer) {
    ASSERT_NO_FATAL_FAILURE(OfferFromViewer(viewer));
    ASSERT_TRUE(viewer.SetAnswer(sent_[0].message.sdp().sdp()));
  }
  // Hands the viewer the host's candidates it has not had yet (the first message sent is the
  // answer).
  void ForwardCandidates(zrtc::sim::Viewer& viewer) {
    // The position is kept between calls, so the function can be called in each round of a wait:
    // candidates are found one by one, and none is handed over twice.
    for (; forwarded_ < sent_.size(); ++forwarded_) {
      const auto& c = sent_[forwarded_].message.ice_candidate();
      viewer.AddCandidate(c.sdp_mid(), c.sdp_mline_index(), c.candidate());
    }
  }
  // Closes the host's connection, drops it and its stream, and waits for the library's
  // connection to go.
  void CloseHost(rtc::scoped_refptr<ConnectStreamInterface>& stream) {
    // The stream is taken by reference so that the caller's own reference is dropped here. The
    // Pump runs what the teardown posted to this thread, and only then does the wait of up to 20 s
    // for the library begin.
    pc_->Close(Reason::NoError);
    stream = nullptr;
    pc_.reset();
    Pump();
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::PeerConnection, 0, 20000));
  }
  // Serves the thread until `done` holds; false after 20 s.
  template <typename F>
  bool PumpUntil(F done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // Measures real time with the steady clock, not the manual one. The condition is checked again
    // after each round before the deadline is, so a result that comes in during the last round
    // still counts.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      thread_.ProcessMessages(10);
    }
    return true;
  }

  rtc::Thread& thread_ = MainThread();
  std::shared_ptr<Logger::LogComponent> log_;
  std::string cert_;
  std::string key_;
  rtc::scoped_refptr<webrtc::PortAllocatorFactory> allocator_;
  std::shared_ptr<PeerConnection> pc_;
  std::vector<Sent> sent_;
  size_t forwarded_ = 1;
};

// Goes the whole way on the real engine: offer, answer, candidates, an open channel and an echo.
// It also checks what the viewer relies on, that the answer names the certificate given to Init.
TEST_F(PeerConnectionRealEngineTest, HostOnlyCandidatesReachTheViewerThatSeesTheHostCertificate) {
  pc_ = std::make_shared<PeerConnection>();
  pc_->Init(log_, rtc::Thread::Current(), cert_, key_, {}, allocator_.get(), "conn-real", "",
            PCI::kHostOnly);
  ASSERT_TRUE(pc_->HasStackConnection());
  pc_->outgoingSignal.connect([this](RtcPeerInterface::PeerSignalType type, const std::string& peer,
                                     const std::string& bytes) {
    sent_.push_back({type, peer, Decode(bytes)});
  });
  rtc::scoped_refptr<ConnectStreamInterface> stream;
  pc_->newStream.connect(
      [&](rtc::scoped_refptr<ConnectStreamInterface> s, const std::string&) { stream = s; });

  {
    zrtc::sim::ViewerOptions options;
    options.channels = "rtc";
    zrtc::sim::Viewer viewer(options);
    ASSERT_NO_FATAL_FAILURE(OfferFromViewer(viewer));
    ASSERT_EQ(sent_[0].type, RtcPeerInterface::PeerSignalDescription);
    const std::string answer = sent_[0].message.sdp().sdp();
    // The fingerprint is calculated from the certificate's own bytes, independently of the
    // library, so an answer made with another certificate would fail here.
    EXPECT_NE(answer.find("a=fingerprint:sha-256 " + Sha256Fingerprint(cert_)), std::string::npos)
        << answer;
    ASSERT_TRUE(viewer.SetAnswer(answer));

    size_t forwarded = 1;
    int candidates = 0;
    // A wait of 0 only asks for the viewer's state. Blocking there would keep this thread from
    // serving the host's tasks, and the connection could not come up. The stream is part of the
    // condition because the channel may be announced later than the connected state.
    const bool connected = PumpUntil([&] {
      for (; forwarded < sent_.size(); ++forwarded) {
        const auto& c = sent_[forwarded].message.ice_candidate();
        EXPECT_NE(c.candidate().find(" typ host"), std::string::npos) << c.candidate();
        viewer.AddCandidate(c.sdp_mid(), c.sdp_mline_index(), c.candidate());
        ++candidates;
      }
      return viewer.WaitState(true, 0) && stream != nullptr;
    });
    ASSERT_TRUE(connected);
    EXPECT_GT(candidates, 0);

    // "rtc" echoes what the viewer sends.
    struct Echo : sigslot::has_slots<> {
      // Reads until nothing is left, because one read event may stand for more bytes than the
      // buffer holds.
      void On(rtc::StreamInterface* s, int events, int) {
        if (!(events & rtc::SE_READ)) return;
        char buffer[256];
        size_t read = 0;
        while (s->Read(buffer, sizeof buffer, &read, nullptr) == rtc::SR_SUCCESS) {
          size_t written = 0;
          s->Write(buffer, read, &written, nullptr);
        }
      }
    } echo;
    // The echo is connected before the wait for the open state, so that no read event can come
    // before there is someone to handle it.
    stream->SignalEvent.connect(&echo, &Echo::On);
    ASSERT_TRUE(PumpUntil([&] { return stream->GetState() == rtc::SS_OPEN; }));
    ASSERT_TRUE(viewer.Send("rtc", "ping"));
    std::string message;
    ASSERT_TRUE(PumpUntil([&] { return viewer.WaitMessage("rtc", &message, 0); }));
    EXPECT_EQ(message, "ping");

    pc_->Close(Reason::NoError);
    stream = nullptr;
    pc_.reset();
    Pump();
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::PeerConnection, 0, 20000));
}

// A viewer speaks first on "rtc" (its PeerInfo) as soon as its channel opens, possibly before
// the host has taken the channel the library announced: that message reaches the host too.
TEST_F(PeerConnectionRealEngineTest, TheViewersFirstMessageAsTheChannelOpensIsNotLost) {
  StartHost("conn-first", PCI::kHostOnly);
  rtc::scoped_refptr<ConnectStreamInterface> stream;
  pc_->newStream.connect(
      [&](rtc::scoped_refptr<ConnectStreamInterface> s, const std::string&) { stream = s; });

  zrtc::sim::Viewer viewer({.channels = "rtc"});
  ASSERT_NO_FATAL_FAILURE(AnswerViewer(viewer));
  ASSERT_TRUE(PumpUntil([&] {
    ForwardCandidates(viewer);
    return viewer.WaitState(true, 0);
  }));
  // The host's thread waits while the channel opens and the viewer speaks.
  ASSERT_TRUE(viewer.WaitChannelOpen("rtc", 20000));
  // Nothing has served the host's thread since the loop above ended, so the host may not have
  // handled the channel's announcement when this message arrives. The message has to be kept until
  // the stream exists.
  ASSERT_TRUE(viewer.Send("rtc", "first"));

  std::string received;
  EXPECT_TRUE(PumpUntil([&] {
    // Polls the stream instead of waiting for an event, since the data may have arrived before a
    // slot could be connected. The text is collected over several rounds, because it need not come
    // in one piece.
    if (!stream || stream->GetState() != rtc::SS_OPEN) return false;
    char buffer[64];
    size_t read = 0;
    while (stream->Read(buffer, sizeof buffer, &read, nullptr) == rtc::SR_SUCCESS)
      received.append(buffer, read);
    return received == "first";
  })) << "received: "
      << received;
  CloseHost(stream);
}

// The session writes its first message (its PeerInfo) from the new-stream signal, which the
// connection posts when the peer's channel is announced. The channel is open by then, so the
// message goes out at once: a refused write would wait for the host's next write (its ping, up
// to 30 s later) before the viewer could sign in.
TEST_F(PeerConnectionRealEngineTest, TheHostsFirstMessageOnThePeersChannelGoesOutAtOnce) {
  StartHost("conn-speaks", PCI::kHostOnly);
  rtc::scoped_refptr<ConnectStreamInterface> stream;
  // Both results start with values that the checks below refuse, so a signal that was never raised
  // cannot pass as a success.
  rtc::StreamState stateAtSignal = rtc::SS_CLOSED;
  rtc::StreamResult written = rtc::SR_ERROR;
  pc_->newStream.connect([&](rtc::scoped_refptr<ConnectStreamInterface> s, const std::string&) {
    stream = s;
    // State and write result are taken inside the slot. Looking at them after the wait would miss
    // the point, for a channel that opened a moment later would look the same.
    stateAtSignal = s->GetState();
    size_t count = 0;
    written = s->Write("hello", 5, &count, nullptr);
  });

  zrtc::sim::Viewer viewer({.channels = "rtc"});
  ASSERT_NO_FATAL_FAILURE(AnswerViewer(viewer));
  ASSERT_TRUE(PumpUntil([&] {
    ForwardCandidates(viewer);
    return stream != nullptr;
  }));
  EXPECT_EQ(stateAtSignal, rtc::SS_OPEN);
  EXPECT_EQ(written, rtc::SR_SUCCESS);
  std::string message;
  EXPECT_TRUE(PumpUntil([&] { return viewer.WaitMessage("rtc", &message, 0); }));
  EXPECT_EQ(message, "hello");

  CloseHost(stream);
}

// The bitrate bounds are process-wide: a viewer that connects after another has left changes
// them while the closed connection of the first may still be held. The library stops the process
// on a bitrate change made to a closed connection ("Check failed: call_.get()").
TEST_F(PeerConnectionRealEngineTest, BitrateChangesReachOnlyConnectionsThatAreNotClosed) {
  // Two hosts are alive at the same time, one closed but still held and one open. A change of the
  // bounds must reach the open one alone; the journal of library calls is the witness.
  zrtc::sim::ViewerOptions options;
  options.channels = "rtc";
  zrtc::sim::Viewer firstViewer(options);
  zrtc::sim::Viewer secondViewer(options);

  // A connection that has answered its viewer's offer, so that the library holds one.
  const auto answered = [&](const std::string& id, zrtc::sim::Viewer& viewer) {
    auto pc = std::make_shared<PeerConnection>();
    pc->Init(log_, rtc::Thread::Current(), cert_, key_, {}, allocator_.get(), id, "",
             PCI::kHostOnly);
    bool answer = false;
    pc->outgoingSignal.connect(
        [&answer](RtcPeerInterface::PeerSignalType type, const std::string&, const std::string&) {
          // Once set, the flag stays set, so candidates sent after the answer do not clear it.
          answer = answer || type == RtcPeerInterface::PeerSignalDescription;
        });
    connect::PeerConnectionMesg offer;
    offer.mutable_sdp()->set_type("offer");
    offer.mutable_sdp()->set_sdp(viewer.CreateOffer());
    pc->OnReceivedSignalFromPeer("viewer", Encode(offer));
    EXPECT_TRUE(PumpUntil([&] { return answer; })) << id;
    // The slot holds a reference to the local answer flag, which ends with this function while the
    // connection lives on. Left connected, the next signal would write to a dead variable.
    pc->outgoingSignal.disconnect_all();
    return pc;
  };

  std::shared_ptr<PeerConnection> first = answered("conn-first", firstViewer);
  first->Close(Reason::NoError);  // left, still held
  Pump();
  pc_ = answered("conn-second", secondViewer);
  // Emptied after both connections are set up, so that bitrate calls made during their setup
  // cannot be mistaken for the one under test.
  zrtc::sim::ClearJournal();
  pc_->SetBitrates(std::nullopt, std::nullopt, 7000000);
  // The minimum was not given, so the line is expected to carry the bound already in force,
  // 250000, next to the new maximum.
  const std::string line = "ZRTC_PeerConnection_SetBitrate min=250000 max=7000000";
  ASSERT_TRUE(PumpUntil([&] { return zrtc::sim::Journal().find(line) != std::string::npos; }));

  // Once both are gone every task of their engines has run: the change was made once.
  pc_->Close(Reason::NoError);
  pc_.reset();
  first.reset();
  Pump();
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::PeerConnection, 0, 20000));
  const std::string journal = zrtc::sim::Journal();
  // The first and the last match being at the same place means that the line occurs once. Had the
  // closed connection been changed too, there would be two matches.
  EXPECT_EQ(journal.find(line), journal.rfind(line)) << journal;
  // The maximum is global, so it is put back for the tests that follow.
  webrtc::SetVideoMaxBitrateBps(20000000);
}

// Sends pictures one way and a tone the other way over one connection. The zero-delay switch is
// set before the connection exists, because it counts when a receiver is made, and it is put back
// near the end.
TEST_F(PeerConnectionRealEngineTest, VideoGoesOutAndTheViewersAudioPlaysBack) {
  webrtc::SetZeroJitterDelay(true);

  pc_ = std::make_shared<PeerConnection>();
  pc_->Init(log_, rtc::Thread::Current(), cert_, key_, {}, allocator_.get(), "conn-media", "",
            PCI::kHostOnly);
  ASSERT_TRUE(pc_->HasStackConnection());
  pc_->outgoingSignal.connect([this](RtcPeerInterface::PeerSignalType type, const std::string& peer,
                                     const std::string& bytes) {
    sent_.push_back({type, peer, Decode(bytes)});
  });
  // Atomic because the test reads it while the engine may be calling the encoder from another
  // thread.
  std::atomic<int> encoded{0};
  int encoders = 0;
  pc_->createEncoder.connect([&](webrtc::VideoCodecType type, webrtc::VideoEncoder** out) {
    EXPECT_EQ(type, webrtc::kVideoCodecVP8);
    ++encoders;
    *out = new test::LegacyVp8TestEncoder(&encoded);
  });
  std::vector<std::pair<int, std::string>> tracks;
  pc_->remoteTrack.connect([&](RtcPeerInterface::MediaTrackType t, const std::string& id) {
    tracks.emplace_back(t, id);
  });
  auto* capturer = new FrameCapturer();
  ASSERT_TRUE(pc_->AddStreams("desk", "video0", capturer, "", nullptr, false));
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  pc_->SetAudioPuller(puller, TimeVal());

  {
    zrtc::sim::Viewer viewer({.channels = "rtc", .receiveVideo = true, .toneHz = 440});
    ASSERT_NO_FATAL_FAILURE(AnswerViewer(viewer));

    // Frames go out from the capturer while the test waits for the viewer to decode some and for
    // the tone to come back through the puller.
    int index = 0;
    bool heard = false;
    std::vector<int16_t> out(480 * 2, 0);
    // Each round does a little of everything: it hands over new candidates, emits one picture once
    // the viewer is connected, and tries the audio until a sample other than 0 shows up. heard
    // stays true from then on, so the two directions need not succeed in the same round.
    const bool flowed = PumpUntil(
        [&] {
          ForwardCandidates(viewer);
          if (!viewer.WaitState(true, 0)) return false;
          capturer->Emit(test::MakeTestPicture(320, 240, index++));
          if (!heard && puller->active.Get()) {
            puller->pull(RDClientAudioStreamDescription{}, 480, out.data());
            heard = std::any_of(out.begin(), out.end(), [](int16_t v) { return v != 0; });
          }
          return heard && viewer.WaitFrames(5, 0);
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(flowed) << "encoded " << encoded << ", heard " << heard << "\n"
                        << zrtc::sim::Journal().substr(0, 6000);
    EXPECT_EQ(encoders, 1);
    EXPECT_GE(encoded, 5);
    ASSERT_FALSE(tracks.empty());
    EXPECT_EQ(tracks[0].first, RtcPeerInterface::MediaTrackAudio);
    // The zero-jitter switch reached the viewer's audio receiver.
    EXPECT_NE(zrtc::sim::Journal().find("ZRTC_RtpReceiver_SetJitterBufferMinimumDelay 0.000000"),
              std::string::npos);

    pc_->Close(Reason::NoError);
    pc_.reset();
    Pump();
  }
  webrtc::SetZeroJitterDelay(false);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::PeerConnection, 0, 20000));
  // The puller outlives the connection and gets nothing from it afterwards.
  std::vector<int16_t> out(480 * 2, -1);
  // The -1 values have to survive the pull. A handler still connected to the destroyed connection
  // would overwrite them or use freed memory.
  puller->pull(RDClientAudioStreamDescription{}, 480, out.data());
  EXPECT_EQ(out[0], -1);
}

// The host's sound, added after the first answer, takes the audio section the viewer's offer
// made: the offer that adds it keeps that section sending and receiving, so the viewer's sound
// goes on arriving; the video section is sent only (its direction dropped from what is sent).
TEST_F(PeerConnectionRealEngineTest, TheOfferAddingTheHostsSoundKeepsTheViewersSound) {
  StartHost("conn-sound", PCI::kHostOnly);
  zrtc::sim::Viewer viewer(
      {.channels = "rtc", .receiveVideo = true, .receiveAudio = true, .toneHz = 440});
  ASSERT_NO_FATAL_FAILURE(AnswerViewer(viewer));

  test::TestAudioTrack sound;
  ASSERT_TRUE(pc_->AddStreams("desk", "video0", new FrameCapturer(), "audio0", &sound, false));
  // Looks for the first offer behind the answer at index 0. Candidate messages lie in between and
  // are passed over, since their description type is empty. The pointer leads into sent_, which
  // may move as messages are added, so the text is copied right after the wait.
  const auto later = [&]() -> const Sent* {
    for (size_t i = 1; i < sent_.size(); ++i)
      if (sent_[i].message.sdp().type() == "offer") return &sent_[i];
    return nullptr;
  };
  ASSERT_TRUE(PumpUntil([&] { return later() != nullptr; }));
  const std::string sdp = later()->message.sdp().sdp();
  // Cuts out one media section, from its m= line up to the next one. For the last section the
  // search finds nothing, the length becomes far too large, and substr then stops at the end of
  // the text. A missing section gives an empty string.
  const auto section = [&](const std::string& kind) {
    const size_t at = sdp.find("m=" + kind);
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find("\r\nm=", at) - at);
  };
  EXPECT_NE(section("audio").find("a=sendrecv"), std::string::npos) << sdp;
  // The search text is a prefix of both a=sendrecv and a=sendonly, so this one check rules out
  // either direction line in the video section.
  EXPECT_EQ(section("video").find("a=send"), std::string::npos) << sdp;
  // The connection goes before the track it holds, while the library may still be applying
  // that offer: the description call leaves nothing of the library behind (but the viewer, still
  // held here).
  pc_->Close(Reason::NoError);
  pc_.reset();
  Pump();
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, ProcessObjects() + 1, 20000))
      << zrtc::sim::LiveKinds();
}

// One header extension id with two meanings in the offer's bundle: the engine would answer, then
// fail the offer that adds the desktop's track. The offer is refused at once and the viewer told;
// numbered once across the bundle, the same offer is served and the renegotiation goes through.
TEST_F(PeerConnectionRealEngineTest, AnOfferGivingOneExtensionIdTwoMeaningsInItsBundleIsRefused) {
  // Runs prepared offers through a fresh host each time. The log capture is made anew and sent_ is
  // emptied in each round, so that neither a line nor a message of one case can satisfy the next.
  for (const test::AiortcOfferCase& c : test::AiortcOfferCases()) {
    SCOPED_TRACE(c.name);
    test::ScopedLogCapture logs;
    sent_.clear();
    StartHost("conn-extmap", PCI::kHostOnly);
    std::vector<int> closes;
    pc_->closed.connect([&](RtcPeerInterface::CloseReason r) { closes.push_back(r); });
    connect::PeerConnectionMesg offer;
    offer.mutable_sdp()->set_type("offer");
    offer.mutable_sdp()->set_sdp(c.offer);
    pc_->OnReceivedSignalFromPeer("viewer", Encode(offer));
    const auto offers = [&] {
      return std::count_if(sent_.begin(), sent_.end(),
                           [](const Sent& s) { return s.message.sdp().type() == "offer"; });
    };
    if (c.refused) {
      // Checked without pumping first: the refusal, the message to the viewer and the closed
      // signal all happen within the call that delivered the offer.
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(sent_[0].type, RtcPeerInterface::PeerSignalClose);
      EXPECT_EQ(sent_[0].message.close().reason(), Reason::CouldNotParseMessage);
      EXPECT_EQ(closes, std::vector<int>{Reason::CouldNotParseMessage});
      EXPECT_TRUE(logs->Contains(test::kAiortcOfferRefusedLine));
    } else {
      ASSERT_TRUE(PumpUntil([&] { return !sent_.empty(); }));
      EXPECT_EQ(sent_[0].message.sdp().type(), "answer");
      ASSERT_TRUE(pc_->AddStreams("desk", "video0", new FrameCapturer(), "", nullptr, false));
      // Adding the stream makes the connection renegotiate, which shows up as exactly one offer
      // among the messages; the answer and the candidates are not counted.
      ASSERT_TRUE(PumpUntil([&] { return offers() == 1; }));
      // The offer goes out before the engine applies it: its outcome comes as a signalling change.
      EXPECT_TRUE(PumpUntil([&] { return logs->Contains("Signaling State: Stable->LocalOffer"); }));
      EXPECT_TRUE(closes.empty());
    }
    EXPECT_FALSE(logs->Contains("Local Session description failured"));
    // The connection goes before the round ends, because its closed slot refers to the local list
    // of this round.
    pc_->Close(Reason::NoError);
    pc_.reset();
    Pump();
  }
}

}  // namespace
}  // namespace zarn

// --- against aiortc, and many connections at once ---

namespace zarn {
namespace {

// Uses a viewer in another process, built on another WebRTC implementation, so that the two ends
// do not merely agree with themselves. It needs a connection, an echo over "rtc" and decoded
// pictures.
TEST_F(PeerConnectionRealEngineTest, AnAiortcOfferIsAnsweredAndRtcEchoes) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  StartHost("conn-aiortc", PCI::kAll);
  rtc::scoped_refptr<ConnectStreamInterface> stream;
  pc_->newStream.connect(
      [&](rtc::scoped_refptr<ConnectStreamInterface> s, const std::string& label) {
        if (label == "rtc") stream = s;
      });
  // The desktop stream, encoded by a VP8 encoder given through the create-encoder signal.
  std::atomic<int> encoded{0};
  pc_->createEncoder.connect([&](webrtc::VideoCodecType, webrtc::VideoEncoder** out) {
    *out = new test::LegacyVp8TestEncoder(&encoded);
  });
  auto* capturer = new FrameCapturer();
  ASSERT_TRUE(pc_->AddStreams("desk", "video0", capturer, "", nullptr, false));

  test::AiortcViewerEnd viewer;  // its answer and candidates go through Write, not the link
  ASSERT_TRUE(viewer.Start(ZARN_AIORTC_VIEWER, {"--sendonly-by-default"}));
  const nlohmann::json offer = viewer.Read(30000);
  ASSERT_TRUE(offer.is_object());
  ASSERT_EQ(offer.value("type", ""), "offer");
  // An offer without the zrtc flag: the legacy road.
  connect::PeerConnectionMesg message;
  message.mutable_sdp()->set_type("offer");
  message.mutable_sdp()->set_sdp(offer.value("sdp", ""));
  pc_->OnReceivedSignalFromPeer("aiortc", Encode(message));
  ASSERT_TRUE(PumpUntil([&] { return !sent_.empty(); }));
  ASSERT_EQ(sent_[0].message.sdp().type(), "answer");
  viewer.Write({{"type", "answer"}, {"sdp", sent_[0].message.sdp().sdp()}});

  std::string echoed;
  struct Reader : sigslot::has_slots<> {
    std::string* out;
    void On(rtc::StreamInterface* s, int events, int) {
      if (!(events & rtc::SE_READ)) return;
      char buffer[256];
      size_t read = 0;
      while (s->Read(buffer, sizeof buffer, &read, nullptr) == rtc::SR_SUCCESS) {
        out->append(buffer, read);
      }
    }
  } reader;
  reader.out = &echoed;
  size_t forwarded = 1;
  bool wrote = false;
  int index = 0;
  int echoedAt = -1;
  const bool done = PumpUntil(
      [&] {
        for (; forwarded < sent_.size(); ++forwarded) {
          const auto& c = sent_[forwarded].message.ice_candidate();
          // An empty candidate line is passed over and not written to the viewer.
          if (c.candidate().empty()) continue;
          viewer.Write({{"type", "candidate"},
                        {"mid", c.sdp_mid()},
                        {"index", c.sdp_mline_index()},
                        {"candidate", c.candidate()}});
        }
        // The reader is connected before the write so that the echo cannot slip past it. wrote
        // keeps the greeting to one, although this code runs again in each round.
        if (stream && !wrote && stream->GetState() == rtc::SS_OPEN) {
          stream->SignalEvent.connect(&reader, &Reader::On);
          size_t written = 0;
          stream->Write("hello", 5, &written, nullptr);
          wrote = true;
        }
        if (pc_->GetConnectionState() == RtcPeerInterface::ConnectionConnected) {
          capturer->Emit(test::MakeTestPicture(320, 240, index++));
        }
        // Some three hundred frames after the echo, so that the viewer has decoded a few.
        if (echoed == "hello" && echoedAt < 0) echoedAt = encoded;
        return echoedAt >= 0 && encoded >= echoedAt + 300;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(done) << "echoed: " << echoed << ", encoded " << encoded;
  EXPECT_EQ(pc_->GetConnectionState(), RtcPeerInterface::ConnectionConnected);
  // Asks the viewer for its result, which is read next. It counts one echo and the pictures it
  // decoded; 30 are enough, since pictures sent early may be lost or not yet decodable.
  viewer.Write({{"type", "done"}});
  const nlohmann::json result = viewer.Read(30000);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.value("echoed", 0), 1);
  EXPECT_GE(result.value("frames", 0), 30) << "encoded " << encoded;
  pc_->Close(Reason::NoError);
}

// Opens all connections on one thread, keeps data moving over those already open, and then closes
// them together. What it looks for is a hang or an object left over when many teardowns overlap.
TEST_F(PeerConnectionRealEngineTest, FiftyConnectionsOpenAndCloseWhileDataFlows) {
  constexpr int kConnections = 50;

  // Each peer is held through a unique_ptr because its slots keep the plain address. Stored by
  // value, the peers would move when the vector grows and the slots would point at the old place.
  struct Peer {
    std::shared_ptr<PeerConnection> pc;
    std::unique_ptr<zrtc::sim::Viewer> viewer;
    std::vector<Sent> sent;
    size_t forwarded = 1;
    rtc::scoped_refptr<ConnectStreamInterface> stream;
    bool answered = false;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  zrtc::sim::ViewerOptions options;
  options.channels = "rtc";
  for (int i = 0; i < kConnections; ++i) {
    auto peer = std::make_unique<Peer>();
    Peer* p = peer.get();
    p->pc = std::make_shared<PeerConnection>();
    p->pc->Init(log_, rtc::Thread::Current(), cert_, key_, {}, allocator_.get(),
                "conn-" + std::to_string(i), "", PCI::kHostOnly);
    p->pc->outgoingSignal.connect([p](RtcPeerInterface::PeerSignalType type,
                                      const std::string& peerId, const std::string& bytes) {
      p->sent.push_back({type, peerId, Decode(bytes)});
    });
    p->pc->newStream.connect(
        [p](rtc::scoped_refptr<ConnectStreamInterface> s, const std::string&) { p->stream = s; });
    p->viewer = std::make_unique<zrtc::sim::Viewer>(options);
    connect::PeerConnectionMesg offer;
    offer.mutable_sdp()->set_type("offer");
    offer.mutable_sdp()->set_sdp(p->viewer->CreateOffer());
    p->pc->OnReceivedSignalFromPeer("viewer", Encode(offer));
    peers.push_back(std::move(peer));
  }

  // Every connection answers and gets its channel; each open stream keeps sending.
  int open = 0;
  const bool allOpen = PumpUntil(
      [&] {
        // Counted anew in each round, so the wait ends only when all 50 are open at the same
        // moment, not when each has been open once.
        open = 0;
        for (auto& p : peers) {
          // answered takes the viewer's result, so an answer that was not accepted is tried again
          // in the next round. Candidates are held back until it is set.
          if (!p->answered && !p->sent.empty()) {
            p->answered = p->viewer->SetAnswer(p->sent[0].message.sdp().sdp());
          }
          for (; p->answered && p->forwarded < p->sent.size(); ++p->forwarded) {
            const auto& c = p->sent[p->forwarded].message.ice_candidate();
            p->viewer->AddCandidate(c.sdp_mid(), c.sdp_mline_index(), c.candidate());
          }
          if (p->stream && p->stream->GetState() == rtc::SS_OPEN) {
            ++open;
            size_t written = 0;
            // The result of the write is not looked at: the aim is traffic during the setup of the
            // others, and a refused write does no harm to that.
            p->stream->Write("frame", 5, &written, nullptr);
          }
        }
        return open == kConnections;
      },
      std::chrono::seconds(180));  // fifty ICE checks share a loaded machine
  EXPECT_TRUE(allOpen) << open << " of " << kConnections << " open";

  // Closing while data flows: no hang, nothing left behind.
  for (auto& p : peers) {
    // A last message goes out directly before each Close, so that the connections are closed with
    // data still under way. All are closed before the first one is released.
    size_t written = 0;
    if (p->stream) p->stream->Write("last", 4, &written, nullptr);
    p->pc->Close(Reason::NoError);
  }
  for (auto& p : peers) {
    p->stream = nullptr;
    p->pc.reset();
  }
  Pump();
  // Has to come before the count: the viewers are part of the peers and hold library objects of
  // their own. The count takes in all kinds, and the permanent objects noted at the start are the
  // number it has to come back to.
  peers.clear();
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, ProcessObjects(), 30000))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All) - ProcessObjects()
      << " zrtc objects alive: " << zrtc::sim::LiveKinds();
}

}  // namespace
}  // namespace zarn
