/*
 * Drives the socket on a real rtc thread against loopback servers and test proxies, and checks the
 * events, errors and bytes that result. The fixture builds a ConnectSocket and an Events recorder
 * on that thread; test bodies run on another thread, hand socket work over with thread_.Run and
 * wait for recorded events. The recorder's list grows for the whole test, so a test that connects
 * repeatedly waits for a higher count rather than for a fresh event. Log output is captured as
 * well, since some failures are told apart by their message. One test needs neither thread nor
 * network and feeds the input buffer directly.
 */
#include "zarn/connect/cloud/ConnectSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/FrameCodec.h"
#include "cloud/TestPki.h"
#include "cloud/TestProxy.h"
#include "rtc/NetSim.h"
#include "rtc/Thread.h"
#include "testing/LoopbackServer.h"
#include "testing/RtcTestThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/connect/cloud/CloudProtocol.h"

namespace zarn {
namespace {

using rtc::test::LoopbackServer;
using rtc::test::RtcTestThread;

// Records the socket's events as "connected", "tls", "closed" and "read"; on read it runs the
// frame reader and records each device name handled as "name:<name>".
class Events : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  // The slots run on the thread that raises the signal, while the test thread queries the results,
  // so the recorded lists are shared under mutex_.
  Events(ConnectSocket& socket, Logger::LogComponent& log) : socket_(socket), log_(log) {
    socket.SignalConnected.connect(this, &Events::OnConnected);
    socket.SignalSSLConnected.connect(this, &Events::OnTls);
    socket.SignalClosed.connect(this, &Events::OnClosed);
    socket.SignalRead.connect(this, &Events::OnRead);
  }
  // Counts every occurrence since the recorder was built, so an event that came before the call
  // satisfies it at once. Returns false after ten seconds, which turns a missing event into a
  // failed assertion instead of a hang.
  bool WaitFor(const std::string& event, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  // What the reader handled in each call that stopped for the thread's sake.
  std::vector<size_t> Batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  void OnConnected() { Add("connected"); }
  void OnTls() { Add("tls"); }
  void OnClosed() { Add("closed"); }
  void OnRead() {
    Add("read");
    Read();
  }
  // Like the signalling client: a reader that stopped early is called again from the queue.
  void Read() {
    // Counts only the messages passed to the callback, so a batch made up of unparsable frames is
    // recorded as 0.
    size_t handled = 0;
    const bool more = ReadServerMessages(log_, socket_, [&](const connect::ConnectServerMesg& m) {
      ++handled;
      Add("name:" + m.set_device_name().name());
    });
    // A call that ran out of input ends here unrecorded; batches_ therefore holds only the calls
    // that stopped early.
    if (!more) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(handled);
    }
    // Posting instead of looping lets other work queued on the thread run before OnMessage
    // continues the reading.
    rtc::Thread::Current()->Post(this);
  }
  void OnMessage(rtc::Message*) override { Read(); }

  ConnectSocket& socket_;
  Logger::LogComponent& log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<size_t> batches_;
};

// Builds a frame with a one-byte length in front, which holds only for bodies of up to 127 bytes:
// from 128 on, the top bit would announce a further length byte. Names used with it must stay
// short.
std::string Frame(const std::string& name) {
  connect::ConnectServerMesg m;
  m.mutable_set_device_name()->set_name(name);
  std::string body = m.SerializeAsString();
  return std::string(1, static_cast<char>(body.size())) + body;
}

class ConnectSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the socket exists, so that TearDown can compare against a count free of this
    // test's own sockets.
    live_before_ = rtc::sim::LiveSockets();
    thread_.Run([&] {
      socket_ = std::make_unique<ConnectSocket>(*log_);
      events_ = std::make_unique<Events>(*socket_, *log_);
    });
  }
  void TearDown() override {
    thread_.Run([&] {
      // The socket goes first because its destructor can still raise the closed signal, which
      // needs the recorder alive.
      socket_.reset();
      events_.reset();
    });
    // Catches a layer, plain, proxy or TLS, that is left behind when the outermost socket is
    // destroyed.
    EXPECT_EQ(rtc::sim::LiveSockets(), live_before_);
    rtc::sim::SetResolver(nullptr);
  }
  // Create and Connect share one Run, so the thread handles no other work between them. True means
  // only that the connect is under way; callers still wait for "connected" or "closed".
  bool CreateAndConnect(const rtc::SocketAddress& to, bool tls = false,
                        const rtc::ProxyInfo& proxy = {}) {
    bool ok = false;
    thread_.Run([&] { ok = socket_->Create(tls, proxy) && socket_->Connect(to); });
    return ok;
  }
  int State() {
    int state = 0;
    thread_.Run([&] { state = socket_->state(); });
    return state;
  }
  void Write(const std::string& bytes) {
    thread_.Run([&] { EXPECT_TRUE(socket_->Write(bytes.data(), bytes.size())); });
  }

  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("signal", {});
  RtcTestThread thread_;
  std::unique_ptr<ConnectSocket> socket_;
  std::unique_ptr<Events> events_;
  int live_before_ = 0;
};

