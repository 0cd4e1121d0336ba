/*
 * Runs the HTTP and SOCKS5 proxy sockets against a loopback server that plays the proxy with
 * scripted bytes. Start builds the adapter on the rtc thread, begins the connect and returns once
 * the proxy side has accepted. From there each test reads the exact request, writes an answer and
 * waits for the resulting connect, read or close event. Refusal tests loop over cases and so have
 * to drop the socket and its recorded events between rounds.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "rtc/AsyncHttpsProxySocket.h"
#include "rtc/AsyncSocksProxySocket.h"
#include "rtc/NetSim.h"
#include "testing/LoopbackServer.h"
#include "testing/RtcTestThread.h"

namespace rtc {
namespace {

using test::LoopbackServer;
using test::RtcTestThread;
using test::SocketEvents;

CryptString Secret(const std::string& text) {
  InsecureCryptStringImpl impl;
  impl.password() = text;
  return CryptString(impl);
}

// The adapter under test runs on an rtc thread; the LoopbackServer plays the proxy.
class ProxySocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    thread_.Run([&] { socket_.reset(); });
    // The tests never delete the inner socket themselves, so a count of zero shows that deleting
    // the adapter took it along.
    EXPECT_EQ(sim::LiveSockets(), 0);
  }
  template <class MakeFn>
  void Start(MakeFn make, const SocketAddress& target) {
    // Creation, watching and Connect share one Run, so the handlers are in place before any event
    // can be raised on that thread.
    thread_.Run([&] {
      AsyncSocket* inner = thread_.thread().socketserver()->CreateAsyncSocket(SOCK_STREAM);
      socket_.reset(make(inner, SocketAddress("127.0.0.1", proxy_.port())));
      events_.Watch(socket_.get());
      received_.clear();
      events_.on_read = [this](AsyncSocket* s) {
        char buf[256];
        int n;
        while ((n = s->Recv(buf, sizeof(buf))) > 0) received_.append(buf, static_cast<size_t>(n));
      };
      EXPECT_EQ(socket_->Connect(target), 0);
      // Checked in the same task as Connect, before the proxy could have answered anything.
      EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CONNECTING);
    });
    // A failed assertion here leaves only Start; the calling test goes on with its next line.
    ASSERT_TRUE(proxy_.Accept());
  }
  std::string Received() {
    std::string copy;
    // Copied on the rtc thread, because the read handler appends to the string there.
    thread_.Run([&] { copy = received_; });
    return copy;
  }

  RtcTestThread thread_;
  LoopbackServer proxy_;
  std::unique_ptr<AsyncSocket> socket_;
  SocketEvents events_;
  std::string received_;  // on the rtc thread
};

TEST_F(ProxySocketTest, HttpConnectWithCredentialsOpensATunnelAndKeepsEarlyBytes) {
  Start(
      [](AsyncSocket* inner, const SocketAddress& proxy) {
        // The password itself contains a colon, which shows that it is joined to the user name
        // without any escaping.
        return new AsyncHttpsProxySocket(inner, "agent/1", proxy, "user", Secret("pa:ss"));
      },
      SocketAddress("signal.test", 443));
  const std::string request = proxy_.ReadUntil("\r\n\r\n");
  EXPECT_EQ(request,
            "CONNECT signal.test:443 HTTP/1.0\r\nHost: signal.test:443\r\nUser-Agent: agent/1\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
  // Header and "early" go out in one write, so the adapter can read both at once. It must cut off
  // only the header and raise a read event for the rest.
  ASSERT_TRUE(proxy_.Write("HTTP/1.0 200 Connection established\r\n\r\nearly"));
  ASSERT_TRUE(events_.WaitFor("connect"));
  ASSERT_TRUE(events_.WaitFor("read"));
  EXPECT_EQ(Received(), "early");
  thread_.Run([&] {
    EXPECT_EQ(socket_->GetState(), AsyncSocket::CS_CONNECTED);
    EXPECT_EQ(socket_->Send("up", 2), 2);
  });
  EXPECT_EQ(proxy_.Read(2), "up");
}

TEST_F(ProxySocketTest, HttpConnectWithoutCredentialsOrAgentSendsNeither) {
  Start(
      [](AsyncSocket* inner, const SocketAddress& proxy) {
        return new AsyncHttpsProxySocket(inner, "", proxy, "", CryptString());
      },
      SocketAddress("127.0.0.1", 8443));
  // Compared as a whole, so an empty agent or user name must drop its entire header line, not
  // leave one with no value.
  EXPECT_EQ(proxy_.ReadUntil("\r\n\r\n"),
            "CONNECT 127.0.0.1:8443 HTTP/1.0\r\nHost: 127.0.0.1:8443\r\n\r\n");
}

TEST_F(ProxySocketTest, HttpConnectRefusalsCloseWithTheirErrors) {
  struct Case {
    const char* name;
    std::string answer;
    int error;
  };
  // The last answer starts with a valid 200 line but has no closing blank line; its 9000 filler
  // bytes pass the 8192 limit. "SSH-2.0" fails because it does not begin with "HTTP/".
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", EACCES},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", ECONNREFUSED},
      {"not http", "SSH-2.0\r\n\r\n", EPROTO},
      {"headers over 8 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(
        [](AsyncSocket* inner, const SocketAddress& proxy) {
          return new AsyncHttpsProxySocket(inner, "", proxy, "", CryptString());
        },
        SocketAddress("signal.test", 443));
    proxy_.ReadUntil("\r\n\r\n");
    proxy_.Write(c.answer);
    EXPECT_TRUE(events_.WaitFor("close:" + std::to_string(c.error)));
    // A refusal must show up only as a close; the caller may never be told it was connected.
    EXPECT_FALSE(events_.Has("connect"));
    thread_.Run([&] { socket_.reset(); });
    // Without this, the next case could be satisfied by a close event left over from this one.
    events_.Clear();
  }
}

TEST_F(ProxySocketTest, Socks5WithCredentialsAsksForTheNameAndRelays) {
  Start(
      [](AsyncSocket* inner, const SocketAddress& proxy) {
        return new AsyncSocksProxySocket(inner, proxy, "user", Secret("secret"));
      },
      SocketAddress("signal.test", 443));
  EXPECT_EQ(proxy_.Read(4), std::string("\x05\x02\x00\x02", 4));
  ASSERT_TRUE(proxy_.Write(std::string("\x05\x02", 2)));
  // Thirteen bytes: version, user length, 4 for "user", password length and 6 for "secret".
  EXPECT_EQ(proxy_.Read(13), std::string("\x01\x04user\x06secret", 13));
  ASSERT_TRUE(proxy_.Write(std::string("\x01\x00", 2)));
  // Four leading bytes and a length byte, 11 for the name and 2 for the port. The name goes out
  // unresolved, and 443 appears as 01 bb.
  EXPECT_EQ(proxy_.Read(5 + 11 + 2), std::string("\x05\x01\x00\x03\x0bsignal.test\x01\xbb", 18));
  // The reply takes ten bytes with an IPv4 address, and "hi" follows in the same write to test
  // that it is kept as tunnel data.
  ASSERT_TRUE(proxy_.Write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39", 10) + "hi"));
  ASSERT_TRUE(events_.WaitFor("connect"));
  ASSERT_TRUE(events_.WaitFor("read"));
  EXPECT_EQ(Received(), "hi");
  thread_.Run([&] { EXPECT_EQ(socket_->Send("up", 2), 2); });
  EXPECT_EQ(proxy_.Read(2), "up");
}

TEST_F(ProxySocketTest, Socks5WithoutCredentialsSendsAnIpTargetAndRefusalsClose) {
  struct Case {
    const char* name;
    std::string method;  // the proxy's choice
    std::string reply;   // its answer to the request, when it gets one
    int error;
  };
  // An empty reply marks the case in which the proxy turns down the greeting, so no connect
  // request is expected.
  const Case cases[] = {
      {"refused", std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10),
       ECONNREFUSED},
      {"wants credentials", std::string("\x05\xff", 2), "", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(
        [](AsyncSocket* inner, const SocketAddress& proxy) {
          return new AsyncSocksProxySocket(inner, proxy, "", CryptString());
        },
        SocketAddress("127.0.0.1", 443));
    EXPECT_EQ(proxy_.Read(3), std::string("\x05\x01\x00", 3));
    proxy_.Write(c.method);
    if (!c.reply.empty()) {
      // Ten bytes, because an IP literal is sent as four raw address bytes and not as a name.
      EXPECT_EQ(proxy_.Read(10), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10));
      proxy_.Write(c.reply);
    }
    EXPECT_TRUE(events_.WaitFor("close:" + std::to_string(c.error)));
    thread_.Run([&] { socket_.reset(); });
    events_.Clear();
  }
}

TEST_F(ProxySocketTest, Socks5AuthenticationFailureIsEacces) {
  Start(
      [](AsyncSocket* inner, const SocketAddress& proxy) {
        return new AsyncSocksProxySocket(inner, proxy, "user", Secret("wrong"));
      },
      SocketAddress("signal.test", 443));
  proxy_.Read(4);
  proxy_.Write(std::string("\x05\x02", 2));
  // Twelve bytes this time, as "wrong" is one shorter than "secret". Reading them keeps the
  // scripted proxy in step before it answers.
  proxy_.Read(12);
  // The second byte is the status; any value but zero must end in EACCES.
  proxy_.Write(std::string("\x01\x01", 2));
  EXPECT_TRUE(events_.WaitFor("close:" + std::to_string(EACCES)));
}

}  // namespace
}  // namespace rtc
