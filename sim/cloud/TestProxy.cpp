/*
 * Runs an HTTP CONNECT or SOCKS5 proxy on the loopback address, so tests can see how a client
 * deals with it. Start binds the port and launches a thread for the io_context; Accept then
 * creates a Session per client, which moves through handshake, Open and Relay as a chain of
 * callbacks. While that thread runs, it alone handles the sockets and sessions. The mode and the
 * connection records are shared with the test's threads under mutex_, and each record change wakes
 * WaitFor. Stop posts the shutdown to the I/O thread and joins it before freeing anything.
 */
#include "cloud/TestProxy.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include <asio.hpp>

#include "cloud/Base64.h"
#include "cloud/Loopback.h"

namespace cloud::sim {

using asio::ip::tcp;

namespace {

// Caps the head buffer. If it fills up before a blank line arrives, async_read_until reports an
// error and OnHttpHead ends the connection.
constexpr size_t kMaxRequestHead = 16 * 1024;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  // The last colon separates the port, so "[::1]:443" gives the host "[::1]", brackets kept, and
  // port 443.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  // At most five digits get through, so std::stoul cannot throw. "65536" passes here and is
  // refused by the range check below.
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(portText);
  if (value == 0 || value > 65535) return false;
  port = uint16_t(value);
  return true;
}

// Built outside the coroutines: GCC 12 cannot keep a braced list's array in a coroutine frame.
std::string Pair(char first, char second) { return std::string(1, first) + second; }

// A SOCKS5 reply with an IPv4 bound address of 127.0.0.1:0 (the address is not used).
std::string SocksReply(char code) {
  // The explicit length is needed because the text contains zero bytes; without it the string
  // would end after the first byte.
  std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
  reply[1] = code;
  return reply;
}

}  // namespace

// Everything that exists only between Start and Stop. `io` is declared before the acceptor and the
// sessions, so it is destroyed after the sockets that depend on it.
struct TestProxy::Impl {
  TestProxy& owner;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; Stop resets it to let the thread
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::set<std::shared_ptr<Session>> sessions;  // I/O thread only
  uint16_t port = 0;

  explicit Impl(TestProxy& o) : owner(o) {}
  void Accept();
};

// One client connection: the handshake as a chain of reads, then the relay both ways.
class TestProxy::Session : public std::enable_shared_from_this<Session> {
 public:
  // `index` is the position of this connection's record in the owner's list, which Accept creates
  // before the session.
  Session(Impl& impl, tcp::socket client, size_t index)
      : impl_(impl),
        owner_(impl.owner),
        client_(std::move(client)),
        target_(impl.io),
        head_(kMaxRequestHead),
        index_(index) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // session. The handlers hold that pointer, which keeps the session alive while an operation is
  // pending.
  void Start() {
    if (owner_.kind_ == ProxyKind::HttpConnect) {
      asio::async_read_until(client_, head_, "\r\n\r\n",
                             [self = shared_from_this()](asio::error_code error, size_t length) {
                               self->OnHttpHead(error, length);
                             });
    } else {
      Read(2, &Session::OnSocksGreeting);
    }
  }

  // Closing cancels pending operations; their handlers then run with an error and reach Finish.
  // The session set is left alone here, because Stop calls this while iterating over it.
  void Close() {
    asio::error_code ignored;
    client_.close(ignored);
    target_.close(ignored);
  }

 private:
  using Step = void (Session::*)(const std::string&);

  void Outcome(const std::string& outcome) {
    owner_.Update(index_, [&](ProxyConnection& c) { c.outcome = outcome; });
  }

  // Ends the connection once nothing is pending on it.
  void Finish() {
    Close();
    // Finish can be reached more than once, for instance when a failed write in one direction
    // makes the other fail too. Only the first call completes the record and leaves the set.
    if (!finished_) {
      finished_ = true;
      owner_.Update(index_, [](ProxyConnection& c) {
        // A connection that ended before any decision, for example by a wrong protocol version or
        // an early hang-up, is recorded under this outcome.
        if (c.outcome.empty()) c.outcome = "bad-request";
        c.closed = true;
      });
      impl_.sessions.erase(shared_from_this());
    }
  }

