/*
 * Tests RtcSessionProxy_Client from both of its ends: a fake pipe plays the service and fake peer
 * connections play the viewer. Test bytes go in through FakePipe as length-delimited messages, the
 * client's handlers run when the fixture pumps its runners, and the replies are parsed back out of
 * the bytes the client wrote. The fixture swaps the desktop, the local client, the peer factory
 * and the runner for its own, so one-second and 300 ms delays are stepped by hand. A typical case
 * makes the client, feeds a configuration, connects a peer and opens a channel, in that order,
 * because a channel opened before the configuration is refused. Two cases use real loopback
 * sockets to see whether a tunnel reaches its target.
 */
#include "zarn/protocol/rtc/proxy/client/RtcSessionProxy_Client.h"

#include "zarn/config/ConfigKeys.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "rtc/Thread.h"
#include "testing/LoopbackServer.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/DelimitedFrames.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/messages/RtcProxyChannel.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/peer/testing/FakeStream.h"
#include "zarn/protocol/rtc/peer/testing/NullRtcPeer.h"

namespace zarn {
namespace {

using test::Delimited;
using test::FakeStream;
using test::Undelimit;
using Client = RtcSessionProxy_Client;
using CloseReason = RtcPeerInterface::CloseReason;

// The result is itself delimited because it travels as the data bytes of an incoming connect
// message, which Feed then frames a second time.
std::string Offer(bool zrtc) {
  connect::PeerConnectionMesg message;
  message.mutable_sdp()->set_type("offer");
  message.mutable_sdp()->set_sdp("v=0");
  message.mutable_sdp()->set_rtcv2(zrtc);
  return Delimited(message);
}

// The service's end of the pipe: records what the client writes, feeds what the test sends.
class FakePipe : public LocalPipe {
 public:
  // Does nothing: bytes arrive when the test calls Feed, so there is no reading to start.
  void StartReading() override {}
  // Appends, so successive messages lie back to back and can be split again by their length
  // prefixes.
  void Write(const void* data, size_t length) override {
    written.append(static_cast<const char*>(data), length);
  }
  // The flag is set before Closed is raised, so a handler that closes the pipe again returns at
  // once and the signal goes out at most once.
  void Close() override {
    if (closed) return;
    closed = true;
    Closed();
  }
  std::optional<ClientIdentity> GetPeerIdentity() override { return std::nullopt; }
  // Raises DataReceived directly on the caller's stack. The bytes are lent for the duration of the
  // call, and one call may hold several frames.
  void Feed(const std::string& bytes) { DataReceived(bytes.data(), bytes.size()); }

  std::string written;
  bool closed = false;
};

// Counts connection attempts and reports no outcome of its own; a test that wants a failure raises
// ConnectFailed itself.
class FakeLocalClient : public LocalClient {
 public:
  void Connect(LocalEndpoint*) override { ++connects; }
  int connects = 0;
};

// A connection that records what is done to it; the test raises its signals.
class FakePeer : public test::NullRtcPeer {
 public:
  FakePeer(std::string connectionId, bool zrtc, ThreadRunner* runner)
      : connectionId_(std::move(connectionId)), zrtc_(zrtc), runner_(runner) {}

  // The first peer id to arrive sticks; later ones and the signalling data itself are ignored.
  void OnReceivedSignalFromPeer(const std::string& peerId, const std::string&) override {
    if (peerId_.empty()) peerId_ = peerId;
  }
  // Compares addresses, so it answers true just for streams that OpenChannel made on this peer.
  bool OwnsStream(const rtc::StreamInterface* stream) override { return streams.count(stream) > 0; }
  const std::string& GetPeerId() override { return peerId_; }
  const std::string& GetConnectionId() override { return connectionId_; }
  ThreadRunner* GetRunner() override { return runner_; }
  // Records the reason and nothing more. It does not raise closed, so a test that wants the
  // connection to end must raise that signal itself.
  void Close(CloseReason reason) override { closeReasons.push_back(reason); }
  bool IsZrtcConnection() override { return zrtc_; }

  // Plays the viewer opening a data channel. The stream is registered before newStream is raised,
  // so a handler that asks OwnsStream during the signal already gets true.
  rtc::scoped_refptr<FakeStream> OpenChannel(const std::string& label) {
    auto stream = FakeStream::Create();
    streams.insert(stream.get());
    newStream(stream, label);
    return stream;
  }

  std::vector<CloseReason> closeReasons;
  // Plain addresses used for identity; they do not keep the streams alive.
  std::set<const rtc::StreamInterface*> streams;

