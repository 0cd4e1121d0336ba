/*
 * Drives the connections server with fake connections, so that routing, tunnels and statistics can
 * be checked without a real rtc stack. The fixture installs a factory that makes a FakePeer for
 * each connection; tests send serialized messages through OnPeerSignal, then look at what the
 * fakes recorded or raise the fakes' signals themselves. Work on the server goes through
 * thread_.Run, and the fixture's slots collect what it reports. Closing and erasing are posted, so
 * a test must call Drain before it checks their effect. The last test stands apart and checks the
 * generated identity.
 */
#include "zarn/protocol/rtc/peer/PeerConnectionsServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/x509.h>

#include <regex>
#include <set>

#include "rtc/Thread.h"
#include "testing/LoopbackServer.h"
#include "testing/RtcTestThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/DelimitedFrames.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/protocol/rtc/peer/testing/FakeStream.h"
#include "zarn/protocol/rtc/peer/testing/NullRtcPeer.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

using test::Delimited;
using test::FakeStream;

// A connection that records what the server does with it; the test raises its signals.
class FakePeer : public test::NullRtcPeer {
 public:
  FakePeer(std::string connectionId, bool zrtc)
      : connectionId_(std::move(connectionId)), zrtc_(zrtc) {}

  void OnReceivedSignalFromPeer(const std::string& peerId, const std::string& message) override {
    // The first sender becomes the id that GetPeerId reports; later senders do not change it.
    if (peerId_.empty()) peerId_ = peerId;
    messages.push_back(message);
  }
  bool OwnsStream(const rtc::StreamInterface* stream) override { return streams.count(stream) > 0; }
  const std::string& GetPeerId() override { return peerId_; }
  const std::string& GetConnectionId() override { return connectionId_; }
  const std::string& GetSecondId() override { return secondId_; }
  // Only records the reason. The connection stays in the server until the test raises `closed`
  // itself, which lets the two steps be checked apart.
  void Close(CloseReason reason) override { closeReasons.push_back(reason); }
  bool IsZrtcConnection() override { return zrtc_; }

  // Opens a data channel: the stream is this connection's and is announced.
  rtc::scoped_refptr<FakeStream> OpenChannel(const std::string& label) {
    auto stream = FakeStream::Create();
    // The stream is registered before it is announced, so OwnsStream already answers true if a
    // slot asks during newStream. The set holds bare pointers as keys; the returned reference is
    // what the caller keeps.
    streams.insert(stream.get());
    newStream(stream, label);
    return stream;
  }

  std::vector<std::string> messages;
  std::vector<CloseReason> closeReasons;
  std::set<const rtc::StreamInterface*> streams;

 private:
  std::string peerId_;
  std::string connectionId_;
  std::string secondId_;
  bool zrtc_;
};

// Gives three kinds of offer: flag true, flag false, and no flag field at all for an empty
// optional. The short sdp is enough because FakePeer never parses it.
std::string Offer(std::optional<bool> zrtc) {
  connect::PeerConnectionMesg message;
  message.mutable_sdp()->set_type("offer");
  message.mutable_sdp()->set_sdp("v=0");
  if (zrtc) message.mutable_sdp()->set_rtcv2(*zrtc);
  return Delimited(message);
}

std::string Candidate() {
  connect::PeerConnectionMesg message;
  message.mutable_ice_candidate()->set_candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host");
  return Delimited(message);
}

std::string CloseMesg() {
  connect::PeerConnectionMesg message;
  // Touching the mutable accessor is enough to mark the empty submessage as present, which makes
  // this a close message.
  message.mutable_close();
  return Delimited(message);
}

