#include "zarn/connect/cloud/ConnectLocalServer.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cloud/FrameCodec.h"
#include "viewer/LanSignalling.h"
#include "testing/LiveHeap.h"
#include "viewer/Swarm.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/net/SelfSignedCertificate.h"

namespace zarn {
namespace {

using asio::ip::tcp;
using cloud::viewer::LanSignalling;
using cloud::viewer::LanSignallingOptions;
using std::chrono::milliseconds;
using win32::sim::LiveHeapBytes;

constexpr milliseconds kWait{10000};

struct Identity {
  CertificateHolder certificate;
  std::string der;
  std::string key;
};

const Identity& HostIdentity() {
  static const Identity identity = [] {
    Identity made;
    EXPECT_TRUE(GenerateSelfSignedCertificate("zarn", made.certificate, made.key));
    made.certificate.GetDer(made.der);
    return made;
  }();
  return identity;
}

class ConnectLocalServerTest : public ::testing::Test {
 protected:
  ConnectLocalServerTest() {
    owner_->RunSync([&] {
      server_ = std::make_unique<ConnectLocalServer>(log_, owner_.get());
      server_->SetCertificate(HostIdentity().der, HostIdentity().key);
      server_->PeerMesgReceived.connect([this](const ConnectInterface::PeerMesg& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        changed_.notify_all();
      });
      server_->Start(0);
      port_ = server_->Acceptor()->LocalPort();
    });
  }
  ~ConnectLocalServerTest() override {
    owner_->RunSync([&] { server_.reset(); });
  }