 private:
  std::string peerId_;
  std::string connectionId_;
  bool zrtc_;
  ThreadRunner* runner_;
};

// A desktop that only counts what is asked of it.
class FakeDesktop : public RtcDesktopInterface {
 public:
  // Each part is null, here and below. How often a desktop gets made is counted by the fixture's
  // factory in desktops_, not here.
  std::unique_ptr<RtcControlExtension> CreateClipboardExtension() override { return nullptr; }
  std::unique_ptr<RtcDesktopVideoCapturer> CreateVideoCapturer() override { return nullptr; }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack() override { return nullptr; }
  std::unique_ptr<RtcInputInjector> CreateInputInjector() override { return nullptr; }
  std::shared_ptr<RDClientAudioStreamPuller> GetAudioInputPuller() override { return nullptr; }
  std::shared_ptr<RemoteEncoderFactory_Client> GetRemoteEncoderFactory() override {
    return nullptr;
  }
};

// A loopback TCP listener that never accepts: tells whether somebody connected.
class Listener {
 public:
  // Binds with port 0, which lets the system pick a free port, and reads the chosen one back with
  // getsockname. If a step fails, port_ stays 0, which the test checks before using it.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // A finished TCP handshake makes a listening socket readable even though nobody accepts it, so a
  // poll with zero timeout answers without blocking or taking the connection.
  bool HasPendingConnection() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Owns the client and its surroundings. Members are destroyed in reverse order of declaration, so
// the clock, the runner and the log component outlive the client that uses them.
class RtcSessionProxyClientTest : public ::testing::Test {
 protected:
  RtcSessionProxyClientTest() {
    // The client binds its peer connections server to the current rtc thread at construction, so
    // the test thread must be wrapped as one first.
    rtc::ThreadManager::Instance()->WrapCurrentThread();
    // Many cases assert on log lines, so the levels are lowered to Debug for the components
    // concerned. The rules belong to the process-wide logger, which is why the destructor clears
    // them.
    Logger::Instance()->ApplyRegexRules({{std::regex(".*rtc_proxy_client.*"), Logger::Debug},
                                         {std::regex(".*usb_server_redirector.*"), Logger::Debug}});
  }
  ~RtcSessionProxyClientTest() override {
    // The client goes first, then the fixture's references to the peers, and the pump then runs
    // whatever their destruction left posted while both runners still exist.
    client_.reset();
    peers_.clear();
    Pump();
    Logger::Instance()->ApplyRegexRules({});
  }

  // With connect set, the client is handed an open pipe as if the service had already answered;
  // without it, the test calls Start itself. The peer factory and the Done counter are installed
  // before the pipe, so nothing the pipe causes can be missed.
  void MakeClient(bool connect = true) {
    Client::Parts parts;
    parts.runner = &runner_;
    parts.makeDesktop = [this](const LogComponentPtr&, const Client::DesktopOptions& options,
                               const std::shared_ptr<RemoteReadonlyConfig>&,
                               const std::shared_ptr<RtcControl>&, IDesktopProxyLauncher*) {
      ++desktops_;
      desktopOptions_ = options;
      return std::make_shared<FakeDesktop>();
    };
    parts.makeLocalClient = [this](const LogComponentPtr&, ThreadRunner*) {
      auto client = std::make_unique<FakeLocalClient>();
      // The client owns the object; this pointer is good while client_ lives and stays null if
      // Start never got as far as making a local client.
      localClient_ = client.get();
      return client;
    };
    client_ = std::make_unique<Client>(log_, std::move(parts));
    client_->peerConnectionsServer().SetPeerFactory(
        [this](PeerConnectionsServer::PeerCreation& creation) {
          lastCreation_ = creation.iceServers;
          lastTransports_ = creation.iceTransportsType;
          // True when the encoder factory has the concrete type VideoEncoderFactory and a decoder
          // factory came with it; either one missing gives false.
          systemEncoders_ =
              dynamic_cast<VideoEncoderFactory*>(creation.encoderFactory.get()) != nullptr &&
              creation.decoderFactory != nullptr;
          auto peer = std::make_shared<FakePeer>(creation.connectionId, creation.useZrtc, &runner_);
          // The map shares ownership, so a test can still inspect a peer after the client has let
          // go of it.
          peers_[creation.connectionId] = peer;
          return peer;
        });
    client_->Done.connect([this] { ++done_; });
    if (connect) {
      pipe_ = std::make_shared<FakePipe>();
      client_->OnLocalServerConnected(pipe_);
    }
  }

  // Runs what is due on both runners until nothing is left.
  void Pump() {
    // Work on one runner may post to the other, so the two take turns. Ten rounds is a fixed
    // bound; a longer chain of posts would leave work queued.
    for (int i = 0; i < 10; ++i) {
      runner_.RunUntilIdle();
      rtc::Thread::Current()->ProcessMessages(0);
    }
  }
  // By the time this returns, the message has been delivered and the work it posted has run, so
  // tests can assert directly after it.
  void Feed(const rtcproto::RtcProxyServerMesg& message) {
    pipe_->Feed(Delimited(message));
    Pump();
  }
  // Parses everything written since the pipe was made or written was last cleared, and consumes
  // nothing. Calling it again returns the earlier messages too, so indexes count from the last
  // clear.
  std::vector<rtcproto::RtcProxyClientMesg> Sent() {
    return Undelimit<rtcproto::RtcProxyClientMesg>(pipe_->written);
  }