// The has_slots base lets the member functions be connected to the server's sigslot signals. Most
// recorded fields are written on the rtc thread inside Run and read after it returns;
// tunnelFailures_ has its own mutex.
class PeerConnectionsServerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override { MakeServer(); }
  void TearDown() override {
    // The server is destroyed on the thread it works on. The log rules are cleared afterwards
    // because the logger is shared by the whole process and would carry Debug into the next test.
    thread_.Run([this] { server_.reset(); });
    Logger::Instance()->ApplyRegexRules({});
  }

  void MakeServer() {
    thread_.Run([this] {
      // Tests that change the log rules call MakeServer again, so any earlier server goes first.
      // The recorded fields are not cleared here.
      server_.reset();
      server_ = std::make_unique<PeerConnectionsServer>(log_);
      server_->messageRunner.SetThread(rtc::Thread::Current());
      server_->SetPeerFactory([this](PeerConnectionsServer::PeerCreation& creation) {
        creations_.push_back(creation.connectionId);
        lastZrtc_ = creation.useZrtc;
        lastFactory_ = creation.portAllocatorFactory;
        auto peer = std::make_shared<FakePeer>(creation.connectionId, creation.useZrtc);
        // The test shares ownership, so a fake can still be inspected after the server has erased
        // its connection.
        peers_[creation.connectionId] = peer;
        return peer;
      });
      server_->SignalConnectionsChanged.connect(this, &PeerConnectionsServerTest::OnChanged);
      server_->SignalTunnelFailure.connect(this, &PeerConnectionsServerTest::OnTunnelFailure);
      server_->newStream.connect([this](std::shared_ptr<RtcPeerInterface> connection,
                                        rtc::scoped_refptr<ConnectStreamInterface>,
                                        const std::string& label) {
        announced_.push_back(connection->GetConnectionId() + "/" + label);
      });
      server_->factoryRequest.connect([this](auto&, auto&) { ++factoryRequests_; });
      server_->peerSignal.connect([this](RtcPeerInterface::PeerSignalType type,
                                         const std::string& peerId, const std::string& id,
                                         const std::string& message, const std::string&) {
        // One line for each signal, such as "1 peer-2 c2 answer": type, peer id, connection id,
        // message.
        outgoing_.push_back(std::to_string(type) + " " + peerId + " " + id + " " + message);
      });
    });
  }
  void OnChanged() { ++changes_; }
  void OnTunnelFailure(PeerConnectionsServer*, const PeerConnectionsServer::TunnelFailureInfo& info,
                       bool& retry) {
    std::lock_guard lock(mutex_);
    tunnelFailures_.push_back(info.name + ":" + std::to_string(info.retries));
    // Declining the retry makes the first failure final, so a test sees one entry with a retry
    // count of 0.
    retry = false;
  }
  void Signal(const std::string& peer, const std::string& id, const std::string& message) {
    thread_.Run([&] { server_->OnPeerSignal(peer, id, message); });
  }
  // Returns once the tasks the server posted so far have run (posts run in order; a Send to the
  // thread may overtake them).
  void Drain() {
    Event ran;
    // The event is set by a task queued behind those already posted. Tasks that these post in turn
    // are not waited for, and a timeout fails the test without stopping its caller.
    thread_.Run([&] { server_->messageRunner.RunAsync([&] { ran.Set(); }); });
    ASSERT_TRUE(ran.Wait(TimeVal::FromSeconds(20), false));
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    thread_.Run([&] {
      // Ids are copied as strings on the rtc thread, so no connection pointer leaves it.
      for (RtcPeerInterface* c : server_->GetPeerConnections()) ids.push_back(c->GetConnectionId());
    });
    return ids;
  }

  // Declared first, so it captures the log from before the server is made until after everything
  // else is gone.
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("rtcproxy", {});
  rtc::test::RtcTestThread thread_;
  std::unique_ptr<PeerConnectionsServer> server_;
  std::map<std::string, std::shared_ptr<FakePeer>> peers_;
  std::vector<std::string> creations_;
  std::vector<std::string> announced_;
  std::vector<std::string> outgoing_;
  std::mutex mutex_;
  std::vector<std::string> tunnelFailures_;
  rtc::scoped_refptr<ProxyEnabledPortAllocatorFactory> lastFactory_;
  bool lastZrtc_ = false;
  int factoryRequests_ = 0;
  int changes_ = 0;
};