  std::unique_ptr<LanSignalling> Viewer(bool hello = true, const std::string& source = {},
                                        bool admitted = true) {
    LanSignallingOptions options;
    options.port = port_;
    options.fingerprint = GetCertificateFingerprint(HostIdentity().certificate);
    options.hello = hello;
    options.source = source;
    auto viewer = std::make_unique<LanSignalling>(options);
    const bool opened = viewer->Open();
    if (admitted) {
      EXPECT_TRUE(opened) << viewer->Error();
    }
    if (!opened) viewer.reset();
    return viewer;
  }
  // A plain TCP connection from the loopback address `source`.
  static void ConnectFrom(tcp::socket& socket, const std::string& source, uint16_t port) {
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::address_v4::loopback(), port});
  }
  // Waits for the `n`-th peer message (1-based) that reaches the bridge.
  ConnectInterface::PeerMesg WaitForPeerMesg(size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] { return messages_.size() >= n; }));
    return messages_.size() >= n ? messages_[n - 1] : ConnectInterface::PeerMesg{};
  }
  // Waits for a peer message that `match` accepts.
  std::optional<ConnectInterface::PeerMesg> WaitForPeerMesgWhere(
      const std::function<bool(const ConnectInterface::PeerMesg&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<ConnectInterface::PeerMesg> found;
    changed_.wait_for(lock, kWait, [&] {
      for (const auto& message : messages_) {
        if (match(message)) found = message;
      }
      return found.has_value();
    });
    return found;
  }
  size_t PeerMesgCount() {
    owner_->RunSync([] {});  // deliveries already posted have run
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // Polls the session count on the owner thread until it is `n`.
  bool WaitForSessions(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      size_t count = 0;
      owner_->RunSync([&] { count = server_->SessionCount(); });
      if (count == n) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  void Answer(const std::string& peerId, const std::string& connectionId, const std::string& data) {
    owner_->RunSync([&] { server_->SendMessageToPeer(peerId, connectionId, data, "", false); });
  }
  int Count(const std::string& text) {
    int count = 0;
    for (const std::string& line : capture_->Messages()) count += line.find(text) == 0 ? 1 : 0;
    return count;
  }

  test::ManualClock clock_;
  test::ScopedLogCapture capture_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("cs", {});
  std::unique_ptr<ThreadRunnerStdThread> owner_ =
      ThreadRunnerStdThread::Create("owner", ThreadPriority::Normal);
  std::unique_ptr<ConnectLocalServer> server_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectInterface::PeerMesg> messages_;
};

TEST_F(ConnectLocalServerTest, HelloOfferAndAnswerTravelBetweenViewerAndBridge) {
  EXPECT_TRUE(capture_->Contains("Started listening: 0.0.0.0:" + std::to_string(port_)))
      << ::testing::PrintToString(capture_->Messages());
  auto viewer = Viewer();
  ASSERT_TRUE(viewer->WaitFor([](const auto& r) { return !r.empty(); }, kWait));
  const auto hello = viewer->Received()[0];
  ASSERT_TRUE(hello.has_server_hello());
  EXPECT_FALSE(hello.has_peer_signal());
  EXPECT_TRUE(hello.server_hello().hello_flag());
  EXPECT_TRUE(hello.server_hello().server_flag());

  viewer->SendPeerSignal("conn-1", "offer-bytes", "code");
  const auto offer = WaitForPeerMesg(1);
  EXPECT_EQ(offer.peerId, "lan-1");
  EXPECT_EQ(offer.connectionId, "conn-1");
  EXPECT_EQ(offer.data, "offer-bytes");
  EXPECT_EQ(offer.preConnectAuthCode, "code");
  EXPECT_TRUE(offer.unauthorized);

  ConnectPeerBridge::BridgeInfo info;
  owner_->RunSync([&] { info = server_->GetPeerInfo("lan-1", "conn-1"); });
  EXPECT_EQ(info.kind, ConnectPeerBridge::BridgeInfo::kLan);
  EXPECT_EQ(info.address, "127.0.0.1");

  Answer("lan-1", "conn-1", "answer-bytes");
  const auto answer = viewer->WaitForPeerSignal("conn-1", kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data(), "answer-bytes");
  EXPECT_FALSE(answer->has_pre_connect_auth_code());

  // The flag in force at accept goes into that session's hellos.
  owner_->RunSync([&] { server_->SetV2Enabled(false); });
  auto second = Viewer();
  ASSERT_TRUE(second->WaitFor([](const auto& r) { return !r.empty(); }, kWait));
  EXPECT_FALSE(second->Received()[0].server_hello().server_flag());
  viewer->SendHello();
  ASSERT_TRUE(viewer->WaitFor([](const auto&) { return true; }, kWait));
  ASSERT_TRUE(viewer->WaitFor(
      [](const auto& r) { return r.size() == 3 && r[2].has_server_hello(); }, kWait));
  EXPECT_TRUE(viewer->Received()[2].server_hello().server_flag());
}

// The LAN protocol's order within one message and across messages, as the bridge sees it.
TEST_F(ConnectLocalServerTest, HelloAndSignalFieldsAreAppliedInProtocolOrder) {
  using connect::ConnectLocalClientMesg;
  auto signal = [](int field, const std::string& id, const std::string& data) {
    ConnectLocalClientMesg message;
    auto* s =
        field == 1 ? message.mutable_peer_signal() : message.mutable_peer_signal_after_hello();
    s->set_connection_id(id);
    s->set_data(data);
    return message;
  };
  auto merge = [](ConnectLocalClientMesg a, const ConnectLocalClientMesg& b) {
    a.MergeFrom(b);
    return a;
  };
  ConnectLocalClientMesg hello;
  hello.mutable_client_hello();
  ConnectLocalClientMesg ping;
  ping.mutable_ping();

  // Without a hello: field 1 is taken, and field 4 wins when both are there.
  auto plain = Viewer(/*hello=*/false);
  plain->Send(signal(1, "", "first-field1"));
  plain->Send(merge(signal(1, "", "ignored"), signal(4, "", "field4-wins")));
  plain->Send(ping);
  // A hello and a field-1 signal in one message: the hello is recorded first, so the signal is
  // dropped; field 4 still goes through, after the server hello was queued.
  plain->Send(merge(hello, signal(1, "", "dropped")));
  plain->Send(signal(4, "", "after-hello"));
  EXPECT_EQ(WaitForPeerMesg(3).data, "after-hello");
  EXPECT_EQ(WaitForPeerMesg(1).data, "first-field1");
  EXPECT_EQ(WaitForPeerMesg(2).data, "field4-wins");
  EXPECT_EQ(PeerMesgCount(), 3u);
  ASSERT_TRUE(plain->WaitFor([](const auto& r) { return !r.empty(); }, kWait));
  EXPECT_EQ(plain->ServerHellos(), 1u);  // the ping got no answer

  // The empty connection id of the first signal is the session's: answers to it arrive.
  const std::string peer = WaitForPeerMesg(1).peerId;
  Answer(peer, "", "to-empty-id");
  const auto answer = plain->WaitForPeerSignal("", kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data(), "to-empty-id");
  EXPECT_FALSE(answer->has_pre_connect_auth_code());
}

// Applied messages are parsed into again; each signal still carries only its own fields, also
// in a burst longer than what a session keeps for reuse, and past a signal too large to keep.
TEST_F(ConnectLocalServerTest, SignalsReadIntoReusedMessagesCarryOnlyTheirOwnFields) {
  struct Round {
    std::string data;
    std::string code;
    int repeat;  // sent back to back
  };
  const std::vector<Round> rounds = {
      {"with-code", "secret", 1},
      {"no-code", "", 1},
      {std::string(4096, 'L'), "", 1},  // too large to keep
      {"short", "", 1},
      {"burst", "", 5000},  // more than a session keeps
      {"after-burst", "code-2", 1},
  };
  auto viewer = Viewer();
  size_t expected = 0;
  for (const Round& round : rounds) {
    for (int i = 0; i < round.repeat; ++i) {
      viewer->SendPeerSignal("conn-1", round.data + (round.repeat > 1 ? std::to_string(i) : ""),
                             round.code);
    }
    expected += size_t(round.repeat);
    WaitForPeerMesg(expected);  // applied before the next round is read
  }
  ASSERT_EQ(PeerMesgCount(), expected);
  size_t at = 0;
  for (const Round& round : rounds) {
    for (int i = 0; i < round.repeat; ++i, ++at) {
      const std::string data = round.data + (round.repeat > 1 ? std::to_string(i) : "");
      std::lock_guard lock(mutex_);
      EXPECT_EQ(messages_[at].data, data) << at;
      EXPECT_EQ(messages_[at].preConnectAuthCode, round.code) << at;
      EXPECT_EQ(messages_[at].connectionId, "conn-1") << at;
    }
  }
}

TEST_F(ConnectLocalServerTest, RefusesTlsBelow12) {
  asio::io_context io;
  asio::ssl::context old(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(old.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_security_level(old.native_handle(), 0);
  asio::ssl::stream<tcp::socket> stream(io, old);
  stream.next_layer().connect({asio::ip::address_v4::loopback(), port_});
  std::error_code error;
  stream.handshake(asio::ssl::stream_base::client, error);
  EXPECT_TRUE(error);
}

TEST_F(ConnectLocalServerTest, AnswersReachOnlyTheViewerWhoseConnectionItIs) {
  auto first = Viewer();
  auto second = Viewer();
  first->SendPeerSignal("same", "from-first");
  const auto a = WaitForPeerMesg(1);
  second->SendPeerSignal("same", "from-second");
  const auto b = WaitForPeerMesg(2);
  ASSERT_NE(a.peerId, b.peerId);
  const auto& firstId = a.data == "from-first" ? a.peerId : b.peerId;
  const auto& secondId = a.data == "from-first" ? b.peerId : a.peerId;

  Answer(secondId, "same", "for-second");
  Answer(firstId, "same", "for-first");
  ASSERT_TRUE(second->WaitForPeerSignal("same", kWait));
  ASSERT_TRUE(first->WaitForPeerSignal("same", kWait));
  EXPECT_EQ(first->WaitForPeerSignal("same", kWait)->data(), "for-first");
  EXPECT_EQ(second->WaitForPeerSignal("same", kWait)->data(), "for-second");

  // A viewer that switches to another connection id is not heard on it, whoever owns it.
  first->SendPeerSignal("other", "spoof");
  first->SendPeerSignal("other", "spoof again");
  first->SendPeerSignal("same", "still mine");
  const auto kept = WaitForPeerMesg(3);
  EXPECT_EQ(kept.data, "still mine");
  EXPECT_EQ(PeerMesgCount(), 3u);
  EXPECT_EQ(Count("Dropping signal for another connection id: other"), 1);
  Answer(firstId, "other", "nobody");
  EXPECT_TRUE(capture_->Contains(
      "Dropping send message request. Could not find session with peerid: " + firstId +
      ", connid:other"));
  owner_->RunSync([&] {
    EXPECT_EQ(server_->GetPeerInfo(firstId, "other").kind, ConnectPeerBridge::BridgeInfo::kNone);
    EXPECT_EQ(server_->GetPeerInfo(std::string(kLanPeerId), "same").kind,
              ConnectPeerBridge::BridgeInfo::kNone);
  });
}

TEST_F(ConnectLocalServerTest, PlainTcpBytesEndTheSession) {
  asio::io_context io;
  tcp::socket plain(io);
  plain.connect({asio::ip::address_v4::loopback(), port_});
  asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  char byte;
  std::error_code end;
  while (!end) plain.read_some(asio::buffer(&byte, 1), end);  // the host closed it
  ASSERT_TRUE(WaitForSessions(0));
  test::CapturingLogSink::Flush();
  EXPECT_EQ(Count("Socket error: "), 1);
  EXPECT_TRUE(capture_->Contains("Removing session: "));
  EXPECT_TRUE(capture_->Contains("Tearing down session"));
}

TEST_F(ConnectLocalServerTest, StopClosesThePortAndKeepsSessions) {
  auto viewer = Viewer();
  viewer->SendPeerSignal("c", "offer");
  const auto offer = WaitForPeerMesg(1);
  owner_->RunSync([&] {
    server_->Stop();
    EXPECT_EQ(server_->Acceptor(), nullptr);
  });
  EXPECT_TRUE(capture_->Contains("Stopping RTC local"));
  asio::io_context io;
  tcp::socket refused(io);
  std::error_code error;
  refused.connect({asio::ip::address_v4::loopback(), port_}, error);
  EXPECT_TRUE(error);
  Answer(offer.peerId, "c", "answer");
  ASSERT_TRUE(viewer->WaitForPeerSignal("c", kWait));

  // Started again on the same port: it serves new viewers.
  owner_->RunSync([&] { server_->Start(port_); });
  auto next = Viewer();
  EXPECT_TRUE(next->WaitFor([](const auto& r) { return !r.empty(); }, kWait));
}

TEST_F(ConnectLocalServerTest, SilentConnectionsCloseAtTheHandshakeLimit) {
  auto talking = Viewer();
  talking->SendPing();
  auto tlsIdle = Viewer(/*hello=*/false);
  asio::io_context io;
  tcp::socket tcpIdle(io);
  tcpIdle.connect({asio::ip::address_v4::loopback(), port_});
  ASSERT_TRUE(WaitForSessions(3));
  ASSERT_TRUE(talking->WaitFor([](const auto& r) { return !r.empty(); }, kWait));

  clock_.AdvanceMs(ConnectLocalServer::kHandshakeLimit.TotalMicroseconds() / 1000 - 1);
  ASSERT_TRUE(WaitForSessions(3));
  clock_.AdvanceMs(1);
  ASSERT_TRUE(WaitForSessions(1));
  EXPECT_TRUE(tlsIdle->WaitForEnd(kWait));
  char byte;
  std::error_code end;
  tcpIdle.read_some(asio::buffer(&byte, 1), end);
  EXPECT_TRUE(end);
  EXPECT_FALSE(talking->Ended());
  EXPECT_EQ(Count("Closing session: no valid message within the handshake limit"), 1);
}

TEST_F(ConnectLocalServerTest, OversizedAndMalformedPrefixesCloseTheirSessions) {
  auto big = Viewer(false);
  auto six = Viewer(false);
  auto good = Viewer();
  big->SendRaw(cloud::sim::FrameCodec::PrefixAllOnes());
  six->SendRaw(cloud::sim::FrameCodec::SixByteVarint());
  EXPECT_TRUE(big->WaitForEnd(kWait));
  EXPECT_TRUE(six->WaitForEnd(kWait));
  ASSERT_TRUE(WaitForSessions(1));
  EXPECT_EQ(Count("Closing session: inbound frame too large"), 1);
  EXPECT_EQ(Count("Closing session: malformed frame length"), 1);
  EXPECT_EQ(Count("Socket error: "), 0);
  good->SendPeerSignal("g", "offer");
  EXPECT_EQ(WaitForPeerMesg(1).connectionId, "g");
}

TEST_F(ConnectLocalServerTest, FramesOfOneReadAreAppliedInOrderUpToAPrefixThatCloses) {
  const auto signal = [](const std::string& data) {
    connect::ConnectLocalClientMesg message;
    message.mutable_peer_signal_after_hello()->set_connection_id("c");
    message.mutable_peer_signal_after_hello()->set_data(data);
    return cloud::sim::FrameCodec::Frame(message);
  };
  auto viewer = Viewer();
  // One write: a signal, a frame that does not parse, a signal, then a prefix over the limit.
  viewer->SendRaw(signal("first") + std::string("\x03\xff\xff\xff", 4) + signal("second") +
                  cloud::sim::FrameCodec::PrefixAllOnes());
  EXPECT_TRUE(viewer->WaitForEnd(kWait));
  EXPECT_EQ(WaitForPeerMesg(2).data, "second");
  ASSERT_EQ(PeerMesgCount(), 2u);
  EXPECT_EQ(WaitForPeerMesg(1).data, "first");
  ASSERT_TRUE(WaitForSessions(0));
  EXPECT_EQ(Count("Unable to parse message from stream - skipping"), 1);
  EXPECT_EQ(Count("Closing session: inbound frame too large"), 1);
}

TEST_F(ConnectLocalServerTest, AViewersFrameMayHoldUpTo256KiB) {
  constexpr size_t kLimit = 256 * 1024;
  // A peer signal whose encoding is `size` bytes.
  const auto signalOf = [](const std::string& id, size_t size) {
    connect::ConnectLocalClientMesg message;
    auto* signal = message.mutable_peer_signal_after_hello();
    signal->set_connection_id(id);
    signal->set_data(std::string(size - message.ByteSizeLong(), 'x'));
    // Less the bytes the data's tag and lengths add.
    signal->mutable_data()->resize(size - (message.ByteSizeLong() - signal->data().size()));
    EXPECT_EQ(message.ByteSizeLong(), size);
    return message;
  };
  auto over = Viewer();
  over->Send(signalOf("over", kLimit + 1));
  EXPECT_TRUE(over->WaitForEnd(kWait));
  // The session may end at the viewer before the server has written its line.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Count("Closing session: inbound frame too large") == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(Count("Closing session: inbound frame too large"), 1);

  auto atLimit = Viewer();
  atLimit->Send(signalOf("at", kLimit));
  const auto message = WaitForPeerMesg(1);
  EXPECT_EQ(message.connectionId, "at");
  EXPECT_GT(message.data.size(), kLimit - 16);
  EXPECT_FALSE(atLimit->Ended());
}

TEST_F(ConnectLocalServerTest, ConnectionsBeyondTheLimitAreClosedAtAccept) {
  asio::io_context io;
  std::vector<tcp::socket> open;
  // One at a time: with a backlog of 4, a burst of connects would wait for SYN retries.
  // From as many addresses as it takes, so that no address reaches its own limit.
  auto source = [](size_t i) {
    return "127.0.1." + std::to_string(1 + i / ConnectLocalServer::kMaxSessionsPerAddress);
  };
  for (size_t i = 0; i < ConnectLocalServer::kMaxSessions; ++i) {
    ConnectFrom(open.emplace_back(io), source(i), port_);
    ASSERT_TRUE(WaitForSessions(i + 1));
  }
  for (int i = 0; i < 2; ++i) {
    tcp::socket refused(io);
    ConnectFrom(refused, "127.0.2.1", port_);
    char byte;
    std::error_code end;
    refused.read_some(asio::buffer(&byte, 1), end);
    EXPECT_TRUE(end);
  }
  EXPECT_TRUE(WaitForSessions(ConnectLocalServer::kMaxSessions));
  EXPECT_EQ(Count("Refusing connection: session limit reached"), 1);
  open.pop_back();  // a closed one leaves room for the next
  ASSERT_TRUE(WaitForSessions(ConnectLocalServer::kMaxSessions - 1));
  auto viewer = Viewer();
  EXPECT_TRUE(viewer->WaitFor([](const auto& r) { return !r.empty(); }, kWait));
}

// Past an address's limit the next connections get through TLS only to hear why they are
// refused: a close for their first offer, then the end; beyond those the connection is cut.
TEST_F(ConnectLocalServerTest, ConnectionsPastTheAddressLimitAreToldWhy) {
  const std::string address = "127.0.6.1";
  std::vector<std::unique_ptr<LanSignalling>> held;
  for (size_t i = 0; i < ConnectLocalServer::kMaxSessionsPerAddress; ++i) {
    held.push_back(Viewer(/*hello=*/true, address));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(WaitForSessions(held.size()));
  }
  std::vector<std::unique_ptr<LanSignalling>> refused;
  for (size_t i = 0; i < ConnectLocalServer::kRefusedPerAddress; ++i) {
    refused.push_back(Viewer(/*hello=*/true, address));
    ASSERT_TRUE(refused.back());
    ASSERT_TRUE(WaitForSessions(held.size() + refused.size()));
  }
  EXPECT_FALSE(Viewer(/*hello=*/true, address, /*admitted=*/false));

  refused[0]->SendPeerSignal("ninth", "offer");
  const auto answer = refused[0]->WaitForPeerSignal("ninth", kWait);
  ASSERT_TRUE(answer);
  connect::PeerConnectionMesg close;
  ASSERT_TRUE(cloud::sim::FrameCodec::ParseDelimited(answer->data(), close));
  EXPECT_EQ(close.close().reason(), connect::PeerConnectionCloseMesg::ServiceNotAvailable);
  EXPECT_TRUE(refused[0]->WaitForEnd(kWait));
  // The silent one ends at the handshake limit; the address's own sessions stay and are served,
  // and the refused offer never reached the host.
  clock_.Advance(ConnectLocalServer::kHandshakeLimit);
  ASSERT_TRUE(WaitForSessions(held.size()));
  EXPECT_TRUE(refused[1]->WaitForEnd(kWait));
  held[0]->SendPeerSignal("first", "offer");
  const auto offer = WaitForPeerMesg(1);  // the first the host got: the refused one never came
  EXPECT_EQ(offer.connectionId, "first");
  Answer(offer.peerId, "first", "answer");
  EXPECT_TRUE(held[0]->WaitForPeerSignal("first", kWait));
}

// One address holds few slots; sessions that only ping, or fall silent, give theirs back.
TEST_F(ConnectLocalServerTest, HoardingSessionsAreRefusedOrClosedAndAGoodViewerIsServed) {
  const std::string attacker = "127.0.4.1";
  std::vector<std::unique_ptr<LanSignalling>> pingers;
  for (int i = 0; i < 64; ++i) {
    auto pinger = Viewer(/*hello=*/true, attacker, /*admitted=*/false);
    if (pinger) {
      pinger->SendPing();
      pingers.push_back(std::move(pinger));
    }
    ASSERT_TRUE(WaitForSessions(pingers.size()));
  }
  // The address's sessions, and the few let in only to hear why they are refused.
  EXPECT_EQ(pingers.size(),
            ConnectLocalServer::kMaxSessionsPerAddress + ConnectLocalServer::kRefusedPerAddress);
  test::CapturingLogSink::Flush();
  EXPECT_EQ(Count("Refusing connection: session limit of the address reached (127.0.4.1)"), 1);

  auto good = Viewer();
  good->SendPeerSignal("good", "offer");
  EXPECT_EQ(WaitForPeerMesg(1).data, "offer");
  Answer(WaitForPeerMesg(1).peerId, "good", "answer");
  ASSERT_TRUE(good->WaitForPeerSignal("good", kWait));
  for (auto& pinger : pingers) {
    pinger->SendHello();  // answered: the pings were applied before the clock moves
    ASSERT_TRUE(pinger->WaitFor([](const auto& r) { return r.size() == 2; }, kWait));
  }

  // No peer signal within the limit: the pingers go, the viewer that signalled stays.
  clock_.Advance(ConnectLocalServer::kSignalLimit);
  ASSERT_TRUE(WaitForSessions(1));
  for (auto& pinger : pingers) EXPECT_TRUE(pinger->WaitForEnd(kWait));
  EXPECT_FALSE(good->Ended());
  EXPECT_EQ(Count("Closing session: no peer signal within the signal limit"), 1);

  // A ping before the idle limit keeps the viewer; silence for the whole limit ends it.
  clock_.Advance(TimeVal::FromSeconds(500));
  good->SendPing();
  good->SendHello();
  ASSERT_TRUE(good->WaitFor([](const auto& r) { return r.size() == 3; }, kWait));
  clock_.Advance(ConnectLocalServer::kSignalLimit);
  owner_->RunSync([] {});
  EXPECT_TRUE(WaitForSessions(1));
  EXPECT_FALSE(good->Ended());
  clock_.Advance(ConnectLocalServer::kIdleLimit);
  ASSERT_TRUE(WaitForSessions(0));
  EXPECT_TRUE(good->WaitForEnd(kWait));
  EXPECT_EQ(Count("Closing session: idle (127.0.0.1)"), 1);
}

// Ping-only sessions from enough addresses to hold every slot: none keeps its slot past the
// signal limit, and the viewer they kept out is served once they are gone.
TEST_F(ConnectLocalServerTest, PingOnlySessionsHoldingEverySlotAreClosedAtTheSignalLimit) {
  std::vector<std::unique_ptr<LanSignalling>> pingers;
  for (size_t i = 0; i < ConnectLocalServer::kMaxSessions; ++i) {
    const std::string source =
        "127.0.5." + std::to_string(1 + i / ConnectLocalServer::kMaxSessionsPerAddress);
    pingers.push_back(Viewer(/*hello=*/true, source));
    ASSERT_TRUE(pingers.back());
    pingers.back()->SendPing();
    ASSERT_TRUE(WaitForSessions(i + 1));
  }
  for (auto& pinger : pingers) {
    pinger->SendHello();  // answered: the pings were applied before the clock moves
    ASSERT_TRUE(pinger->WaitFor([](const auto& r) { return r.size() == 2; }, kWait));
  }
  EXPECT_FALSE(Viewer(/*hello=*/true, "127.0.6.1", /*admitted=*/false));

  clock_.Advance(ConnectLocalServer::kSignalLimit);
  ASSERT_TRUE(WaitForSessions(0));
  for (auto& pinger : pingers) EXPECT_TRUE(pinger->WaitForEnd(kWait));
  auto good = Viewer(/*hello=*/true, "127.0.6.1");
  ASSERT_TRUE(good);
  good->SendPeerSignal("good", "offer");
  EXPECT_EQ(WaitForPeerMesg(1).data, "offer");
  test::CapturingLogSink::Flush();
  EXPECT_EQ(Count("Closing session: no peer signal within the signal limit"), 1);
  EXPECT_EQ(Count("Refusing connection: session limit reached"), 1);
}

// A viewer that sends hellos and never reads, with the receive buffer the system gives: the host
// closes the session at its output bound, what the session holds meanwhile stays bounded (the
// answers to a megabyte of hellos waiting as posted tasks held about a hundred megabytes), and it
// is all given back once the session ends. Sampled throughout, not only while writes succeed: the
// host's backlog builds after the viewer's writes stop.
TEST_F(ConnectLocalServerTest, AViewerThatNeverReadsIsClosedAtTheOutputBound) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect({asio::ip::address_v4::loopback(), port_});
  stream.handshake(asio::ssl::stream_base::client);

  connect::ConnectLocalClientMesg hello;
  hello.mutable_client_hello();
  const std::string frame = cloud::sim::FrameCodec::Frame(hello);
  ASSERT_EQ(frame.size(), 3u);
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += frame;

  const uint64_t before = LiveHeapBytes();
  std::atomic<uint64_t> peak{before};
  // A jthread: a failed assertion that returns early still stops and joins it.
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      uint64_t now = LiveHeapBytes();
      uint64_t seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  // The flood: hellos until the host closes the connection. Its answers (7 bytes a hello) fill
  // the kernel's buffers of both ends first, some megabytes; 32 MiB of hellos are far more.
  std::error_code error;
  for (size_t sent = 0; !error && sent < 32u * 1024 * 1024; sent += batch.size()) {
    asio::write(stream, asio::buffer(batch), error);
  }
  EXPECT_TRUE(error) << "the host never closed the session";
  ASSERT_TRUE(WaitForSessions(0));
  // Everything the session held is freed once the ends of its socket's operations have run.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  uint64_t after = LiveHeapBytes();
  while (after > before + 256 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
    after = LiveHeapBytes();
  }
  sampler.request_stop();
  sampler.join();
  std::cout << "held during the flood: " << (peak - before) / 1024
            << " KiB; after its end: " << (after - std::min(after, before)) / 1024 << " KiB"
            << std::endl;
  // What waits to be applied (the inbox's hold, and the batch being applied) and what waits to
  // be sent (the session's answers and the socket's queue, each up to the output bound), with
  // their strings' slack: a few megabytes.
  EXPECT_LT(peak - before, 8u * 1024 * 1024) << "held by one session during its flood";
  EXPECT_LT(after - std::min(after, before), 1024u * 1024) << "kept after its end";
  test::CapturingLogSink::Flush();
  EXPECT_EQ(Count("Closing session: more than 1048576 bytes queued for the viewer (127.0.0.1)"), 1);
  EXPECT_EQ(Count("Socket error: "), 0);
}

TEST_F(ConnectLocalServerTest, DestroyedWithSessionsOpenAndSendsInFlight) {
  auto viewer = Viewer();
  viewer->SendPeerSignal("d", "offer");
  const auto offer = WaitForPeerMesg(1);
  owner_->RunSync([&] {
    for (int i = 0; i < 100; ++i) {
      server_->SendMessageToPeer(offer.peerId, "d", std::string(10000, 'x'), "", false);
    }
    server_.reset();
  });
  EXPECT_TRUE(viewer->WaitForEnd(kWait));
}

TEST_F(ConnectLocalServerTest, SwarmOfHostileClientsLeavesTheServiceUsable) {
  auto legit = Viewer();
  legit->SendPeerSignal("legit", "offer-0");
  const std::string legitId = WaitForPeerMesg(1).peerId;

  cloud::viewer::SwarmOptions options;
  options.port = port_;
  options.count = 90;
  options.ramp = 60;
  options.mix = *cloud::viewer::Swarm::ParseMix(
      "idle:1,tcp-garbage:1,tls-idle:1,slow-hello:1,huge-prefix:1,bad-varint:1,flood:1,spoof:1,"
      "churn:1");
  options.spoofConnectionId = "legit";
  options.slowHelloStep = std::chrono::milliseconds(60000);  // the hello never completes
  options.floodMessages = 200;
  options.lifetime = std::chrono::milliseconds(120000);
  for (int i = 0; i < 12; ++i)
    options.sourceAddresses.push_back("127.0.3." + std::to_string(i + 1));
  cloud::viewer::Swarm swarm(options);
  std::vector<cloud::viewer::SwarmRecord> records;
  std::thread run([&] { records = swarm.Run(); });

  // The legitimate viewer keeps exchanging signals while the swarm ramps up.
  int round = 0;
  auto exchange = [&] {
    ++round;
    const std::string offer = "offer-" + std::to_string(round);
    legit->SendPeerSignal("legit", offer);
    EXPECT_TRUE(WaitForPeerMesgWhere([&](const auto& m) { return m.data == offer; }));
    Answer(legitId, "legit", "answer-" + std::to_string(round));
    EXPECT_TRUE(legit->WaitFor(
        [&](const auto& received) {
          return !received.empty() &&
                 received.back().peer_signal().data() == "answer-" + std::to_string(round);
        },
        kWait));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (swarm.Started() < options.count && std::chrono::steady_clock::now() < deadline) {
    exchange();
  }
  ASSERT_EQ(swarm.Started(), options.count);

  // Idle handshakes end at the limit on the server's clock; the legitimate viewer stays.
  // Idle handshakes end at the limit on the server's clock, and the connections queued behind
  // them then get sessions of their own with a limit of their own; the legitimate viewer stays.
  auto unfinished = [&] {
    int left = 0;
    for (const std::string& kind : cloud::viewer::Swarm::Kinds()) {
      if (kind != "spoof") left += swarm.Unfinished(kind);
    }
    return left;
  };
  for (int step = 0; step < 30 && unfinished() > 0; ++step) {
    clock_.Advance(ConnectLocalServer::kHandshakeLimit);
    owner_->RunSync([] {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (unfinished() > 0 && std::chrono::steady_clock::now() < until) exchange();
  }
  EXPECT_EQ(unfinished(), 0);
  swarm.Stop();
  run.join();

  std::map<std::string, int> count, closed;
  for (const auto& record : records) {
    ++count[record.kind];
    closed[record.kind] += record.closedByHost;
    EXPECT_TRUE(record.connected) << record.kind;
    if (record.kind == "spoof") {
      EXPECT_EQ(record.peerSignals, 0);
    }
  }
  for (const char* kind :
       {"idle", "tcp-garbage", "tls-idle", "slow-hello", "huge-prefix", "bad-varint"}) {
    EXPECT_EQ(closed[kind], count[kind]) << kind;
  }
  ASSERT_TRUE(WaitForSessions(1));
  exchange();
  auto next = Viewer();
  EXPECT_TRUE(next->WaitFor([](const auto& r) { return !r.empty(); }, kWait));
}

}  // namespace
}  // namespace zarn