  // Takes a snapshot of settings_ at the call. A setting changed afterwards reaches the client
  // only through another message that carries a new snapshot.
  rtcproto::RtcProxyServerMesg SetConfig(bool withRemoteConfig = true) {
    rtcproto::RtcProxyServerMesg message;
    auto* config = message.mutable_set_config();
    if (withRemoteConfig) config->set_remote_config(*SerializeConfigForProxy(settings_));
    auto* id = config->add_logging_fields();
    id->set_key("id");
    id->set_value("c1");
    return message;
  }
  void AddTunnel(rtcproto::RtcProxyServerMesg& message, uint32_t type, int port) {
    auto* tunnel = message.mutable_set_config()->add_tunnels();
    tunnel->set_type(type);
    // Port 0 means a tunnel without a target: host and port stay unset, as the cases do for the
    // rtc tunnel that the process serves itself.
    if (port != 0) {
      tunnel->set_host("127.0.0.1");
      tunnel->set_port(static_cast<uint32_t>(port));
    }
  }
  // An offer for connection c1; returns its peer.
  std::shared_ptr<FakePeer> Connect(const std::string& id = "c1", bool zrtc = true) {
    rtcproto::RtcProxyServerMesg message;
    message.mutable_incomming_connect()->set_peer_id("p1");
    message.mutable_incomming_connect()->set_connection_id(id);
    message.mutable_incomming_connect()->set_data(Offer(zrtc));
    Feed(message);
    // Indexing the map inserts a null entry when the factory was not called for this id, so a
    // refused connection comes back as null instead of failing here.
    return peers_[id];
  }

  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  // Must follow clock_, which it is constructed with.
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  test::InMemoryConnectConfig settings_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<FakePipe> pipe_;
  FakeLocalClient* localClient_ = nullptr;
  std::map<std::string, std::shared_ptr<FakePeer>> peers_;
  std::vector<RtcIceServer> lastCreation_;
  // Starts at a value that no case expects, so a match proves the factory ran and was given the
  // type.
  PeerConnectionsServer::IceTransportsType lastTransports_ = webrtc::PeerConnectionInterface::kNone;
  Client::DesktopOptions desktopOptions_;
  int desktops_ = 0;
  bool systemEncoders_ = false;
  int done_ = 0;
};

// ---- Start and the end ----

TEST_F(RtcSessionProxyClientTest, AnEmptyArgumentEndsOnceWithoutALocalClient) {
  MakeClient(false);
  client_->Start("");
  // Start has already ended the client because of the empty argument; this second call must
  // neither raise Done nor log again.
  client_->Shutdown();
  EXPECT_EQ(done_, 1);
  EXPECT_EQ(localClient_, nullptr);
  EXPECT_EQ(client_->localClient(), nullptr);
  EXPECT_TRUE(capture_->Contains("Bad arguments"));
  const auto messages = capture_->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Shutting down"), 1);
}

TEST_F(RtcSessionProxyClientTest, TheWholeArgumentNamesTheEndpointAndAConnectErrorEnds) {
  MakeClient(false);
  // The colon shows that the argument is taken whole and not split into parts.
  client_->Start("a:b");
  ASSERT_NE(localClient_, nullptr);
  EXPECT_EQ(localClient_->connects, 1);
  EXPECT_TRUE(capture_->Contains("Starting with arguments: a:b"));
  EXPECT_EQ(done_, 0);
  localClient_->ConnectFailed();
  Pump();
  EXPECT_EQ(done_, 1);
  EXPECT_TRUE(capture_->Contains("Error connecting to server"));
}

TEST_F(RtcSessionProxyClientTest, ThePipeClosingEnds) {
  MakeClient();
  pipe_->Close();
  Pump();
  EXPECT_EQ(done_, 1);
  EXPECT_TRUE(capture_->Contains("Disconnected from server"));
}

TEST_F(RtcSessionProxyClientTest, FramesBehindOneThatDoesNotParseAreReadInTheSamePass) {
  MakeClient();
  // The prefix announces three bytes, and three 0xff bytes are a varint that never ends, so the
  // body cannot parse. The length is still right, so the reader can step over the body to the
  // valid frame behind it.
  const std::string bad = std::string("\x03", 1) + "\xff\xff\xff";
  pipe_->Feed(bad + Delimited(SetConfig()));
  Pump();
  EXPECT_TRUE(capture_->Contains("Unable to parse message from stream - skipping"));
  EXPECT_TRUE(capture_->Contains("Got server config message"));
  // The tunnels exist only once a configuration has been applied, so this shows more than that the
  // second frame was noticed.
  EXPECT_NE(client_->peerConnectionsServer().tunnels(), nullptr);
}

TEST_F(RtcSessionProxyClientTest, TheLastConnectionClosingEndsOneSecondLaterUnlessANewOneOpened) {
  MakeClient();
  Feed(SetConfig());
  auto first = Connect("c1");
  ASSERT_NE(first, nullptr);
  // Raised by hand as the real peer would on closing; this is what takes the connection out of the
  // active set.
  first->closed(connect::PeerConnectionCloseMesg::MainDataChannelClosed);
  Pump();
  EXPECT_TRUE(capture_->Contains("All active connections have closed"));
  runner_.AdvanceMs(500);
  // A connection opened within the second keeps the process.
  ASSERT_NE(Connect("c2"), nullptr);
  // The clock is now 1100 ms past the first closing, beyond the one-second deadline set then, and
  // the client must have stayed because c2 opened at 500 ms.
  runner_.AdvanceMs(600);
  EXPECT_EQ(done_, 0);

  peers_["c2"]->closed(connect::PeerConnectionCloseMesg::MainDataChannelClosed);
  Pump();
  // The wait counts anew from the closing of c2: still running at 999 ms, ended at exactly 1000
  // ms.
  runner_.AdvanceMs(999);
  EXPECT_EQ(done_, 0);
  runner_.AdvanceMs(1);
  EXPECT_EQ(done_, 1);
}

// ---- Configuration ----

TEST_F(RtcSessionProxyClientTest, ATransportsTypeFollowsTheFirstRuleThatApplies) {
  struct Case {
    bool hostOnlyField;
    bool relayOnly;
    bool directOnly;
    PeerConnectionsServer::IceTransportsType type;
    const char* line;
  };
  // Ordered by precedence. The first row sets both the message's field and the relay-only setting,
  // and the field wins; the last row has nothing set and falls through to all transports.
  const Case cases[] = {
      {true, true, false, webrtc::PeerConnectionInterface::kHostOnly, "Forcing host only mode"},
      {false, true, false, webrtc::PeerConnectionInterface::kRelay, "Using relay only mode"},
      {false, false, true, webrtc::PeerConnectionInterface::kHostOnly, "Using host only mode"},
      {false, false, false, webrtc::PeerConnectionInterface::kAll, "Using all transport mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    capture_->Clear();
    // The settings must be in place before SetConfig below takes its snapshot.
    settings_.SetValueFromString("UseRelayCandidatesOnly", c.relayOnly ? "1" : "0");
    settings_.SetValueFromString("AllowDirectCandidatesOnly", c.directOnly ? "1" : "0");
    MakeClient();
    auto message = SetConfig();
    message.mutable_set_config()->set_force_host_only(c.hostOnlyField);
    Feed(message);
    EXPECT_EQ(client_->peerConnectionsServer().iceTransportsType, c.type);
    EXPECT_TRUE(capture_->Contains(c.line));
    // The type must also reach a connection made afterwards, not just the server's own field.
    ASSERT_NE(Connect(), nullptr);
    EXPECT_EQ(lastTransports_, c.type);
    client_.reset();
    // Each case connects as c1 again; without this, Connect could hand back the previous case's
    // peer and hide a failure to create a new one.
    peers_.clear();
    Pump();
  }
}

TEST_F(RtcSessionProxyClientTest, TheCandidateFilterAdmitsOnlyWhatTheSettingAllows) {
  struct Case {
    bool relayOnly;
    bool directOnly;
    const char* type;
    bool remote;
    bool allowed;
  };
  // Three points lie in the rows: candidates of the local side pass whatever the settings are,
  // "local" is judged like "host", and with both settings on a remote relay candidate still
  // passes.
  const Case cases[] = {
      {true, false, "relay", true, true},  {true, false, "srflx", true, false},
      {true, false, "host", true, false},  {true, false, "local", true, false},
      {true, false, "host", false, true},  {false, true, "host", true, true},
      {false, true, "local", true, true},  {false, true, "srflx", true, false},
      {false, true, "relay", true, false}, {false, true, "relay", false, true},
      {false, false, "relay", true, true}, {false, false, "srflx", true, true},
      {true, true, "relay", true, true},
  };
  MakeClient();
  Feed(SetConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.relayOnly ? " relay-only" : "") +
                 (c.directOnly ? " direct-only" : "") + (c.remote ? " remote" : " local"));
    settings_.SetValueFromString("UseRelayCandidatesOnly", c.relayOnly ? "1" : "0");
    settings_.SetValueFromString("AllowDirectCandidatesOnly", c.directOnly ? "1" : "0");
    // The settings are those of the snapshot: load a new one for each case.
    Feed(SetConfig());
    // Starts as true, so a refusal can only come from the filter.
    bool allow = true;
    // Raises the server's policy signal directly, which tests the filter without any candidates
    // being gathered.
    client_->peerConnectionsServer().candidatePolicy(RtcIceCandidate{c.type}, c.remote, allow);
    EXPECT_EQ(allow, c.allowed);
  }
}

TEST_F(RtcSessionProxyClientTest, RelayUrlsBecomeIceServersWithoutCredentialsInTheUrl) {
  MakeClient();
  // Three entries, of which the middle one does not parse. From the first, "u" and "p" move into
  // their own fields, the slashes go and the query stays, giving "turn:h:3478?transport=tcp".
  const auto servers =
      client_->ParseRelayUrls("turn://u:p@h:3478?transport=tcp;::bad::;stun://s:19302");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], std::make_tuple(std::string("turn:h:3478?transport=tcp"), std::string("u"),
                                        std::string("p")));
  EXPECT_EQ(std::get<0>(servers[1]), "stun:s:19302");
  EXPECT_TRUE(capture_->Contains("Failed to parse relay url: ::bad::"));
  EXPECT_TRUE(client_->ParseRelayUrls("").empty());
}

