/*
 * Runs HttpRequest against real servers on the loopback address and checks both what went over the
 * wire and what came back. RawServer keeps the exact bytes of a request, while the httplib servers
 * handle redirects and TLS, and a test proxy records tunnels. Post delivers its result on a pooled
 * thread, so tests go through Await to get it on their own; UploadFile needs no such step. The
 * process-wide proxy is shared state: the fixture resets it around each test, and a test that
 * changes it must do so before calling Make.
 */
#include "zarn/net/HttpRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/value.h>

#include "cloud/TestPki.h"
#include "cloud/TestProxy.h"
#include "win32/CertificatesSim.h"
#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

// Shorter than the 30 s that Make gives a request by default, so a transfer that hangs fails in
// Await before its own time-out ends it.
const TimeVal kWait(20, 0);

// Waits for the promise's response on the test thread.
HttpRequest::Response Await(const std::shared_ptr<Promise<HttpRequest::Response>>& promise) {
  SignalConnections connections;
  // Shared with the continuation, which may still be returning from Set when Wait wakes.
  auto done = std::make_shared<Event>();
  promise->Then(connections, [done](const HttpRequest::Response&) { done->Set(); });
  // A missed wait does not stop the test.
  EXPECT_TRUE(done->Wait(kWait, false));
  // Without a value this yields a default Response, whose code 0 looks like success; the failed
  // expectation above is what marks the test.
  return promise->Value().value_or(HttpRequest::Response{});
}

// A loopback listener that records the raw bytes of each request and answers `reply`, so a test
// sees the header lines in the order they went out. With `answer` false it reads and stays
// silent until the client gives up.
class RawServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept.
  explicit RawServer(std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                     bool answer = true)
      : reply_(std::move(reply)), answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    // The zeroed address asked bind for port 0, so the system picked a free port, and getsockname
    // stored it in network byte order.
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is ready and the members declared after thread_ exist too.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down makes the blocked accept fail, which ends Serve. The descriptor is
  // closed only after the join, so the thread cannot be left using a number that has been given to
  // something else.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Url(const std::string& path = "/api") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy, since the server thread may still be adding to the list.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Takes one connection at a time and one request from each, then closes it. A silent client
  // therefore holds up the next one on this server, which is why tests that need both use two
  // servers.
  void Serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      for (;;) {
        // The blank line ends the headers. Until it has arrived, the length of the body is unknown
        // and reading goes on.
        const size_t headerEnd = request.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          const size_t at = request.find("Content-Length: ");
          // "Content-Length: " is 16 characters long. With a value of 7 the request is complete at
          // headerEnd + 4 + 7 bytes. A missing header leaves `at` at npos, which is not below
          // headerEnd, so the length is 0.
          const size_t length = at < headerEnd ? std::stoul(request.substr(at + 16)) : 0;
          if (request.size() >= headerEnd + 4 + length) break;
        }
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // If the client closes early or the read fails, what has arrived so far is still recorded.
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        // Recorded before the reply goes out, so a test that has its response also finds the
        // request in Requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (answer_) {
        ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      } else {
        // Discards input until the client closes the connection, which it does when its time-out
        // expires.
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
      }
      ::close(client);
    }
  }

  std::string reply_;
  bool answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

// The proxy outlives a single test, so it is reset on the way in and on the way out; a test that
// fails halfway leaves nothing behind for the next.
class HttpRequestTest : public ::testing::Test {
 protected:
  HttpRequestTest() { HttpRequest::SetGlobalProxy(ProxyInfo{}); }
  ~HttpRequestTest() override { HttpRequest::SetGlobalProxy(ProxyInfo{}); }

  // Create copies the proxy in force at this moment, so a later SetGlobalProxy has no effect on
  // the request returned.
  std::unique_ptr<HttpRequest> Make(TimeVal timeout = TimeVal(30, 0)) {
    return HttpRequest::Create(Logger::Instance()->CreateComponent("test", {}), timeout);
  }
};