TEST_F(PeerConnectionsServerTest, RoutesByConnectionIdAndPeerIdAndCreatesOnOffersOnly) {
  Signal("peer-1", "c1", Offer(true));
  ASSERT_EQ(creations_, std::vector<std::string>{"c1"});
  EXPECT_TRUE(lastZrtc_);
  EXPECT_EQ(factoryRequests_, 1);
  // A zrtc connection gets no port allocator factory; the offers below, for the older stack, do.
  EXPECT_EQ(lastFactory_.get(), nullptr);
  EXPECT_TRUE(peers_["c1"]->IsZrtcConnection());

  for (std::optional<bool> flag : {std::optional<bool>(false), std::optional<bool>()}) {
    // This tests whether the flag is present, not its value: an explicit false gives "c2", a
    // missing flag "c3".
    const std::string id = flag ? "c2" : "c3";
    Signal("peer-2", id, Offer(flag));
    EXPECT_FALSE(lastZrtc_);
    EXPECT_FALSE(peers_[id]->IsZrtcConnection());
    ASSERT_NE(lastFactory_.get(), nullptr);
  }
  // Still one: the two offers without zrtc did not ask for a factory.
  EXPECT_EQ(factoryRequests_, 1);
  EXPECT_EQ(changes_, 3);

  // A second offer and a candidate for c1 reach the same connection.
  Signal("peer-1", "c1", Offer(true));
  Signal("peer-1", "c1", Candidate());
  EXPECT_EQ(creations_.size(), 3u);
  // Three messages: the offer that created the connection is delivered to it as well, then the
  // second offer and the candidate.
  EXPECT_EQ(peers_["c1"]->messages.size(), 3u);

  // Another peer id is dropped; unknown ids are dropped without creating anything.
  Signal("intruder", "c1", Candidate());
  EXPECT_EQ(peers_["c1"]->messages.size(), 3u);
  EXPECT_TRUE(capture_->Contains(
      "Dropping message because peer id isn't exepected: peer-1, actual: intruder", "pc_server"));
  // A close for an unknown id has its own log line. The candidate and the undecodable bytes both
  // count as "not an offer", hence the count of 2 below.
  Signal("peer-1", "gone", CloseMesg());
  Signal("peer-1", "gone", Candidate());
  Signal("peer-1", "gone", "\x05garbage");
  EXPECT_TRUE(capture_->Contains("Ignoring close message from peer: gone", "pc_server"));
  const auto messages = capture_->Messages("pc_server");
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Dropping peer signal: Could not find the connection id(gone) and msg is "
                       "not an offer"),
            2);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"c1", "c2", "c3"}));

  // What a connection sends goes out with its ids.
  thread_.Run([&] {
    peers_["c2"]->outgoingSignal(RtcPeerInterface::PeerSignalDescription, "peer-2", "answer");
  });
  EXPECT_EQ(outgoing_, std::vector<std::string>{"1 peer-2 c2 answer"});
}