TEST_F(RtcSessionProxyClientTest, OnlyUnparsableRelayUrlsLeaveNoIceServer) {
  settings_.SetValueFromString("RelayURLs", "::bad::");
  MakeClient();
  auto message = SetConfig();
  auto* server = message.mutable_set_config()->add_ice_servers();
  // A usable server that must nevertheless be ignored: a RelayURLs setting that is not empty takes
  // precedence even when none of its entries parse.
  server->set_url("turn:x:1");
  Feed(message);
  EXPECT_TRUE(capture_->Contains("Could not get any ice servers!"));
  ASSERT_NE(Connect(), nullptr);
  EXPECT_TRUE(lastCreation_.empty());

  // Without relay URLs the message's servers are used.
  settings_.SetValueFromString("RelayURLs", "");
  // The same message is reused with a fresh snapshot, so its turn:x:1 entry is still there to fall
  // back on.
  message.mutable_set_config()->set_remote_config(*SerializeConfigForProxy(settings_));
  Feed(message);
  // A new id makes the factory run again and overwrite lastCreation_.
  ASSERT_NE(Connect("c2"), nullptr);
  ASSERT_EQ(lastCreation_.size(), 1u);
  EXPECT_EQ(lastCreation_[0].url, "turn:x:1");
}

TEST_F(RtcSessionProxyClientTest, AMessageWithoutRemoteConfigAppliesNothingButIsKept) {
  MakeClient();
  auto message = SetConfig(false);
  AddTunnel(message, kTunnelRtc, 0);
  message.mutable_set_config()->add_auth_types(2);
  Feed(message);
  EXPECT_TRUE(capture_->Contains("Did not get remote config"));
  // The transport mode is logged while a configuration is being applied, so its absence shows that
  // handling stopped before that step.
  EXPECT_FALSE(capture_->Contains("Using all transport mode"));
  EXPECT_EQ(client_->peerConnectionsServer().tunnels(), nullptr);
  EXPECT_TRUE(client_->authTypes().empty());
}