TEST_F(ConnectSocketTest, AWriteBeforeTheConnectionOpensIsLoggedKeptAndSentOnceOpen) {
  LoopbackServer server;
  thread_.Run([&] {
    ASSERT_TRUE(socket_->Create(false, {}));
    ASSERT_TRUE(socket_->Connect(rtc::SocketAddress("127.0.0.1", server.port())));
    // Still in state 0: the socket is not connected yet.
    EXPECT_TRUE(socket_->Write("early", 5));
  });
  // A plain connect leaves state_ closed until it completes, so Flush logs this error but neither
  // closes the socket nor drops the bytes.
  EXPECT_TRUE(capture_->Contains("Send error: 107", "signal.connectsocket"));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_->WaitFor("connected"));
  // Read before anything else is written, which shows that opening the connection sent the queued
  // bytes, not a later Write.
  EXPECT_EQ(server.Read(5), "early");
  Write("late");
  EXPECT_EQ(server.Read(4), "late");
  EXPECT_EQ(State(), buzz::AsyncSocket::STATE_OPEN);
  EXPECT_EQ(events_->Count("closed"), 0u);
}

TEST_F(ConnectSocketTest, CloseEventsKeepTheirErrorAcrossRecreation) {
  LoopbackServer server;
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", server.port())));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_->WaitFor("connected"));
  rtc::sim::InjectClose(nullptr, 10054);
  ASSERT_TRUE(events_->WaitFor("closed"));
  thread_.Run([&] {
    EXPECT_EQ(socket_->GetError(), 10054);
    EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_CLOSED);
    // Closing a closed socket does nothing.
    EXPECT_FALSE(socket_->Close());
    ASSERT_TRUE(socket_->Create(false, {}));
    EXPECT_EQ(socket_->GetError(), 10054);
  });
  // Still one: the socket was already closed, so the Close inside Create returned early without a
  // signal.
  EXPECT_EQ(events_->Count("closed"), 1u);

  // Re-creating an open socket raises the closed event first.
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", server.port())));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_->WaitFor("connected", 2));
  thread_.Run([&] { ASSERT_TRUE(socket_->Create(false, {})); });
  EXPECT_EQ(events_->Count("closed"), 2u);
}

TEST_F(ConnectSocketTest, FailedLookupAndMissingSocketServerAreLogged) {
  rtc::sim::SetResolver([](const std::string&) { return std::vector<rtc::IPAddress>{}; });
  // The connect itself reports success, because the failed lookup only arrives afterwards as a
  // close event.
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("signal.invalid", 443)));
  ASSERT_TRUE(events_->WaitFor("closed"));
  thread_.Run([&] { EXPECT_EQ(socket_->GetError(), 8); });
  EXPECT_TRUE(capture_->Contains("Unable to resolve hostname"));

  // Outside an rtc thread there is no socket server to ask.
  ConnectSocket orphan(*log_);
  EXPECT_FALSE(orphan.Create(false, {}));
  EXPECT_TRUE(capture_->Contains("Could not get create TCP socket. Check firewall settings."));
  // The failed Create left socket_ empty, which Connect answers with false.
  EXPECT_FALSE(orphan.Connect(rtc::SocketAddress("127.0.0.1", 1)));
}