TEST_F(PeerConnectionsServerTest, PortRangeReachesTheAllocatorOnlyWhenSetAndOrdered) {
  struct Case {
    int32_t min, max;
    int expectedMin, expectedMax;
  };
  // In turn: ordered, reversed, no minimum, no maximum, and a range of one port. The expected 0, 0
  // is the allocator's own range, left untouched.
  const Case cases[] = {
      {35385, 45385, 35385, 45385}, {45385, 35385, 0, 0}, {-1, 45385, 0, 0}, {35385, -1, 0, 0},
      {5000, 5000, 5000, 5000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    thread_.Run([&] {
      server_->iceMinPort = c.min;
      server_->iceMaxPort = c.max;
      server_->proxy.type = rtc::PROXY_HTTPS;
      server_->proxy.username = "proxy-user";
    });
    // Each case uses a new id, because the settings are picked up when a connection is created; an
    // id already known would only get another message.
    Signal("p", "c" + std::to_string(n++), Offer(false));
    ASSERT_NE(lastFactory_.get(), nullptr);
    // CreatePortAllocator returns a bare pointer that the caller owns.
    std::unique_ptr<cricket::PortAllocator> allocator(lastFactory_->CreatePortAllocator({}, {}));
    EXPECT_EQ(allocator->min_port(), c.expectedMin);
    EXPECT_EQ(allocator->max_port(), c.expectedMax);
    EXPECT_EQ(allocator->user_agent(), "zarn");
    EXPECT_EQ(allocator->proxy().type, rtc::PROXY_HTTPS);
    EXPECT_EQ(allocator->proxy().username, "proxy-user");
  }
}

TEST_F(PeerConnectionsServerTest, OnlyTheFirstDataChannelIsHandledAndItsCloseClosesOneTaskLater) {
  Signal("p", "a", Offer(true));
  Signal("p", "b", Offer(false));
  rtc::scoped_refptr<FakeStream> first;
  thread_.Run([&] {
    // Before any tunnel list a channel simply has no tunnel.
    first = peers_["a"]->OpenChannel("rtc");
    auto second = peers_["a"]->OpenChannel("rtc2");
    // This channel is not announced either: the first channel on "a" ended the server's listening
    // on the connections that existed then, "b" included.
    peers_["b"]->OpenChannel("rtc");
    // The close of a later channel does not close its connection.
    second->SignalEvent(second.get(), rtc::SE_CLOSE, 0);
    first->SignalEvent(first.get(), rtc::SE_CLOSE, 0);
    EXPECT_TRUE(peers_["a"]->closeReasons.empty());  // not yet: posted
  });
  EXPECT_EQ(announced_, std::vector<std::string>{"a/rtc"});
  Drain();
  EXPECT_EQ(peers_["a"]->closeReasons,
            std::vector<RtcPeerInterface::CloseReason>{
                connect::PeerConnectionCloseMesg_CloseReason_MainDataChannelClosed});
  EXPECT_TRUE(peers_["b"]->closeReasons.empty());

  // A connection made afterwards is heard again.
  Signal("p", "c", Offer(false));
  thread_.Run([&] { peers_["c"]->OpenChannel("rtc"); });
  EXPECT_EQ(announced_, (std::vector<std::string>{"a/rtc", "c/rtc"}));

  // The closed signal erases the connection one task later.
  const int changes = changes_;
  // Once the entry in peers_ is erased below, an expired pointer proves that the server and its
  // finished tasks hold no reference either.
  std::weak_ptr<FakePeer> weak = peers_["a"];
  thread_.Run([&] {
    peers_["a"]->closed(connect::PeerConnectionCloseMesg_CloseReason_MainDataChannelClosed);
    // Still three inside the same task, because the erase is only posted.
    EXPECT_EQ(server_->GetPeerConnections().size(), 3u);
  });
  Drain();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(changes_, changes + 1);
  peers_.erase("a");
  EXPECT_TRUE(weak.expired());
}

TEST_F(PeerConnectionsServerTest, ATunnelStartsOnlyForAConfiguredNameAndItsFailureIsForwarded) {
  rtc::test::LoopbackServer tcp;
  int closedPort = 0;
  {
    rtc::test::LoopbackServer gone;
    // The server goes out of scope here, so its port has no listener and a connection to it fails.
    closedPort = gone.port();
  }
  ConnectServerInfo rdp;
  // `name` is not set; the channel label finds the tunnel by its protocol.
  rdp.protocol = "rdp";
  rdp.address = "127.0.0.1";
  rdp.port = tcp.port();
  ConnectServerInfo vnc = rdp;
  vnc.protocol = "vnc";
  vnc.port = closedPort;
  ConnectServerInfo noPort = rdp;
  noPort.protocol = "rtc";
  noPort.port = 0;
  thread_.Run([&] { server_->SetTunnels({rdp, vnc, noPort}); });

  // Labels that name no tunnel start nothing; each needs a fresh connection (first channel).
  int n = 0;
  // "tunnel" is not configured, "RDP" differs from "rdp" in case, and "rtc" is configured with
  // port 0, so none of them opens a socket.
  for (const char* label : {"tunnel", "RDP", "rtc"}) {
    const std::string id = "x" + std::to_string(n++);
    Signal("p", id, Offer(false));
    thread_.Run([&] { peers_[id]->OpenChannel(label); });
    // The rule cut every subscription: a new connection is needed for the next channel.
  }
  EXPECT_FALSE(capture_->Contains("Creating tunnel socket", "rtc_tun"));

  Signal("p", "r", Offer(false));
  rtc::scoped_refptr<FakeStream> channel;
  thread_.Run([&] { channel = peers_["r"]->OpenChannel("rdp"); });
  ASSERT_TRUE(tcp.Accept());
  // Bytes fed into the channel must come out at the TCP end, which shows that the tunnel is joined
  // up and not merely connected.
  thread_.Run([&] { channel->Feed("ping"); });
  EXPECT_EQ(tcp.Read(4), "ping");

  Signal("p", "v", Offer(false));
  rtc::scoped_refptr<FakeStream> failing;
  thread_.Run([&] { failing = peers_["v"]->OpenChannel("vnc"); });
  // The channel closes when its tunnel fails for good; waiting for that gives the failure time to
  // be recorded.
  ASSERT_TRUE(failing->closed.Wait(TimeVal::FromSeconds(20), false));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(tunnelFailures_, std::vector<std::string>{"vnc:0"});
  }
  // End the live tunnel while the rtc thread still runs its disposals.
  tcp.CloseClient();
  ASSERT_TRUE(channel->closed.Wait(TimeVal::FromSeconds(20), false));
  Drain();
}