  void Read(size_t n, Step next) {
    // One buffer serves all the steps, and `next` receives a reference to it. A step must
    // therefore take what it needs from its argument before it calls Read again.
    readBuffer_.assign(n, '\0');
    asio::async_read(client_, asio::buffer(readBuffer_),
                     [self = shared_from_this(), next](asio::error_code error, size_t) {
                       if (error) return self->Finish();
                       ((*self).*next)(self->readBuffer_);
                     });
  }

  // Writes to the client, then goes on with `then` (or ends the connection when it is null).
  void Reply(std::string bytes, std::function<void()> then = nullptr) {
    // The shared buffer is captured by the handler, so the bytes stay alive until the write
    // completes.
    auto buffer = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(client_, asio::buffer(*buffer),
                      [self = shared_from_this(), buffer, then](asio::error_code error, size_t) {
                        if (error || !then) return self->Finish();
                        then();
                      });
  }

  bool CredentialsOk(const std::optional<ProxyCredentials>& presented) const {
    // Without required credentials everything passes, whatever the client presented.
    return !owner_.required_ || (presented && *presented == *owner_.required_);
  }

  // Connects to the target when the mode and the loopback rule allow it; `done(ok)`.
  void Open(const std::string& host, uint16_t port, std::function<void(bool)> done) {
    if (owner_.Mode() == ProxyMode::Refuse) {
      Outcome("refused");
      return done(false);
    }
    const std::optional<tcp::endpoint> endpoint = AllowedEndpoint(host, port);
    if (!endpoint) {
      Outcome("not-allowed");
      return done(false);
    }
    target_.async_connect(*endpoint, [self = shared_from_this(), done](asio::error_code error) {
      if (error) {
        self->Outcome("unreachable");
        return done(false);
      }
      // Recorded before the success reply is sent, so a waiting test may see the decision before
      // its client sees the answer.
      self->Outcome(self->owner_.Mode() == ProxyMode::CloseAfterHandshake ? "closed-after-handshake"
                                                                          : "relayed");
      done(true);
    });
  }