TEST_F(RtcSessionProxyClientTest, AuthTypesAddUpAndTheSessionGetsItsSettings) {
  settings_.SetValueFromString("RtcIdleTimeoutSecs", "30");
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelRtc, 0);
  message.mutable_set_config()->add_auth_types(2);
  message.mutable_set_config()->set_max_encoder_threads(3);
  Feed(message);
  // The same message again on purpose: authentication types are appended, so one 2 per message
  // gives {2, 2}, while the thread limit of 3 is replaced and stays 3.
  Feed(message);
  EXPECT_EQ(client_->authTypes(), (std::vector<uint32_t>{2, 2}));

  auto peer = Connect();
  // The session is made, and takes its settings, when this channel opens, so the configuration
  // must have been fed before.
  peer->OpenChannel("rtc");
  Pump();
  RtcSession* session = client_->session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->settings.authMethods, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(session->settings.encoderThreads, 3u);
  EXPECT_TRUE(capture_->Contains("Overriding max threads: 3"));
  EXPECT_FALSE(session->settings.usbConfig.usb_redirect_enabled());
  EXPECT_TRUE(session->settings.usbConfig.hid());
  EXPECT_TRUE(session->settings.allowPeerToChangeVideoCodec);
  // Video diagnostics follow their setting, on by default.
  EXPECT_TRUE(session->settings.allowVideoFrameDiagnostics);
  EXPECT_NE(session->GetBulkTransferService(), nullptr);
  EXPECT_NE(session->GetVideoDiagnostics(), nullptr);
}

// ---- Streams, the session and tunnels ----