// The content type is set first and the token second, yet "Authorization" is expected first: the
// header map sorts by name, and Prepare appends in that order.
TEST_F(HttpRequestTest, PostSendsHeadersInByteOrderWithTheUserAgentAndBody) {
  RawServer server;
  auto request = Make();
  request->SetContentType("application/json");
  request->SetBearerToken("tok-123");
  const auto response = Await(request->Post(server.Url(), "{\"a\":1}"));
  EXPECT_EQ(response.code, 0) << response.error;
  EXPECT_EQ(response.status, 204);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string sent = server.Requests()[0];
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(sent.rfind("POST /api HTTP/1.1\r\n", 0), 0u) << sent;
  const size_t auth = sent.find("\r\nAuthorization: Bearer tok-123\r\n");
  const size_t type = sent.find("\r\nContent-Type: application/json\r\n");
  ASSERT_NE(auth, std::string::npos);
  ASSERT_NE(type, std::string::npos);
  EXPECT_LT(auth, type);
  // The version is asked of libcurl at run time, so the test does not depend on a particular
  // release.
  EXPECT_NE(sent.find(std::string("\r\nUser-Agent: curl/") +
                      curl_version_info(CURLVERSION_NOW)->version + "\r\n"),
            std::string::npos);
  // The body {"a":1} is 7 bytes long.
  EXPECT_NE(sent.find("\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.size() - 7), "{\"a\":1}");
}

// Covers two branches: RunPost sets no post fields for an empty body, and Prepare writes a header
// without a value in libcurl's "Name;" form.
TEST_F(HttpRequestTest, EmptyBodyAndEmptyHeaderValue) {
  RawServer server;
  auto request = Make();
  request->SetContentType("");
  const auto response = Await(request->Post(server.Url(), ""));
  EXPECT_EQ(response.code, 0) << response.error;
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string sent = server.Requests()[0];
  EXPECT_EQ(sent.rfind("POST /api HTTP/1.1\r\n", 0), 0u) << sent;
  // libcurl turns the semicolon form into a bare "Content-Type:" line.
  EXPECT_NE(sent.find("\r\nContent-Type:\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");  // nothing after the headers
}

TEST_F(HttpRequestTest, PostJsonSendsStyledText) {
  RawServer server;
  auto request = Make();
  Json::Value value;
  value["deviceName"] = "pc";
  const auto response = Await(request->PostJson(server.Url(), value));
  EXPECT_EQ(response.code, 0) << response.error;
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string sent = server.Requests()[0];
  EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The 4 skips the blank line after the headers. StyledWriter indents by three spaces, puts
  // spaces around the colon and ends with a newline.
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), "{\n   \"deviceName\" : \"pc\"\n}\n");
}

// The request goes from /a to /b on the same server and then to /final on another. Status 307
// keeps the method, which matters because the handlers are registered for POST only.
TEST_F(HttpRequestTest, RedirectsReportTheLastResponseAndKeepTheTokenOnItsHost) {
  httplib::Server other;
  std::mutex mutex;
  // A start value that differs from the empty text tells "the handler never ran" from "it ran and
  // saw no such header".
  std::string otherAuthorization = "unset";
  other.Post("/final", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    otherAuthorization = req.get_header_value("Authorization");
    res.set_header("X-Last", "yes");
    res.set_content("done", "text/plain");
  });
  // Binding on the test thread makes the port known before the listening thread starts.
  const int otherPort = other.bind_to_any_port("127.0.0.1");
  std::thread otherThread([&] { other.listen_after_bind(); });

  httplib::Server first;
  first.Post("/a", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-First", "1");
    res.set_redirect("/b", 307);
  });
  first.Post("/b", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Second", "1");
    // Another host name for the same loopback address.
    res.set_redirect("http://localhost:" + std::to_string(otherPort) + "/final", 307);
  });
  const int firstPort = first.bind_to_any_port("127.0.0.1");
  std::thread firstThread([&] { first.listen_after_bind(); });

  auto request = Make();
  request->SetBearerToken("secret-token");
  const auto response =
      Await(request->Post("http://127.0.0.1:" + std::to_string(firstPort) + "/a", "x"));
  // Both servers are stopped and joined ahead of the checks: the threads use local objects, and
  // destroying a thread that is still joinable would end the process.
  first.stop();
  other.stop();
  firstThread.join();
  otherThread.join();
  EXPECT_EQ(response.code, 0) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(response.headers.count("X-Last"), 1u);
  // The status line of each later response made ParseHeaders drop what the redirects had set.
  EXPECT_EQ(response.headers.count("X-First"), 0u);
  EXPECT_EQ(response.headers.count("X-Second"), 0u);
  std::lock_guard lock(mutex);
  // libcurl withholds an "Authorization" header set by the caller once a redirect leads to another
  // host.
  EXPECT_EQ(otherAuthorization, "");
}