TEST_F(PeerConnectionsServerTest, StatisticsEndpointOnlyAtDebug) {
  EXPECT_EQ(server_->statsPublisher(), nullptr);
  // The rule must be in force before the server is made; the one from SetUp has no publisher and
  // is replaced.
  Logger::Instance()->ApplyRegexRules({{std::regex("pc_stats"), Logger::Debug}});
  MakeServer();
  ASSERT_NE(server_->statsPublisher(), nullptr);
  EXPECT_GT(server_->statsPublisher()->Port(), 0);
}

TEST_F(PeerConnectionsServerTest, AConnectionsReportIsServedUntilItCloses) {
  Logger::Instance()->ApplyRegexRules({{std::regex("pc_stats"), Logger::Debug}});
  MakeServer();
  ASSERT_NE(server_->statsPublisher(), nullptr);
  Signal("peer-1", "c1", Offer(true));
  Signal("peer-2", "c2", Offer(true));
  thread_.Run([this] {
    for (const char* id : {"c1", "c2"}) {
      peers_[id]->zrtcStats(zrtc::PeerConnectionStats(
          zrtc::sim::MakeStats(std::string(R"([{"id":"of-)") + id + R"("}])"), false));
    }
  });
  httplib::Client client("127.0.0.1", server_->statsPublisher()->Port());
  const auto before = client.Get("/stats");
  ASSERT_TRUE(before);
  // One object keyed by connection id, each value being that connection's own report, with a
  // newline at the end.
  EXPECT_EQ(before->body, R"({"c1":[{"id":"of-c1"}],"c2":[{"id":"of-c2"}]})"
                          "\n");

  thread_.Run(
      [this] { peers_["c1"]->closed(connect::PeerConnectionCloseMesg_CloseReason_PeerWentDown); });
  // The report goes away with the connection, which is erased in a posted task, so the second
  // request has to wait for it.
  Drain();
  const auto after = client.Get("/stats");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"c2":[{"id":"of-c2"}]})"
                         "\n");
}

TEST(PeerConnectionsServerIdentity, GeneratesAMatchingSelfSignedIdentityForZarn) {
  std::string certificate, key;
  ASSERT_TRUE(PeerConnectionsServer::GenerateIdentity(&certificate, &key));
  EXPECT_TRUE(IsMatchingHostIdentity(certificate, key));
  // d2i_X509 reads DER and moves the pointer it is given past what it parsed, so it gets a
  // separate cursor.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certificate.data());
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  ASSERT_NE(x509, nullptr);
  char subject[256] = {};
  X509_NAME_oneline(X509_get_subject_name(x509), subject, sizeof(subject));
  EXPECT_STREQ(subject, "/C=US/CN=zarn");
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x509)), 0);
  X509_free(x509);
  // A null output is refused with false, not written through.
  EXPECT_FALSE(PeerConnectionsServer::GenerateIdentity(nullptr, &key));
}

}  // namespace
}  // namespace zarn