TEST_F(ConnectSocketTest, FramesArriveThroughTheReaderAndAnOverLargeOneCloses) {
  LoopbackServer server;
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", server.port())));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_->WaitFor("connected"));
  const std::string second = Frame("second");
  // The first write carries one whole frame and three bytes of the next, its length byte and two
  // body bytes, so the reader has to keep the partial frame until the rest arrives.
  ASSERT_TRUE(server.Write(Frame("first") + second.substr(0, 3)));
  ASSERT_TRUE(events_->WaitFor("name:first"));
  ASSERT_TRUE(server.Write(second.substr(3)));
  ASSERT_TRUE(events_->WaitFor("name:second"));

  // Read as seven-bit groups, lowest first, five empty groups followed by a 1 give 1 << 35, or
  // 34359738368, far over the limit of 4194304. No body is needed for the refusal.
  ASSERT_TRUE(server.Write(std::string("\x80\x80\x80\x80\x80\x01", 6)));
  ASSERT_TRUE(events_->WaitFor("closed"));
  EXPECT_EQ(State(), buzz::AsyncSocket::STATE_CLOSED);
  EXPECT_TRUE(capture_->Contains(
      "Refusing a frame over 4194304 bytes or with a malformed length - closing", "signal"));
}

// A server that sends without pause does not keep the reader: it hands the thread back after a
// bounded batch and goes on from the queue, and every frame is still handled once, in order.
TEST_F(ConnectSocketTest, TheReaderYieldsAfterABoundedBatch) {
  LoopbackServer server;
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", server.port())));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_->WaitFor("connected"));
  std::string flood;
  for (int i = 0; i < 3500; ++i) flood += Frame("n" + std::to_string(i));
  ASSERT_TRUE(server.Write(flood));
  ASSERT_TRUE(events_->WaitFor("name:n3499"));
  const auto batches = events_->Batches();
  ASSERT_FALSE(batches.empty());
  for (size_t handled : batches) EXPECT_LE(handled, kReadBatchFrames);
  // At least one batch must reach the bound exactly; the upper limit alone would also hold for a
  // reader that stopped early for no reason.
  EXPECT_NE(std::find(batches.begin(), batches.end(), kReadBatchFrames), batches.end());
  const auto all = events_->Get();
  std::vector<std::string> names;
  for (const auto& e : all)
    if (e.rfind("name:", 0) == 0) names.push_back(e);
  // The total rules out lost or repeated frames, and the spot check in the middle would show a
  // shift in their order.
  ASSERT_EQ(names.size(), 3500u);
  EXPECT_EQ(names[1234], "name:n1234");
  EXPECT_EQ(State(), buzz::AsyncSocket::STATE_OPEN);

  // Frames that do not parse are skipped, but they count toward the batch all the same.
  std::string garbage;
  for (int i = 0; i < 3500; ++i) garbage += cloud::sim::FrameCodec::UnparsableBody();
  ASSERT_TRUE(server.Write(garbage + Frame("after")));
  ASSERT_TRUE(events_->WaitFor("name:after"));
  const auto later = events_->Batches();
  ASSERT_GT(later.size(), batches.size());
  // Only the batches added since the first flood are checked. The call that handles "after" is
  // expected to drain the input, so it adds no entry.
  for (size_t i = batches.size(); i < later.size(); ++i) EXPECT_EQ(later[i], 0u);
  EXPECT_EQ(State(), buzz::AsyncSocket::STATE_OPEN);
}

TEST(ConnectSocketInputTest, ALargeFrameInReadSizedPiecesIsHandledOnceWithTheFrameBehindIt) {
  auto log = Logger::Instance()->CreateComponent("signal", {});
  // Create is never called: the input buffer works without a socket underneath, so this test needs
  // no rtc thread.
  ConnectSocket socket(*log);
  connect::ConnectServerMesg presence;
  presence.mutable_presence()->set_client_id("device-1");
  presence.mutable_presence()->set_presence(std::string(kMaxPresenceBytes - 64, 'p'));
  const std::string body = presence.SerializeAsString();
  std::string bytes;
  // Writes the length seven bits at a time, lowest first, with the top bit set on all but the last
  // byte. A length of 300 gives 0xac and then 0x02. Zero would write nothing, but this body is
  // never empty.
  for (uint32_t n = static_cast<uint32_t>(body.size()); n != 0; n >>= 7) {
    bytes += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
  }
  bytes += body + Frame("after");
  // Twice on the same socket: the second frame reuses the room the first one was given.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> handled;
    for (size_t at = 0; at < bytes.size(); at += kReadChunkBytes) {
      socket.AppendInput(bytes.data() + at, std::min(kReadChunkBytes, bytes.size() - at));
      // NeedMore is expected after the last piece too, since the buffer then ends exactly on a
      // frame boundary.
      EXPECT_EQ(HandleServerFrames(*log, socket,
                                   [&](const connect::ConnectServerMesg& m) {
                                     handled.push_back(m.has_presence()
                                                           ? m.presence().presence()
                                                           : m.set_device_name().name());
                                   }),
                FrameReadResult::NeedMore);
    }
    // The reader runs again after every piece, so exactly two entries show that no partial pass
    // delivered a frame early or twice.
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0], presence.presence().presence());
    EXPECT_EQ(handled[1], "after");
    EXPECT_EQ(socket.Available(), 0u);
  }
}

