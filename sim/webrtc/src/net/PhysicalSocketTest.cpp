/*
 * Drives a stream socket made by the rtc socket server against a loopback peer, then checks the
 * text parser of SocketAddress on its own. The fixture creates, uses and deletes the socket inside
 * thread_.Run, while the test body acts as the peer and waits for recorded events by name. An
 * event string may carry an error after a colon, so "close:0" is an orderly end and any other
 * number is a failure. Most steps depend on that wait: state is inspected only once the event
 * announcing it has been seen.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "rtc/AsyncSocket.h"
#include "rtc/NetSim.h"
#include "rtc/SocketAddress.h"
#include "testing/LoopbackServer.h"
#include "testing/RtcTestThread.h"

namespace rtc {
namespace {

using test::LoopbackServer;
using test::RtcTestThread;
using test::SocketEvents;

// A socket made on the test's rtc thread and deleted there.
class PhysicalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is taken before the socket exists, so TearDown compares against this baseline and
    // not against zero.
    live_before_ = sim::LiveSockets();
    thread_.Run(
        [&] { socket_.reset(thread_.thread().socketserver()->CreateAsyncSocket(SOCK_STREAM)); });
    ASSERT_TRUE(socket_);
    events_.Watch(socket_.get());
  }
  void TearDown() override {
    // The socket must go before the count is compared, and on the rtc thread where it was made.
    thread_.Run([&] { socket_.reset(); });
    EXPECT_EQ(sim::LiveSockets(), live_before_);
    // Removes a resolver that a test may have installed, so its made-up names do not reach the
    // next test.
    sim::SetResolver(nullptr);
  }
  int Connect(const SocketAddress& addr) {
    // The lambda writes to this local by reference, so the helper depends on Run returning only
    // after the lambda has finished.
    int result = 0;
    thread_.Run([&] { result = socket_->Connect(addr); });
    return result;
  }
  int Send(const std::string& bytes, int* error = nullptr) {
    int result = 0;
    thread_.Run([&] {
      result = socket_->Send(bytes.data(), bytes.size());
      // Reading the error in the same Run as the send keeps other work on the rtc thread from
      // changing it in between.
      if (error) *error = socket_->GetError();
    });
    return result;
  }

  // Declared first and so destroyed last: the members below are gone before the thread is.
  RtcTestThread thread_;
  std::unique_ptr<AsyncSocket> socket_;
  SocketEvents events_;
  int live_before_ = 0;
};

TEST_F(PhysicalSocketTest, ConnectsSendsReceivesAndSeesEndOfStream) {
  LoopbackServer server;
  std::string received;
  events_.on_read = [&](AsyncSocket* s) {
    char buf[64];
    int n;
    while ((n = s->Recv(buf, sizeof(buf))) > 0) received.append(buf, static_cast<size_t>(n));
  };
  ASSERT_EQ(Connect(SocketAddress("127.0.0.1", server.port())), 0);
  ASSERT_TRUE(server.Accept());
  // Waiting for the later event first means the list is already filled when its first entry is
  // compared with "connect".
  ASSERT_TRUE(events_.WaitFor("write"));
  EXPECT_EQ(events_.Events()[0], "connect");
  thread_.Run([&] { EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CONNECTED); });

  EXPECT_EQ(Send("hello"), 5);
  EXPECT_EQ(server.Read(5), "hello");
  ASSERT_TRUE(server.Write("world"));
  // Closing right after the write checks that "world" is still delivered before the close event
  // arrives.
  server.CloseClient();
  ASSERT_TRUE(events_.WaitFor("close:0"));
  thread_.Run([&] {
    EXPECT_EQ(received, "world");
    EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CLOSED);
  });
}

TEST_F(PhysicalSocketTest, SendOutsideAConnectionIsNotConnected) {
  int error = 0;
  EXPECT_EQ(Send("x", &error), -1);
  EXPECT_EQ(error, ENOTCONN);

  LoopbackServer server;
  ASSERT_EQ(Connect(SocketAddress("127.0.0.1", server.port())), 0);
  // Still connecting (the connect event has not run yet) or connected: never a blocked send.
  thread_.Run([&] {
    // State and send share one lambda, because the connect event could run between two separate
    // Run calls. If the socket is already connected, this part checks nothing.
    if (socket_->GetState() == AsyncSocket::CS_CONNECTING) {
      EXPECT_EQ(socket_->Send("x", 1), -1);
      EXPECT_EQ(socket_->GetError(), ENOTCONN);
    }
  });
}

TEST_F(PhysicalSocketTest, SendThatWouldBlockGivesElevenAndAWriteEventLater) {
  LoopbackServer server;
  ASSERT_EQ(Connect(SocketAddress("127.0.0.1", server.port())), 0);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_.WaitFor("write"));
  const std::string block(1 << 16, 'x');
  size_t sent = 0;
  int error = 0;
  thread_.Run([&] {
    // A small send buffer makes the loop below fill up sooner. The server reads nothing until the
    // loop is over, otherwise the send might never block.
    socket_->SetOption(AsyncSocket::OPT_SNDBUF, 4096);
    for (;;) {
      const int n = socket_->Send(block.data(), block.size());
      if (n < 0) {
        error = socket_->GetError();
        break;
      }
      // A send may take only part of the 65536-byte block, so the returned counts are summed, not
      // the block size.
      sent += static_cast<size_t>(n);
    }
  });
  // The literal number is part of what is checked, and IsBlockingError has to recognise the same
  // value.
  EXPECT_EQ(error, 11);
  EXPECT_TRUE(IsBlockingError(error));
  // Draining exactly what was sent proves no byte was lost, and makes the room that lets the
  // second write event come.
  EXPECT_EQ(server.Read(sent).size(), sent);
  // Once after connect, once after the blocked send.
  EXPECT_TRUE(events_.WaitFor("write", 2));
}

TEST_F(PhysicalSocketTest, FailuresCloseWithTheirError) {
  struct Case {
    const char* name;
    std::function<SocketAddress(PhysicalSocketTest&)> target;
    std::string close;
  };
  int refused_port;
  {
    LoopbackServer closed;  // a port nobody listens on once the server is gone
    refused_port = closed.port();
  }
  // Only "known.test" yields an address; any other host gets an empty list, which the socket
  // reports as a failed lookup.
  sim::SetResolver([](const std::string& host) {
    std::vector<IPAddress> ips;
    IPAddress ip;
    if (host == "known.test" && IPAddress::FromString("127.0.0.1", &ip)) ips.push_back(ip);
    return ips;
  });
  // Connect returns 0 even though nobody listens, since the refusal arrives later as a close
  // event. The same socket is used for all three attempts, so a failed one must leave it able to
  // connect again.
  ASSERT_EQ(Connect(SocketAddress("127.0.0.1", refused_port)), 0);
  EXPECT_TRUE(events_.WaitFor("close:" + std::to_string(ECONNREFUSED)));

  ASSERT_EQ(Connect(SocketAddress("unknown.test", 443)), 0);
  EXPECT_TRUE(events_.WaitFor("close:8"));
  thread_.Run([&] { EXPECT_EQ(socket_->GetError(), 8); });

  LoopbackServer server;
  ASSERT_EQ(Connect(SocketAddress("known.test", server.port())), 0);
  ASSERT_TRUE(server.Accept());
  EXPECT_TRUE(events_.WaitFor("connect"));
  // The remote address keeps the name that was asked for, even though the connection went to the
  // resolved IP.
  thread_.Run([&] { EXPECT_EQ(socket_->GetRemoteAddress().hostname(), "known.test"); });
}

TEST_F(PhysicalSocketTest, TestControlsFailConnectSendAndInjectAClose) {
  // The fault applies to one call: this Connect fails at once with -1 and no event is awaited, and
  // the next one on the same socket goes through.
  sim::FailNextConnect(ECONNREFUSED);
  LoopbackServer server;
  EXPECT_EQ(Connect(SocketAddress("127.0.0.1", server.port())), -1);
  thread_.Run([&] { EXPECT_EQ(socket_->GetError(), ECONNREFUSED); });

  ASSERT_EQ(Connect(SocketAddress("127.0.0.1", server.port())), 0);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_.WaitFor("connect"));
  // Only the "x" send fails. The server then reads "y" as its first byte, so the failed byte never
  // went out.
  sim::FailNextSend(EPIPE);
  int error = 0;
  EXPECT_EQ(Send("x", &error), -1);
  EXPECT_EQ(error, EPIPE);
  EXPECT_EQ(Send("y"), 1);
  EXPECT_EQ(server.Read(1), "y");

  sim::InjectClose(socket_.get(), 10054);
  ASSERT_TRUE(events_.WaitFor("close:10054"));
  thread_.Run([&] {
    EXPECT_EQ(socket_->GetError(), 10054);
    EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CLOSED);
  });
}

TEST_F(PhysicalSocketTest, ASocketClosedInItsOwnReadHandlerRaisesNothingMore) {
  LoopbackServer server;
  std::string received;
  events_.on_read = [&](AsyncSocket* s) {
    char buf[16];
    int n;
    while ((n = s->Recv(buf, sizeof(buf))) > 0) received.append(buf, static_cast<size_t>(n));
    s->Close();  // the end of stream seen above must raise no close event now
  };
  ASSERT_EQ(Connect(SocketAddress("127.0.0.1", server.port())), 0);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(events_.WaitFor("write"));
  // Data and end of stream together, so that one read handler sees both.
  ASSERT_TRUE(server.Write("bye"));
  server.CloseClient();
  ASSERT_TRUE(events_.WaitFor("read"));
  // An event that must not happen cannot be waited for, so twenty empty tasks give the rtc thread
  // turns in which a stray close would show up.
  for (int i = 0; i < 20; ++i) thread_.Run([] {});
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"connect", "write", "read"}));
  thread_.Run([&] {
    EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CLOSED);
    EXPECT_EQ(received, "bye");
  });
}

TEST(SocketAddressTest, ParsesHostPortAndBracketedV6Only) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool unresolved;
    const char* back;
  };
  // Two rejections take different paths: "host:70000" passes the five-digit check but exceeds
  // 65535, while "::1:80" splits at its last colon and leaves "::1", which still contains a colon.
  const Case cases[] = {
      {"signal.example.com:443", true, "signal.example.com", 443, true, "signal.example.com:443"},
      {"127.0.0.1:80", true, "127.0.0.1", 80, false, "127.0.0.1:80"},
      {"[::1]:8443", true, "::1", 8443, false, "[::1]:8443"},
      {"no-colon", false, "", 0, false, ""},
      {"host:", false, "", 0, false, ""},
      {"host:70000", false, "", 0, false, ""},
      {"::1:80", false, "", 0, false, ""},
      {"[::1]80", false, "", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress address;
    EXPECT_EQ(address.FromString(c.text), c.ok);
    if (!c.ok) {
      // A failed parse must also leave the address empty, not half filled.
      EXPECT_TRUE(address.IsNil());
      continue;
    }
    EXPECT_EQ(address.hostname(), c.host);
    EXPECT_EQ(address.port(), c.port);
    EXPECT_EQ(address.IsUnresolvedIP(), c.unresolved);
    EXPECT_EQ(address.ToString(), c.back);
  }
}

}  // namespace
}  // namespace rtc