  void OnHttpHead(asio::error_code error, size_t length) {
    if (error) return Finish();
    // async_read_until may read beyond the blank line. `length` ends just after it, and anything
    // further is kept in early_ for Relay to forward.
    std::string all(asio::buffers_begin(head_.data()), asio::buffers_end(head_.data()));
    const std::string head = all.substr(0, length);
    early_ = all.substr(length);

    const size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    std::string target, host;
    uint16_t port = 0;
    // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so the target is the 13
    // characters from position 8. Without a second space the target stays empty and is refused
    // below.
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::optional<ProxyCredentials> presented;
    // The head ends with a blank line, so each search for a line end succeeds; that last, empty
    // line has no colon and is skipped.
    for (size_t pos = lineEnd + 2; pos < head.size();) {
      const size_t end = head.find("\r\n", pos);
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (Lower(line.substr(0, colon)) != "proxy-authorization") continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (Lower(value.substr(0, 6)) != "basic ") continue;
      const std::optional<std::string> decoded = Base64Decode(value.substr(6));
      if (!decoded) continue;
      // Only the first colon separates, so "u:a:b" gives user "u" and password "a:b". Without a
      // colon the whole text is the user.
      const size_t sep = decoded->find(':');
      presented = ProxyCredentials{decoded->substr(0, sep),
                                   sep == std::string::npos ? "" : decoded->substr(sep + 1)};
    }
    // Stored before any check, so a test can also see what a rejected client asked for and
    // presented.
    owner_.Update(index_, [&](ProxyConnection& c) {
      c.target = target;
      c.credentials = presented;
    });
    if (requestLine.substr(0, sp1) != "CONNECT" || !SplitHostPort(target, host, port)) {
      Outcome("bad-request");
      return Reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
    if (!CredentialsOk(presented)) {
      // Separates wrong credentials from none that could be read; the client gets the same 407 for
      // both.
      Outcome(presented ? "auth-failed" : "auth-required");
      return Reply(
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"zarn-sim\"\r\nContent-Length: 0\r\n\r\n");
    }
    Open(host, port, [self = shared_from_this()](bool ok) {
      if (!ok) {
        // Only a failed connect gives 502. Refusal by the mode or by the address rule gives 403.
        const bool unreachable = self->Current().outcome == "unreachable";
        return self->Reply(unreachable ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                       : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      }
      // Relaying starts once the reply is fully written, so no target bytes can get ahead of it.
      self->Reply("HTTP/1.1 200 Connection established\r\n\r\n", [self] { self->Relay(); });
    });
  }

  ProxyConnection Current() const { return owner_.Connections().at(index_); }

  void OnSocksGreeting(const std::string& bytes) {
    // Any version but 5 ends the connection without a reply. The second byte says how many method
    // bytes follow.
    if (bytes[0] != 5) return Finish();
    Read(uint8_t(bytes[1]), &Session::OnSocksMethods);
  }

  void OnSocksMethods(const std::string& methods) {
    const bool offersNone = methods.find('\x00') != std::string::npos;
    const bool offersPassword = methods.find('\x02') != std::string::npos;
    char method = '\xff';
    // Password is picked first, then replaced by "no authentication" when that is offered and
    // nothing is required. With methods 0 and 2 offered, a proxy with required credentials answers
    // 2, one without answers 0. If 0 alone is offered but credentials are required, the answer
    // stays 0xff, no acceptable method.
    if (offersPassword) method = 2;
    if (offersNone && !owner_.required_) method = 0;
    if (method == '\xff') {
      Outcome("auth-required");
      return Reply(Pair(5, method));
    }
    Reply(Pair(5, method), [self = shared_from_this(), method] {
      if (method == 2) {
        self->Read(2, &Session::OnSocksAuthHead);
      } else {
        self->Read(4, &Session::OnSocksRequest);
      }
    });
  }

  // The username and password exchange has its own version number, 1, followed by the length of
  // the user name.
  void OnSocksAuthHead(const std::string& bytes) {
    if (bytes[0] != 1) return Finish();
    Read(uint8_t(bytes[1]), &Session::OnSocksUser);
  }
  void OnSocksUser(const std::string& user) {
    presented_.user = user;
    Read(1, &Session::OnSocksPasswordLength);
  }
  void OnSocksPasswordLength(const std::string& bytes) {
    Read(uint8_t(bytes[0]), &Session::OnSocksPassword);
  }
  void OnSocksPassword(const std::string& password) {
    presented_.password = password;
    // Recorded before the check, so rejected credentials are visible to the test as well.
    owner_.Update(index_, [&](ProxyConnection& c) { c.credentials = presented_; });
    if (!CredentialsOk(presented_)) {
      Outcome("auth-failed");
      // The second byte is the status: zero means success, anything else failure.
      return Reply(Pair(1, 1));
    }
    Reply(Pair(1, 0), [self = shared_from_this()] { self->Read(4, &Session::OnSocksRequest); });
  }

  void OnSocksRequest(const std::string& request) {
    // Holds version, command, a reserved byte and the address type. It is kept because the address
    // arrives in later reads and OnSocksAddress needs these fields.
    request_ = request;
    switch (request[3]) {
      case 1:
        // The address size plus two bytes of port. A host name has no fixed size, so its length
        // byte is read first.
        return Read(4 + 2, &Session::OnSocksAddress);
      case 3:
        return Read(1, &Session::OnSocksNameLength);
      case 4:
        return Read(16 + 2, &Session::OnSocksAddress);
      default:
        Outcome("bad-request");
        return Reply(SocksReply(8));
    }
  }
  void OnSocksNameLength(const std::string& bytes) {
    Read(size_t(uint8_t(bytes[0])) + 2, &Session::OnSocksAddress);
  }

  void OnSocksAddress(const std::string& bytes) {
    const std::string address = bytes.substr(0, bytes.size() - 2);
    // The port is in network byte order: 0x01 0xBB gives 1 << 8 | 187 = 443. The uint8_t casts
    // stop a signed char such as 0xBB from turning negative and spoiling the high bits.
    const uint16_t port =
        uint16_t(uint8_t(bytes[bytes.size() - 2]) << 8 | uint8_t(bytes[bytes.size() - 1]));
    std::string host;
    if (request_[3] == 1) {
      asio::ip::address_v4::bytes_type b;
      std::copy(address.begin(), address.end(), b.begin());
      host = asio::ip::address_v4(b).to_string();
    } else if (request_[3] == 4) {
      asio::ip::address_v6::bytes_type b;
      std::copy(address.begin(), address.end(), b.begin());
      // Brackets give the same host form that SplitHostPort returns for CONNECT, so Open sees one
      // format from both protocols.
      host = "[" + asio::ip::address_v6(b).to_string() + "]";
    } else {
      host = address;
    }
    owner_.Update(index_,
                  [&](ProxyConnection& c) { c.target = host + ":" + std::to_string(port); });
    // Checked only after the address has been read, so the record names the target even for an
    // unsupported command. Command 1 is CONNECT, and reply 7 means command not supported.
    if (request_[0] != 5 || request_[1] != 1) {
      Outcome("bad-request");
      return Reply(SocksReply(7));
    }
    Open(host, port, [self = shared_from_this()](bool ok) {
      if (!ok) {
        const bool unreachable = self->Current().outcome == "unreachable";
        // SOCKS5 codes: 5 is connection refused, 2 is not allowed by the rules.
        return self->Reply(SocksReply(unreachable ? 5 : 2));
      }
      self->Reply(SocksReply(0), [self] { self->Relay(); });
    });
  }

  void Relay() {
    if (owner_.Mode() == ProxyMode::CloseAfterHandshake) return Finish();
    // One count per direction; the session finishes when both have ended.
    pumps_ = 2;
    if (!early_.empty()) {
      // Bytes the client sent behind its request head go first.
      auto buffer = std::make_shared<std::string>(std::move(early_));
      // The client-to-target pump starts only after this write, or later client bytes could
      // overtake the early ones. The other direction need not wait.
      asio::async_write(target_, asio::buffer(*buffer),
                        [self = shared_from_this(), buffer](asio::error_code error, size_t n) {
                          self->owner_.Update(self->index_,
                                              [&](ProxyConnection& c) { c.bytesToTarget += n; });
                          if (error) return self->Finish();
                          self->Pump(true);
                        });
    } else {
      Pump(true);
    }
    Pump(false);
  }

  // Copies one direction, client to target when `up` is set. Each direction has its own buffer,
  // and the next read starts only after the write completes, so unsent data is not overwritten.
  void Pump(bool up) {
    tcp::socket& from = up ? client_ : target_;
    auto& buffer = up ? upBuffer_ : downBuffer_;
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), up](
                                                   asio::error_code readError, size_t n) {
      tcp::socket& to = up ? self->target_ : self->client_;
      auto& buffer = up ? self->upBuffer_ : self->downBuffer_;
      if (readError || n == 0) {
        asio::error_code ignored;
        // Passes the end of the stream on as a half-close, so the opposite direction can still
        // deliver its remaining data.
        to.shutdown(tcp::socket::shutdown_send, ignored);
        if (--self->pumps_ == 0) self->Finish();
        return;
      }
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, up](asio::error_code writeError, size_t written) {
                          self->owner_.Update(self->index_, [&](ProxyConnection& c) {
                            (up ? c.bytesToTarget : c.bytesFromTarget) += written;
                          });
                          // A failed write ends both directions at once: Finish closes the
                          // sockets, which makes the other pump's pending operation fail.
                          if (writeError) return self->Finish();
                          self->Pump(up);
                        });
    });
  }

  Impl& impl_;
  TestProxy& owner_;
  tcp::socket client_;
  tcp::socket target_;
  asio::streambuf head_;
  const size_t index_;
  std::string early_;
  std::string readBuffer_;
  std::string request_;
  ProxyCredentials presented_;
  std::array<char, 16384> upBuffer_;
  std::array<char, 16384> downBuffer_;
  int pumps_ = 0;
  bool finished_ = false;
};