TEST_F(RtcSessionProxyClientTest, RtcBeforeSetConfigIsRefusedWithReason4) {
  MakeClient();
  auto peer = Connect();
  ASSERT_NE(peer, nullptr);
  peer->OpenChannel("rtc");
  // The refusal is posted rather than made inside the newStream signal, so the peer is not closed
  // while it is still raising it.
  EXPECT_TRUE(peer->closeReasons.empty());  // posted
  Pump();
  ASSERT_EQ(peer->closeReasons.size(), 1u);
  EXPECT_EQ(peer->closeReasons[0], connect::PeerConnectionCloseMesg::ServiceNotAvailable);
  EXPECT_EQ(client_->session(), nullptr);
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].outgoing().signal_type(), 0u);
  bool announced = false;
  // The service is told of the channel even though the channel is refused. The other messages are
  // skipped because their order is not what this checks.
  for (const auto& m : sent)
    if (m.has_incomming_peer_connection())
      announced = m.incomming_peer_connection().label() == "rtc";
  EXPECT_TRUE(announced);
  EXPECT_TRUE(capture_->Contains("Unknown tunnel or tunnel is disabled: rtc"));
}

TEST_F(RtcSessionProxyClientTest, RtcMakesTheSessionAndReportsItsProperties) {
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelRtc, 0);
  Feed(message);
  auto peer = Connect();
  // A zrtc connection gets the system's encoder factory.
  EXPECT_TRUE(systemEncoders_);
  // Drops the replies to the configuration and the offer, so that index 0 below is the first
  // message the channel caused.
  pipe_->written.clear();
  peer->OpenChannel("rtc");
  Pump();
  ASSERT_NE(client_->session(), nullptr);
  const auto sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].incomming_peer_connection().label(), "rtc");
  EXPECT_TRUE(sent[1].has_session_changed());
  EXPECT_TRUE(peer->closeReasons.empty());

  // The desktop is made once, with the options of a non-interactive session.
  std::shared_ptr<RtcDesktopInterface> first, second;
  // Two requests must give the same object: the client keeps the desktop it made for the first
  // one.
  client_->session()->desktopRequested(first);
  client_->session()->desktopRequested(second);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(desktops_, 1);
  EXPECT_TRUE(desktopOptions_.input);
  EXPECT_TRUE(desktopOptions_.video);
  EXPECT_EQ(desktopOptions_.maxAudioChannels, 2u);
  EXPECT_TRUE(desktopOptions_.sharedMemoryCapture);
  EXPECT_TRUE(capture_->Contains("Usb redirection is disabled"));

  // The service's close reaches the session's connection.
  rtcproto::RtcProxyServerMesg close;
  // A number is sent and the same number must arrive at the peer, so the reason is passed on
  // without being mapped.
  close.mutable_close_connection()->set_close_reason(7);
  Feed(close);
  ASSERT_EQ(peer->closeReasons.size(), 1u);
  EXPECT_EQ(static_cast<int>(peer->closeReasons[0]), 7);
}

TEST_F(RtcSessionProxyClientTest, AllowedUsbRedirectionGetsItsServerWithTheDesktop) {
  connect::ConnectDeviceConfig_USBConfig usb;
  usb.set_usb_redirect_enabled(true);
  // The flags are mixed on purpose, so that one copied into the wrong place would show up in the
  // log line checked at the end.
  usb.set_hid(false);
  usb.set_gamepad(true);
  usb.set_fido(false);
  ASSERT_TRUE(settings_.SetUsbRedirConfig(usb));
  // The device policy turns video diagnostics off.
  ConfigEntry noDiagnostics = *FindConfigKey("RtcAllowVideoFrameDiagnostics");
  noDiagnostics.boolValue = false;
  settings_.SetOverrideValues({{noDiagnostics.name, noDiagnostics}});
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelRtc, 0);
  Feed(message);
  Connect()->OpenChannel("rtc");
  Pump();
  ASSERT_NE(client_->session(), nullptr);
  EXPECT_TRUE(client_->session()->settings.usbConfig.usb_redirect_enabled());
  EXPECT_FALSE(client_->session()->settings.allowVideoFrameDiagnostics);
  EXPECT_EQ(client_->session()->GetBulkTransferService(), nullptr);
  EXPECT_EQ(client_->session()->GetVideoDiagnostics(), nullptr);
  // Having the session is not enough; the server is made when the desktop is first requested.
  EXPECT_EQ(client_->usbRedirServer(), nullptr);
  std::shared_ptr<RtcDesktopInterface> desktop;
  client_->session()->desktopRequested(desktop);
  ASSERT_NE(client_->usbRedirServer(), nullptr);
  // Both must use the same control object, or the redirection messages would not travel on the
  // viewer's channel.
  EXPECT_EQ(client_->usbRedirServer()->control(), client_->session()->GetControl());
  EXPECT_TRUE(capture_->Contains(
      "RtcUsbRedirServer::SetConfig - usbRedirectEnabled=true, hid=false, gamepad=true, "
      "fido=false"));
}