TEST_F(ConnectSocketTest, OutputBeyondTheLimitClosesTheConnection) {
  LoopbackServer server;
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", server.port())));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_->WaitFor("connected"));
  // The server reads nothing: the socket buffers fill, then the output buffer.
  const std::string block(1 << 20, 'x');
  bool refused = false;
  thread_.Run([&] {
    // Offers up to 64 MiB in 1 MiB blocks, meant to exceed what the system buffers and the 8 MiB
    // queue hold together. All of it happens within one Run, and the loop stops at the first
    // refusal.
    for (int i = 0; i < 64 && !refused; ++i) refused = !socket_->Write(block.data(), block.size());
    EXPECT_LE(socket_->OutputPending(), ConnectSocket::kMaxOutputBytes);
  });
  EXPECT_TRUE(refused);
  // No wait is needed, as the refused Write raises the signal before it returns. The count also
  // shows that closing the socket underneath raised no second one.
  EXPECT_EQ(events_->Count("closed"), 1u);
  EXPECT_EQ(State(), buzz::AsyncSocket::STATE_CLOSED);
}

TEST_F(ConnectSocketTest, TlsOpensOnlyAfterTheHandshakeAndSendsWhatWasWrittenDuringIt) {
  ASSERT_TRUE(rtc::sim::AddTrustedCertificate(cloud::sim::TestPki::Shared().CaPem()));
  // Resolves only "localhost"; other names get an empty list and fail. The test connects by name
  // because that name is what the socket hands to TLS.
  rtc::sim::SetResolver([](const std::string& host) {
    std::vector<rtc::IPAddress> ips;
    rtc::IPAddress ip;
    if (host == "localhost" && rtc::IPAddress::FromString("127.0.0.1", &ip)) ips.push_back(ip);
    return ips;
  });
  const auto files = cloud::sim::TestPki::Shared().Files(cloud::sim::ServerCert::Good);
  LoopbackServer server;
  ASSERT_TRUE(server.UseTls(files.certPem, files.keyPem));
  thread_.Run([&] {
    ASSERT_TRUE(socket_->Create(true, {}));
    ASSERT_TRUE(socket_->Connect(rtc::SocketAddress("localhost", server.port())));
    EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_TLS_CONNECTING);
    // Unlike during a plain connect, state_ is not closed here, so a send error other than
    // would-block would end the connection instead of keeping the bytes.
    EXPECT_TRUE(socket_->Write("queued", 6));
  });
  // The TCP connection opens, but the server has not answered the handshake yet.
  for (int i = 0; i < 20; ++i) thread_.Run([] {});
  EXPECT_EQ(State(), buzz::AsyncSocket::STATE_TLS_CONNECTING);
  EXPECT_TRUE(events_->Get().empty());
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_->WaitFor("tls"));
  // (A read event may follow: TLS 1.3 sends session tickets after the handshake.)
  const auto events = events_->Get();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "connected");
  EXPECT_EQ(events[1], "tls");
  EXPECT_EQ(State(), buzz::AsyncSocket::STATE_TLS_OPEN);
  EXPECT_EQ(server.Read(6), "queued");
  ASSERT_TRUE(server.Write(Frame("over tls")));
  EXPECT_TRUE(events_->WaitFor("name:over tls"));
  // The added certificate is not tied to this fixture, so it is removed here to keep it from
  // affecting later tests.
  rtc::sim::ClearTrustedCertificates();
}