void TestProxy::Impl::Accept() {
  acceptor.async_accept([this](asio::error_code error, tcp::socket socket) {
    // Closing the acceptor in Stop arrives here as an error, and not calling Accept again ends the
    // loop.
    if (error) return;
    ProxyConnection record;
    record.kind = owner.kind_;
    // The record is added first because the session needs its index from the first step on.
    auto session = std::make_shared<Session>(*this, std::move(socket), owner.Record(record));
    sessions.insert(session);
    session->Start();
    Accept();
  });
}

TestProxy::TestProxy(ProxyKind kind, std::optional<ProxyCredentials> required)
    : kind_(kind), required_(std::move(required)) {}

TestProxy::~TestProxy() { Stop(); }

uint16_t TestProxy::Start(uint16_t port) {
  // A second Start while running ignores its argument and returns the port already in use.
  if (impl_) return impl_->port;
  auto impl = std::make_unique<Impl>(*this);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  impl->port = impl->acceptor.local_endpoint().port();
  // The guard must exist before the thread starts, or run() could return as soon as it has nothing
  // to do.
  impl->work.emplace(impl->io.get_executor());
  impl->Accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  // Assigned last, so an exception from opening or binding leaves the proxy in its stopped state.
  // The thread's pointer to `io` stays valid, since moving the unique_ptr does not move the Impl.
  impl_ = std::move(impl);
  return impl_->port;
}

