/*
 * Drives the proxy from the client side over real loopback sockets. A hand-written client performs
 * the CONNECT or SOCKS5 handshake, sends bytes through to an echo server, and the tests compare
 * what the client saw with what the proxy recorded. Because the target returns exactly what it
 * receives, the relayed byte counts must agree in both directions. The proxy works on its own
 * thread, so a test waits for the record to settle before reading it.
 */
#include "cloud/TestProxy.h"

#include <thread>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "cloud/Base64.h"
#include "cloud/Loopback.h"

namespace cloud::sim {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Echoes every connection until the peer closes its side.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        // Scoped to one pass of the loop: leaving the pass closes the connection, which is how the
        // peer learns that the echo has ended. Clients are served one at a time.
        tcp::socket socket(io_);
        asio::error_code error;
        acceptor_.accept(socket, error);
        if (error) return;
        char buffer[4096];
        for (;;) {
          const size_t n = socket.read_some(asio::buffer(buffer), error);
          // A failed read gives n == 0, so the write is skipped and the read's error survives to
          // the check below; otherwise the write sets the error itself.
          if (n > 0) asio::write(socket, asio::buffer(buffer, n), error);
          if (error) break;
        }
      }
    });
  }
  ~EchoServer() {
    // Wakes the blocking accept; closing alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The thread uses io_ and acceptor_, so it must end before they are destroyed. The join also
    // waits for a connection still being echoed.
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Must stay declared before acceptor_, which is constructed from it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Runs the client side of the proxy handshake; returns true when the proxy agreed to relay.
bool Handshake(tcp::socket& socket, ProxyKind kind, const std::string& host, uint16_t port,
               const std::optional<ProxyCredentials>& credentials, std::string& answer) {
  asio::error_code error;
  if (kind == ProxyKind::HttpConnect) {
    std::string request = "CONNECT " + host + ":" + std::to_string(port) +
                          " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n";
    if (credentials) {
      request += "Proxy-Authorization: Basic " +
                 Base64Encode(credentials->user + ":" + credentials->password) + "\r\n";
    }
    request += "\r\n";
    asio::write(socket, asio::buffer(request), error);
    asio::streambuf buffer;
    // n counts the bytes up to and including the blank line; on failure it is 0, which leaves the
    // answer empty and the result false.
    const size_t n = asio::read_until(socket, buffer, "\r\n\r\n", error);
    answer = std::string(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + std::ptrdiff_t(n));
    // Keeps the status line alone, such as "HTTP/1.1 403 Forbidden", for comparison with the
    // table.
    answer = answer.substr(0, answer.find("\r\n"));
    return answer.starts_with("HTTP/1.1 200");
  }
  // Version 5, one method offered: 2 is user and password, 0 is no authentication. Offering just
  // one forces the proxy to take it or turn the client away.
  const std::string greeting = credentials ? std::string{5, 1, 2} : std::string{5, 1, 0};
  asio::write(socket, asio::buffer(greeting), error);
  char choice[2] = {};
  asio::read(socket, asio::buffer(choice), error);
  if (error) return false;
  // Compared as a char, because where char is signed this byte is negative and would not equal the
  // integer 0xff.
  if (choice[1] == '\xff') {
    answer = "no acceptable method";
    return false;
  }
  // Method 2 is offered only when credentials are present, so the dereferences below rely on the
  // proxy choosing an offered method.
  if (choice[1] == 2) {
    // Each string follows a one-byte length, so neither may exceed 255 bytes: "alice" and "s3cret"
    // are sent as 1, 5, "alice", 6, "s3cret".
    std::string auth{1, char(credentials->user.size())};
    auth += credentials->user;
    auth += char(credentials->password.size());
    auth += credentials->password;
    asio::write(socket, asio::buffer(auth), error);
    char status[2] = {};
    asio::read(socket, asio::buffer(status), error);
    if (error || status[1] != 0) {
      answer = "auth failed";
      return false;
    }
  }
  std::string request{5, 1, 0, 3, char(host.size())};
  request += host;
  // The port goes high byte first: 8080 is 0x1f90, sent as 0x1f, 0x90.
  request += char(port >> 8);
  request += char(port & 0xff);
  asio::write(socket, asio::buffer(request), error);
  // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port.
  // Refusals must have this length too, or the read fails and the answer stays empty.
  char reply[10] = {};
  asio::read(socket, asio::buffer(reply), error);
  if (error) return false;
  answer = "reply " + std::to_string(int(reply[1]));
  return reply[1] == 0;
}

// One table row: how the proxy is set up, what the client presents and asks for, and what the
// client and the record should then show.
struct Case {
  const char* name;
  ProxyKind kind;
  std::optional<ProxyCredentials> required;
  std::optional<ProxyCredentials> presented;
  ProxyMode mode;
  std::string host;  // empty: the echo server's loopback address
  std::string answer;
  std::string outcome;
};

TEST(TestProxyTest, HandshakesRelayOrRefuseAndAreRecorded) {
  const ProxyCredentials alice{"alice", "s3cret"};
  const ProxyCredentials wrong{"alice", "guess"};
  const bool netns = InTestNetNamespace();
  const Case cases[] = {
      {"connect open",
       ProxyKind::HttpConnect,
       {},
       {},
       ProxyMode::Relay,
       "",
       "HTTP/1.1 200 Connection established",
       "relayed"},
      {"connect with credentials", ProxyKind::HttpConnect, alice, alice, ProxyMode::Relay,
       "localhost", "HTTP/1.1 200 Connection established", "relayed"},
      {"connect missing credentials",
       ProxyKind::HttpConnect,
       alice,
       {},
       ProxyMode::Relay,
       "",
       "HTTP/1.1 407 Proxy Authentication Required",
       "auth-required"},
      {"connect wrong credentials", ProxyKind::HttpConnect, alice, wrong, ProxyMode::Relay, "",
       "HTTP/1.1 407 Proxy Authentication Required", "auth-failed"},
      {"connect refused",
       ProxyKind::HttpConnect,
       {},
       {},
       ProxyMode::Refuse,
       "",
       "HTTP/1.1 403 Forbidden",
       "refused"},
      {"connect beyond loopback",
       ProxyKind::HttpConnect,
       {},
       {},
       ProxyMode::Relay,
       "192.0.2.1",
       netns ? "HTTP/1.1 502 Bad Gateway" : "HTTP/1.1 403 Forbidden",
       netns ? "unreachable" : "not-allowed"},
      {"socks open", ProxyKind::Socks5, {}, {}, ProxyMode::Relay, "", "reply 0", "relayed"},
      {"socks with credentials", ProxyKind::Socks5, alice, alice, ProxyMode::Relay, "localhost",
       "reply 0", "relayed"},
      {"socks missing credentials",
       ProxyKind::Socks5,
       alice,
       {},
       ProxyMode::Relay,
       "",
       "no acceptable method",
       "auth-required"},
      {"socks wrong credentials", ProxyKind::Socks5, alice, wrong, ProxyMode::Relay, "",
       "auth failed", "auth-failed"},
      {"socks refused", ProxyKind::Socks5, {}, {}, ProxyMode::Refuse, "", "reply 2", "refused"},
  };
  EchoServer echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each row keeps its record to one connection, found at index 0.
    TestProxy proxy(c.kind, c.required);
    proxy.SetMode(c.mode);
    const uint16_t proxyPort = proxy.Start();
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxyPort));
    const std::string host = c.host.empty() ? "127.0.0.1" : c.host;
    std::string answer;
    const bool relaying = Handshake(socket, c.kind, host, echo.Port(), c.presented, answer);
    EXPECT_EQ(answer, c.answer);
    if (relaying) {
      // Larger than the echo server's 4096-byte buffer, so the data needs more than one read
      // there.
      const std::string payload(5000, 'x');
      asio::write(socket, asio::buffer(payload));
      std::string back(payload.size(), '\0');
      asio::read(socket, asio::buffer(back));
      EXPECT_EQ(back, payload);
      // Closes only the sending side. The end of stream reaches the echo server through the proxy,
      // the server closes in turn, and the connection can become closed as the wait below
      // requires.
      socket.shutdown(tcp::socket::shutdown_send);
    }
    // Waits for closed rather than just an outcome, since "relayed" may be recorded while bytes
    // are still being counted.
    ASSERT_TRUE(
        proxy.WaitFor([](const auto& all) { return all.size() == 1 && all[0].closed; }, 10s));
    const ProxyConnection seen = proxy.Connections().at(0);
    EXPECT_EQ(seen.outcome, c.outcome);
    EXPECT_EQ(seen.credentials, c.presented);
    // A SOCKS5 client names its target only after authenticating.
    if (c.kind == ProxyKind::HttpConnect || !std::string(c.outcome).starts_with("auth")) {
      EXPECT_EQ(seen.target, host + ":" + std::to_string(echo.Port()));
    }
    // Counts cover the payload alone, not the handshake.
    EXPECT_EQ(seen.bytesToTarget, relaying ? 5000u : 0u);
    EXPECT_EQ(seen.bytesFromTarget, relaying ? 5000u : 0u);
    proxy.Stop();
  }
}