TEST_F(RtcSessionProxyClientTest, ControlMessagesGoToTheServiceUnlessTheyWereThere) {
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelRtc, 0);
  Feed(message);
  Connect()->OpenChannel("rtc");
  Pump();
  pipe_->written.clear();
  rtcproto::ControlPeerAndEvent event;
  // The list names the stages a message has passed. With "rtc" alone it is forwarded; once "rss"
  // is listed as well, the service has seen it and sending it back would make a loop.
  event.add_processed_by("rtc");
  client_->OnControlPeerAndEvent(client_->session()->GetControl().get(), event);
  event.add_processed_by("rss");
  client_->OnControlPeerAndEvent(client_->session()->GetControl().get(), event);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The relay adds its own stage, "rsc", after "rtc" in what it sends. The event passed in is
  // const, so the local one is still without it for the second call.
  EXPECT_EQ(sent[0].control_peer_and_event().event().processed_by_size(), 2);
  EXPECT_EQ(sent[0].control_peer_and_event().event().processed_by(1), "rsc");
}

// The service marks what a local client sent; the session's hub honours no rights in it, even
// when it lists the service's hub as its first stage.
TEST_F(RtcSessionProxyClientTest, ALocalClientsRecordFromTheServiceGrantsNoRights) {
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelRtc, 0);
  Feed(message);
  Connect()->OpenChannel("rtc");
  Pump();
  ASSERT_NE(client_->session(), nullptr);
  auto control = client_->session()->GetControl();
  // Wraps an event as the service would: it starts at the service's hub and has passed the pipe.
  // The flag is the only thing that differs between the accepted and the refused calls.
  auto fromService = [&](const rtcproto::ControlEvent& event, bool fromLocalClient) {
    rtcproto::RtcProxyServerMesg out;
    *out.mutable_control_peer_and_event()->mutable_event() =
        WithHop(MakeEventEnvelope(kHubRss, event), kPipeRsc);
    out.mutable_control_peer_and_event()->set_from_local_client(fromLocalClient);
    Feed(out);
  };
  rtcproto::ControlEvent logon;
  logon.mutable_auth_succeeded()->set_access_mask(7);
  // The control run: the same route without the mark does set the mask, to 7, so the refusals
  // below are due to the mark and not to a malformed envelope.
  fromService(logon, false);
  ASSERT_EQ(control->GetAccessMask().Get(), 7u);

  // Three different events that can carry an access mask, each asking for all 32 bits. If one were
  // honoured, the mask would no longer be 7.
  rtcproto::ControlEvent auth;
  auth.mutable_auth_succeeded()->set_access_mask(0xFFFFFFFF);
  rtcproto::ControlEvent mask;
  mask.mutable_local_access_mask_changed()->set_access_mask(0xFFFFFFFF);
  rtcproto::ControlEvent state;
  state.mutable_control_set_state()->set_control_id("rtc");
  state.mutable_control_set_state()->set_access_mask(0xFFFFFFFF);
  for (const auto* event : {&auth, &mask, &state}) {
    // The refusal must be logged anew for each event; an earlier line would otherwise satisfy the
    // check.
    capture_->Clear();
    fromService(*event, true);
    EXPECT_TRUE(capture_->Contains("not trusted to grant rights")) << event->ShortDebugString();
    EXPECT_EQ(control->GetAccessMask().Get(), 7u);
  }
}

TEST_F(RtcSessionProxyClientTest, AnUnauthorizedTrackForcesADisconnectAndACloseAfter300Ms) {
  // With audio input disallowed, a remote audio track becomes an unauthorized one.
  settings_.SetValueFromString("RtcAllowAudioInput", "0");
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelRtc, 0);
  Feed(message);
  auto peer = Connect();
  peer->OpenChannel("rtc");
  Pump();
  peer->remoteTrack(RtcPeerInterface::MediaTrackAudio, "peeraudio");
  EXPECT_TRUE(capture_->Contains("Peer tried to add unauthroized stream: type:0 id:peeraudio"));
  EXPECT_TRUE(
      capture_->Contains("Rtc session force disconnect: 16 The peer tried to add an "
                         "unauthorized stream"));
  // The delay is kForcedCloseDelay, 300000 microseconds. The viewer is told of the disconnect at
  // once and the connection closes only afterwards: still open at 299 ms, closed at 300 ms.
  runner_.AdvanceMs(299);
  EXPECT_TRUE(peer->closeReasons.empty());
  runner_.AdvanceMs(1);
  ASSERT_EQ(peer->closeReasons.size(), 1u);
  EXPECT_EQ(peer->closeReasons[0], connect::PeerConnectionCloseMesg::MainDataChannelClosed);
}