void TestProxy::Stop() {
  if (!impl_) return;
  // Posted so that the sockets are closed on the thread that uses them. run() returns once the
  // cancelled handlers have finished and the guard is gone. Calling Stop from the I/O thread would
  // make that thread join itself.
  asio::post(impl_->io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& session : impl->sessions) session->Close();
    impl->work.reset();
  });
  impl_->thread.join();
  // The records belong to the TestProxy itself, so they stay readable after Stop, and a later
  // Start adds to them.
  impl_.reset();
}

uint16_t TestProxy::Port() const { return impl_ ? impl_->port : 0; }

// Takes effect at a session's next look at the mode: in Open before connecting and when the
// connect succeeds, then in Relay.
void TestProxy::SetMode(ProxyMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

ProxyMode TestProxy::Mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

size_t TestProxy::Record(ProxyConnection connection) {
  std::lock_guard lock(mutex_);
  connections_.push_back(std::move(connection));
  changed_.notify_all();
  // The index stays usable for Update because records are appended here and not removed.
  return connections_.size() - 1;
}

void TestProxy::Update(size_t index, const std::function<void(ProxyConnection&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs with mutex_ held, so `change` must not call Mode, Connections or another method that
  // locks it. at() throws for an unknown index.
  change(connections_.at(index));
  changed_.notify_all();
}

std::vector<ProxyConnection> TestProxy::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TestProxy::WaitFor(const std::function<bool(const std::vector<ProxyConnection>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a condition already met returns at once; after a
  // timeout its last result is returned. It runs under mutex_ and must not call methods that lock
  // it.
  return changed_.wait_for(lock, timeout, [&] { return done(connections_); });
}

bool TestProxy::WaitForDecided(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [n](const std::vector<ProxyConnection>& all) {
        return size_t(std::count_if(all.begin(), all.end(), [](const ProxyConnection& c) {
                 // A non-empty outcome counts as decided even if the connection is still open, as
                 // with "relayed". With n at 0 this returns true immediately.
                 return !c.outcome.empty();
               })) >= n;
      },
      timeout);
}

}  // namespace cloud::sim