// The client must see a successful handshake followed by an orderly end of stream, for both kinds
// of proxy.
TEST(TestProxyTest, CloseAfterHandshakeAnswersSuccessThenEndsTheStream) {
  EchoServer echo;
  for (ProxyKind kind : {ProxyKind::HttpConnect, ProxyKind::Socks5}) {
    TestProxy proxy(kind);
    proxy.SetMode(ProxyMode::CloseAfterHandshake);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy.Start()));
    std::string answer;
    EXPECT_TRUE(Handshake(socket, kind, "127.0.0.1", echo.Port(), {}, answer)) << answer;
    char byte;
    asio::error_code error;
    socket.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    ASSERT_TRUE(proxy.WaitForDecided(1, 10s));
    EXPECT_EQ(proxy.Connections().at(0).outcome, "closed-after-handshake");
  }
}

// After Stop the blocking read has to return instead of waiting for data. Either an orderly end or
// a reset counts as closed.
TEST(TestProxyTest, StopClosesOpenRelays) {
  EchoServer echo;
  TestProxy proxy(ProxyKind::Socks5);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy.Start()));
  std::string answer;
  ASSERT_TRUE(Handshake(socket, ProxyKind::Socks5, "127.0.0.1", echo.Port(), {}, answer));
  proxy.Stop();
  char byte;
  asio::error_code error;
  socket.read_some(asio::buffer(&byte, 1), error);
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error;
}

}  // namespace
}  // namespace cloud::sim