// 0 s and 300000 us come to 300 ms. If the microseconds were lost, the limit would be 0, which
// means none, and Await would give up after 20 s.
TEST_F(HttpRequestTest, TimeoutCountsMicroseconds) {
  RawServer silent({}, /*answer=*/false);
  auto request = Make(TimeVal(0, 300000));
  const auto response = Await(request->Post(silent.Url(), "x"));
  EXPECT_EQ(response.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
}

// POSTs share pooled threads, yet one that hangs on a silent server never holds up another:
// each runs on a thread of its own while it lasts and keeps its own time-out.
TEST_F(HttpRequestTest, PooledPostsRunSideBySide) {
  RawServer silent({}, /*answer=*/false);
  RawServer server;
  // The request object is gone at the end of this statement; the job works on its own copies.
  const auto hanging = Make(TimeVal(3, 0))->Post(silent.Url(), "x");
  for (int i = 0; i < 3; ++i) {  // later ones may reuse a thread the earlier ones gave back
    const auto response = Await(Make()->Post(server.Url(), "y"));
    EXPECT_EQ(response.code, 0) << response.error;
    EXPECT_EQ(response.status, 204);
  }
  // Still pending after three finished posts, so none of them waited for it. This relies on the
  // three being done within the 3 s limit of the hanging one.
  EXPECT_FALSE(hanging->Value().has_value());
  EXPECT_EQ(Await(hanging).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(HttpRequestTest, UploadFile) {
  RawServer server;
  auto request = Make();
  const std::string missing = "/nonexistent/zarn/archive.zip";
  const auto failed = request->UploadFile(server.Url(), missing);
  EXPECT_EQ(failed.code, -1);
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.error, "Could not open file: " + missing);
  // The file is opened before a handle is made, so the server was never contacted.
  EXPECT_TRUE(server.Requests().empty());

  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/archive.zip";
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the upload reads it. At 70000 bytes the body takes the server many reads of its
  // 4096-byte buffer.
  std::ofstream(path, std::ios::binary) << std::string(70000, 'z');
  // This call blocks until the answer is in, so there is no promise to wait for.
  const auto response = request->UploadFile(server.Url(), path);
  EXPECT_EQ(response.code, 0) << response.error;
  EXPECT_EQ(response.status, 204);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string sent = server.Requests()[0];
  EXPECT_NE(sent.find("\r\nContent-Length: 70000\r\n"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), std::string(70000, 'z'));
}

// One request is made on each side of the change, and each must show the setting that held when it
// was made.
TEST_F(HttpRequestTest, RequestsCopyTheProcessWideProxyWhenMade) {
  HttpRequest::SetGlobalProxy({ProxyInfo::Https, "127.0.0.1:3128", "u", "p"});
  auto before = Make();
  HttpRequest::SetGlobalProxy({ProxyInfo::None, "", "", ""});
  auto after = Make();
  EXPECT_EQ(before->options().proxy.type, ProxyInfo::Https);
  EXPECT_EQ(before->options().proxy.password, "p");
  EXPECT_EQ(after->options().proxy.type, ProxyInfo::None);
}

// User names and passwords are filled in to show that they are left out. The first case has an
// address too, which type None ignores, and DetectSystem falls to the default branch, which
// returns the address unchanged.
TEST_F(HttpRequestTest, ProxyTextNeverCarriesCredentials) {
  struct Case {
    ProxyInfo proxy;
    const char* text;
  } cases[] = {
      {{ProxyInfo::None, "127.0.0.1:3128", "u", "p"}, ""},
      {{ProxyInfo::Https, "127.0.0.1:3128", "u", "p@ss:w/rd"}, "http://127.0.0.1:3128"},
      {{ProxyInfo::Https, "[::1]:3128", "u", ""}, "http://[::1]:3128"},
      {{ProxyInfo::Socks5, "127.0.0.1:1080", "u", "p"}, "socks5://127.0.0.1:1080"},
      {{ProxyInfo::DetectSystem, "", "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpRequest::ProxyText(c.proxy), c.text);
  }
}

// The proxy variables of the environment, set for one test.
class ScopedProxyEnvironment {
 public:
  // Existing values are overwritten. The object has to live until the response is in, because the
  // proxy is looked up on the pooled thread during the transfer.
  explicit ScopedProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) ::setenv(name, proxy.c_str(), 1);
  }
  ~ScopedProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  // libcurl reads these variables on its own when no proxy option is given, so they also test that
  // type None really switches them off.
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"};
};

TEST_F(HttpRequestTest, EnvironmentProxyOnlyWhenTheSettingAsksTheSystem) {
  RawServer server;
  // Nothing listens on port 1: a request that goes through this proxy fails to connect.
  ScopedProxyEnvironment environment("http://127.0.0.1:1");

  // Type None hands libcurl an explicit empty proxy, which outranks the variables, so the post
  // reaches the server directly.
  HttpRequest::SetGlobalProxy({ProxyInfo::None, "", "", ""});
  const auto direct = Await(Make()->Post(server.Url(), "x"));
  EXPECT_EQ(direct.code, 0) << direct.error;
  EXPECT_EQ(server.Requests().size(), 1u);

  HttpRequest::SetGlobalProxy({ProxyInfo::DetectSystem, "", "", ""});
  const auto detected = Await(Make()->Post(server.Url(), "x"));
  EXPECT_EQ(detected.code, CURLE_COULDNT_CONNECT) << detected.error;
  // The count has not moved: the second post failed at the proxy and was not retried directly.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Needs no fixture, since ParseHeaders works on its argument alone. In the last case the 302
// stores "Location", the 100 line empties the table, the HTTP/2 line empties it again, and only
// "C" is left.
TEST(HttpRequestHeadersTest, ParseTable) {
  struct Case {
    const char* what;
    std::string raw;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"value trimmed", "HTTP/1.1 200 OK\r\nX-Word:   word \r\n\r\n", {{"X-Word", "word"}}},
      {"name kept as received", "HTTP/1.1 200 OK\r\n x-Odd : v\r\n", {{" x-Odd ", "v"}}},
      {"later line wins", "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n", {{"A", "2"}}},
      {"value keeps inner colons",
       "HTTP/1.1 200 OK\r\nLocation: http://h:1/x\r\n",
       {{"Location", "http://h:1/x"}}},
      {"lines without colon skipped", "HTTP/1.1 200 OK\r\nnonsense\r\nB:\t\r\n", {{"B", ""}}},
      {"every status line starts afresh",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/2 200\r\nC: 3\r\n\r\n",
       {{"C", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole maps also catches entries that should not be there.
    EXPECT_EQ(HttpRequest::ParseHeaders(c.raw), c.headers);
  }
}

using cloud::sim::ServerCert;
using cloud::sim::TestPki;

// An HTTPS server on 127.0.0.1 with a certificate of the test PKI, recording what it received.
class HttpsServer {
 public:
  // The handler fills this by position, so the order of the members must match the braces there.
  struct Seen {
    std::string path, authorization, contentType, userAgent, body;
  };

  explicit HttpsServer(ServerCert kind)
      : server_(TestPki::Shared().Files(kind).certFile.c_str(),
                TestPki::Shared().Files(kind).keyFile.c_str()) {
    // The pattern matches any path. The request is recorded before the answer is chosen, so
    // redirected requests are listed too.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.path, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.get_header_value("User-Agent"),
                         req.body});
      }
      if (!redirect_.empty()) {
        res.set_redirect(redirect_, 307);
        return;
      }
      res.set_header("X-Served", "yes");
      res.set_content("{\"ok\":true}", "application/json");
    });
    // Bound before the thread starts, so Url() is valid as soon as the constructor is done.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The thread uses server_ and the handler uses the other members, so it must have ended before
  // they are destroyed.
  ~HttpsServer() {
    server_.stop();
    thread_.join();
  }
  // Call this before the first request goes out: the handler reads redirect_ on a server thread
  // without taking mutex_.
  void RedirectTo(std::string url) { redirect_ = std::move(url); }
  // The address is also the name that libcurl looks for in the server's certificate.
  std::string Url(const std::string& path = "/v1/events") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::string redirect_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;  // guarded by mutex_
};

class HttpsRequestTest : public HttpRequestTest {
 protected:
  // Members are built before this body runs, so root_ already has its path here.
  HttpsRequestTest() { TestPki::Shared().Trust(root_.path()); }

  win32::sim::ScopedSimRoot root_;
};

TEST_F(HttpsRequestTest, TrustedServerGetsTheRequest) {
  HttpsServer server(ServerCert::Good);
  auto request = Make();
  request->SetBearerToken("device-token");
  Json::Value body;
  body["state"] = "s1";
  const auto response = Await(request->PostJson(server.Url(), body));
  EXPECT_EQ(response.code, 0) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_EQ(response.headers.at("X-Served"), "yes");
  ASSERT_EQ(server.Requests().size(), 1u);
  const HttpsServer::Seen seen = server.Requests()[0];
  EXPECT_EQ(seen.authorization, "Bearer device-token");
  EXPECT_EQ(seen.contentType, "application/json");
  // The whole text is compared, so this also shows that the body came through TLS unchanged.
  EXPECT_EQ(seen.body, "{\n   \"state\" : \"s1\"\n}\n");
  EXPECT_EQ(seen.userAgent, std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version);
}

// The first case has a good certificate and lacks only the trusted CA; the others keep the CA and
// differ in the certificate served.
TEST_F(HttpsRequestTest, RefusedServersSeeNothing) {
  struct Case {
    ServerCert kind;
    bool trustCa;
  } cases[] = {
      {ServerCert::Good, false},
      {ServerCert::Expired, true},
      {ServerCert::WrongSan, true},
      {ServerCert::NoServerAuth, true},
      {ServerCert::SelfSigned, true},
      {ServerCert::UnknownCa, true},
      {ServerCert::BlockedKeyInIntermediate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cloud::sim::ToString(c.kind));
    // Takes away the trust that the fixture set up, for this case alone.
    if (!c.trustCa) std::filesystem::remove_all(root_.path() / "certstore");
    HttpsServer server(c.kind);
    const auto response = Await(Make()->Post(server.Url(), "{}"));
    // A refusal can surface as a failed handshake or as a failed check of the peer, so either code
    // will do.
    EXPECT_TRUE(response.code == CURLE_PEER_FAILED_VERIFICATION ||
                response.code == CURLE_SSL_CONNECT_ERROR)
        << response.code << " " << response.error;
    EXPECT_FALSE(response.error.empty());
    EXPECT_EQ(response.status, 0);
    // The connection is refused before libcurl sends the HTTP request, so neither headers nor body
    // leave the client.
    EXPECT_TRUE(server.Requests().empty());
    // Puts the CA back, so the next case fails because of its certificate and not for want of
    // trust.
    TestPki::Shared().Trust(root_.path());
  }
}

// The two messages show the same result code in two notations: 2148081683 is 80092013 in
// hexadecimal.
TEST_F(HttpsRequestTest, RevocationServersOfflineAreTolerated) {
  test::ScopedLogCapture capture;
  HttpsServer server(ServerCert::Good);
  win32::sim::SetRevocationResult(win32::CRYPT_E_REVOCATION_OFFLINE);
  auto response = Await(Make()->Post(server.Url(), "{}"));
  EXPECT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(capture->Messages("net.cert"),
            (std::vector<std::string>{
                "CRL check failed with 2148081683 - retrying while ignoring crl failure ",
                "Ignore crl error: 80092013"}));

  // Drops the messages of the first request, so the next list holds those of the second alone.
  capture->Clear();
  // With this extra 0 only the first message is expected, and the request still succeeds.
  win32::sim::SetRevocationResult(win32::CRYPT_E_REVOCATION_OFFLINE, 0);
  response = Await(Make()->Post(server.Url(), "{}"));
  EXPECT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(capture->Messages("net.cert"),
            (std::vector<std::string>{
                "CRL check failed with 2148081683 - retrying while ignoring crl failure "}));
}

// The first URL is https, so Prepare allows redirects to https only, and libcurl refuses the http
// target before connecting to it.
TEST_F(HttpsRequestTest, RedirectNeverLeavesTls) {
  RawServer plain;
  HttpsServer server(ServerCert::Good);
  server.RedirectTo(plain.Url());
  auto request = Make();
  request->SetBearerToken("device-token");
  const auto response = Await(request->Post(server.Url(), "{}"));
  EXPECT_EQ(response.code, CURLE_UNSUPPORTED_PROTOCOL) << response.error;
  // Neither the token nor the body was sent in clear text.
  EXPECT_TRUE(plain.Requests().empty());
}

// The password holds "@", ":" and "/", which would be taken as separators inside a proxy URL. It
// arrives whole because Prepare passes it in an option of its own.
TEST_F(HttpsRequestTest, ProxyCredentialsTravelIntact) {
  const cloud::sim::ProxyCredentials credentials{"alice", "p@ss:w/rd"};
  cloud::sim::TestProxy proxy(cloud::sim::ProxyKind::HttpConnect, credentials);
  const uint16_t proxyPort = proxy.Start();
  HttpsServer server(ServerCert::Good);
  HttpRequest::SetGlobalProxy(
      {ProxyInfo::Https, "127.0.0.1:" + std::to_string(proxyPort), "alice", "p@ss:w/rd"});
  const auto response = Await(Make()->Post(server.Url(), "{}"));
  EXPECT_EQ(response.code, 0) << response.error;
  EXPECT_EQ(response.status, 200);
  const auto connections = proxy.Connections();
  ASSERT_FALSE(connections.empty());
  // The tunnel was opened to the HTTPS server itself, so the proxy only relays the TLS bytes.
  EXPECT_EQ(connections.back().target, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(connections.back().credentials, credentials);
  EXPECT_EQ(connections.back().outcome, "relayed");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A user name without a password is no credential: none is presented to the proxy.
TEST_F(HttpsRequestTest, AUserNameAloneSendsNoProxyCredentials) {
  cloud::sim::TestProxy proxy(cloud::sim::ProxyKind::HttpConnect);
  const uint16_t proxyPort = proxy.Start();
  HttpsServer server(ServerCert::Good);
  HttpRequest::SetGlobalProxy(
      {ProxyInfo::Https, "127.0.0.1:" + std::to_string(proxyPort), "alice", ""});
  const auto response = Await(Make()->Post(server.Url(), "{}"));
  EXPECT_EQ(response.code, 0) << response.error;
  const auto connections = proxy.Connections();
  ASSERT_FALSE(connections.empty());
  // Prepare sets neither credential option unless both parts are filled in, so the user name is
  // not sent on its own.
  EXPECT_EQ(connections.back().credentials, std::nullopt);
  EXPECT_EQ(connections.back().outcome, "relayed");
}

// The variables hold a proxy that works here, so the post succeeds through it.
TEST_F(HttpsRequestTest, SystemProxyFromTheEnvironment) {
  cloud::sim::TestProxy proxy(cloud::sim::ProxyKind::HttpConnect);
  const uint16_t proxyPort = proxy.Start();
  HttpsServer server(ServerCert::Good);
  ScopedProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxyPort));
  HttpRequest::SetGlobalProxy({ProxyInfo::DetectSystem, "", "", ""});
  const auto response = Await(Make()->Post(server.Url(), "{}"));
  EXPECT_EQ(response.status, 200) << response.error;
  // One connection at the proxy shows that the post did not go straight to the server, which would
  // have given status 200 as well.
  ASSERT_EQ(proxy.Connections().size(), 1u);
  EXPECT_EQ(proxy.Connections()[0].target, "127.0.0.1:" + std::to_string(server.Port()));
}

}  // namespace
}  // namespace zarn