TEST_F(RtcSessionProxyClientTest, TunnelFailuresAreReportedAndOnlyVncIsRetriedAtOnce) {
  MakeClient();
  Feed(SetConfig());
  struct Case {
    const char* name;
    int retries;
    bool retry;
  };
  for (const Case& c :
       {Case{"vnc", 0, true}, Case{"vnc", 2, true}, Case{"vnc", 3, false}, Case{"rdp", 0, false}}) {
    // Starts as false, so a retry can only be granted by the handler. For "vnc" that happens with
    // 0 and 2 earlier retries and stops at 3; "rdp" gets none even at 0.
    bool retry = false;
    client_->peerConnectionsServer().SignalTunnelFailure(&client_->peerConnectionsServer(),
                                                         {c.name, c.retries}, retry);
    EXPECT_EQ(retry, c.retry) << c.name << " " << c.retries;
  }
  // Nothing was left waiting on the object's runner: the answer did not depend on time.
  EXPECT_FALSE(runner_.HasPending());
  const auto sent = Sent();
  // One report for each of the four failures, whether or not a retry was granted.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].tunnel_failed_to_connect().tunnel_name(), "vnc");
  EXPECT_EQ(sent[3].tunnel_failed_to_connect().tunnel_name(), "rdp");
}

TEST_F(RtcSessionProxyClientTest, ATunnelLabelIsRefusedWithoutConnectingToTheTarget) {
  Listener target;
  ASSERT_NE(target.port(), 0);
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelRdp, target.port());
  Feed(message);
  auto peer = Connect();
  peer->OpenChannel("tunnel");
  Pump();
  ASSERT_EQ(peer->closeReasons.size(), 1u);
  EXPECT_EQ(peer->closeReasons[0], connect::PeerConnectionCloseMesg::ServiceNotAvailable);
  // Checked after the refusal: a connection opened and then dropped would still have left its mark
  // in the listener's queue.
  EXPECT_FALSE(target.HasPendingConnection());
}

TEST_F(RtcSessionProxyClientTest, AConfiguredVncLabelIsRelayedToItsLocalServer) {
  rtc::test::LoopbackServer echo(30000);
  ASSERT_NE(echo.port(), 0);
  std::string received;
  // Accept and Read block, so the echo side needs its own thread while this one runs the message
  // loop that moves the tunnel's data.
  std::thread server([&] {
    if (!echo.Accept()) return;
    received = echo.Read(5);
    echo.Write(received);
  });
  MakeClient();
  auto message = SetConfig();
  AddTunnel(message, kTunnelVnc, echo.port());
  Feed(message);
  auto peer = Connect();
  auto stream = peer->OpenChannel("vnc");
  Pump();
  EXPECT_TRUE(peer->closeReasons.empty());
  stream->Feed("hello");
  // Limits the wait, so a lost reply ends in a failed check and not in an endless loop.
  const TimeVal deadline = TimeVal::Now() + TimeVal::FromSeconds(30);
  while (stream->Output().size() < 5 && TimeVal::Now() < deadline)
    rtc::Thread::Current()->ProcessMessages(10);
  // The thread writes received, so it must have finished before the string is read here.
  server.join();
  EXPECT_EQ(received, "hello");
  EXPECT_EQ(stream->Output(), "hello");
}

TEST_F(RtcSessionProxyClientTest, ALaunchRequestGoesToTheServiceOnlyWithAUserOrConsoleAccess) {
  MakeClient();
  IDesktopProxyLauncher::LaunchParameters parameters;
  parameters.arguments = {"--desktopproxy", "x"};
  // Neither a user nor console access is given, so the request is turned down locally and nothing
  // is written to the pipe.
  EXPECT_FALSE(client_->LaunchDesktopProxyClientInUserSession(parameters));
  EXPECT_TRUE(Sent().empty());
  parameters.anyConsoleSession = true;
  EXPECT_TRUE(client_->LaunchDesktopProxyClientInUserSession(parameters));
  // Withdrawn again so that the next request can succeed on the user id alone.
  parameters.anyConsoleSession = false;
  parameters.user.user = "S-1-5-21-1";
  EXPECT_TRUE(client_->LaunchDesktopProxyClientInUserSession(parameters));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].launch_desktop_proxy().allow_console_session());
  EXPECT_EQ(sent[0].launch_desktop_proxy().arguments_size(), 2);
  EXPECT_EQ(sent[1].launch_desktop_proxy().user_sid(), "S-1-5-21-1");
  // Ending a stopped server's launches goes to the service too.
  client_->EndDesktopProxyLaunches("x", 77);
  const auto later = Sent();
  // Sent parses from the start again, so the two launch requests are still at the front and the
  // new message is at index 2.
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].end_desktop_proxy_launches().endpoint(), "x");
  EXPECT_EQ(later[2].end_desktop_proxy_launches().connected_process_id(), 77u);
  size_t sessions = 0;
  EXPECT_FALSE(client_->CountDesktopSessions(sessions));
  // The null process id is fine here: this launcher answers false without touching it.
  EXPECT_FALSE(client_->LaunchRtcSessionProxyClient(parameters, nullptr));
}

}  // namespace
}  // namespace zarn