TEST_F(ConnectSocketTest, AWrongHostNameClosesWithEproto) {
  const auto files = cloud::sim::TestPki::Shared().Files(cloud::sim::ServerCert::WrongSan);
  // With the issuing authority trusted, the name is left as the reason for the handshake to fail.
  ASSERT_TRUE(rtc::sim::AddTrustedCertificate(cloud::sim::TestPki::Shared().CaPem()));
  LoopbackServer server;
  ASSERT_TRUE(server.UseTls(files.certPem, files.keyPem));
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", server.port()), true));
  server.Accept();
  ASSERT_TRUE(events_->WaitFor("closed"));
  // With TLS the connected signal waits for the handshake, so a failed one must not raise it even
  // though TCP connected.
  EXPECT_EQ(events_->Count("connected"), 0u);
  thread_.Run([&] { EXPECT_EQ(socket_->GetError(), EPROTO); });
  rtc::sim::ClearTrustedCertificates();
}

rtc::ProxyInfo Proxy(const cloud::sim::TestProxy& proxy, bool credentials) {
  rtc::ProxyInfo info;
  info.type = proxy.Kind() == cloud::sim::ProxyKind::Socks5 ? rtc::PROXY_SOCKS5 : rtc::PROXY_HTTPS;
  info.address = rtc::SocketAddress("127.0.0.1", proxy.Port());
  if (credentials) {
    info.username = "proxyuser";
    rtc::InsecureCryptStringImpl secret;
    secret.password() = "proxy pass";
    info.password = rtc::CryptString(secret);
  }
  return info;
}

TEST_F(ConnectSocketTest, ProxiesRelayFramesWithAndWithoutCredentials) {
  struct Case {
    const char* name;
    cloud::sim::ProxyKind kind;
    bool credentials;
  };
  const Case cases[] = {
      {"CONNECT", cloud::sim::ProxyKind::HttpConnect, false},
      {"CONNECT with credentials", cloud::sim::ProxyKind::HttpConnect, true},
      {"SOCKS5", cloud::sim::ProxyKind::Socks5, false},
      {"SOCKS5 with credentials", cloud::sim::ProxyKind::Socks5, true},
  };
  // All cases share one recorder, so the nth case must wait for the nth "connected"; a plain wait
  // would be met by the first case.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::optional<cloud::sim::ProxyCredentials> required;
    if (c.credentials) required = cloud::sim::ProxyCredentials{"proxyuser", "proxy pass"};
    cloud::sim::TestProxy proxy(c.kind, required);
    proxy.Start();
    LoopbackServer target;
    ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", target.port()), false,
                                 Proxy(proxy, c.credentials)));
    ASSERT_TRUE(target.Accept());
    ASSERT_TRUE(events_->WaitFor("connected", static_cast<size_t>(round)));
    // The name differs for each case, so a frame from an earlier round cannot satisfy the wait.
    const std::string name = std::string("via ") + c.name;
    ASSERT_TRUE(target.Write(Frame(name)));
    EXPECT_TRUE(events_->WaitFor("name:" + name));
    Write("up");
    EXPECT_EQ(target.Read(2), "up");
    const auto connections = proxy.Connections();
    // Shows that the traffic went through the proxy: a direct connection to the target would pass
    // the checks above but leave this list empty.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].outcome, "relayed");
  }
}

TEST_F(ConnectSocketTest, AProxyAskingForCredentialsClosesWithEacces) {
  cloud::sim::TestProxy proxy(cloud::sim::ProxyKind::HttpConnect,
                              cloud::sim::ProxyCredentials{"proxyuser", "proxy pass"});
  proxy.Start();
  // The target port does not matter, because the proxy refuses the request first. Connect still
  // returns true, since the refusal only comes back later as a close event.
  ASSERT_TRUE(CreateAndConnect(rtc::SocketAddress("127.0.0.1", 9), false, Proxy(proxy, false)));
  ASSERT_TRUE(events_->WaitFor("closed"));
  thread_.Run([&] { EXPECT_EQ(socket_->GetError(), EACCES); });
  EXPECT_EQ(events_->Count("connected"), 0u);
}

}  // namespace
}  // namespace zarn
