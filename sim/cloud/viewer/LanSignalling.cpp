/*
 * Connects straight to a host on the local network, over TLS or plain TCP, and exchanges framed
 * protobuf messages with it. A share link can be parsed into the options, with the certificate
 * fingerprint to expect. Open connects and shakes hands on the caller's thread, then starts an I/O
 * thread for the reads, the pings and the handlers. Received messages are recorded under a mutex,
 * where the query and wait methods find them. Close ends the connection from the I/O thread and
 * joins it.
 */
#include "viewer/LanSignalling.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "cloud/Base64.h"
#include "cloud/FrameCodec.h"
#include "cloud/Loopback.h"
#include "viewer/QueuedWrites.h"

namespace cloud::viewer {

using asio::ip::tcp;
using cloud::sim::FrameCodec;
using zarn::connect::ConnectLocalClientMesg;
using zarn::connect::ConnectLocalServerMesg;

namespace {

// Turns %XX into one byte, so "a%2Bb" becomes "a+b". A % with fewer than two characters after it
// is copied as it is, and so is a plus sign, which does not stand for a space here.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Hashes the DER form of the certificate with SHA-256 and writes it as Base64 without padding: 32
// bytes give 44 characters, of which the last is "=", so 43 remain after "SHA256:". Empty when the
// certificate cannot be encoded.
std::string Fingerprint(X509* certificate) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, hence the OPENSSL_free
  // below.
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der, size_t(length), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string text = sim::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace

// Reads host, port and fingerprint and gives nullopt when the scheme separator or a valid port is
// absent. After the separator, "host:7000/?a=1&SSLFingerprint=SHA256%3Aab" gives host "host", port
// 7000 and fingerprint "SHA256:ab". The scheme's own name is not checked, and the path is ignored.
std::optional<LanSignallingOptions> ParseLanLink(const std::string& link) {
  const size_t scheme = link.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string_view rest(link);
  rest.remove_prefix(scheme + 3);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view query = end == std::string_view::npos ? "" : rest.substr(end);
  if (const size_t q = query.find('?'); q != std::string_view::npos) {
    query.remove_prefix(q + 1);
  } else {
    query = {};
  }
  LanSignallingOptions options;
  size_t colon;
  // An IPv6 host has colons of its own, so the port's colon is looked for after the bracket:
  // "[a:b]:7000" gives host "a:b" and port 7000.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    options.host = std::string(authority.substr(1, close - 1));
    colon = authority.find(':', close);
  } else {
    colon = authority.rfind(':');
    options.host = std::string(authority.substr(0, colon));
  }
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string port(authority.substr(colon + 1));
  // Five digits at most keep stoul from overflowing; the range check below then refuses values
  // such as 70000.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return std::nullopt;
  options.port = uint16_t(value);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is examined, so that the `continue` below cannot loop forever. If
    // the fingerprint is given twice, the last one stands.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == "SSLFingerprint") {
      options.fingerprint = PercentDecode(pair.substr(eq + 1));
    }
  }
  return options;
}

struct LanSignalling::Impl {
  explicit Impl(LanSignallingOptions o) : options(std::move(o)) {}

  LanSignallingOptions options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  asio::ssl::context tlsContext{asio::ssl::context::tls_client};
  // Holds the socket in plain mode too, where only next_layer() is used. It is built from io and
  // tlsContext, so it must stay declared after them.
  asio::ssl::stream<tcp::socket> stream{io, tlsContext};
  asio::steady_timer pingTimer{io};
  std::array<char, 16384> readBuffer;
  std::string input;
  std::deque<std::string> queue;
  bool writing = false;
  // Decides which field SendPeerSignal fills.
  bool helloSent = false;
  std::string peerFingerprint;

  // Guards received, ended and error; the two handlers and `closing` belong to the I/O thread
  // instead.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ConnectLocalServerMesg> received;
  bool ended = false;
  std::string error;
  std::function<void(const zarn::connect::ConnectZarnMesgPeerSignal&)> onPeerSignal;
  std::function<void(const std::string&)> onEnded;  // on the I/O thread
  bool closing = false;                             // on the I/O thread: Close ends the read

  template <class F>
  void WithStream(F f) {
    if (options.tls) {
      f(stream);
    } else {
      f(stream.next_layer());
    }
  }

  void Fail(const std::string& what) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = what;
    ended = true;
    changed.notify_all();
  }

  void Read() {
    WithStream([this](auto& s) {
      s.async_read_some(asio::buffer(readBuffer), [this](asio::error_code ec, size_t n) {
        input.append(readBuffer.data(), n);
        Parse();
        if (ec) {
          // Without this the timer would go on queueing pings for a connection that has ended.
          pingTimer.cancel();
          {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
          }
          // Called after the lock is released, so the handler may use the query methods. A local
          // Close sets `closing` first and so does not report itself as an end.
          if (onEnded && !closing) onEnded(ec.message());
          return;
        }
        Read();
      });
    });
  }

  void Parse() {
    for (;;) {
      const FrameCodec::Read frame = FrameCodec::Next(input);
      // An incomplete frame stays in `input` until a later read completes it.
      if (frame.status != FrameCodec::Status::Complete) return;
      ConnectLocalServerMesg message;
      const bool ok = message.ParseFromArray(frame.body.data(), int(frame.body.size()));
      input.erase(0, frame.consumed);
      if (!ok) continue;
      // Runs before the lock is taken and before the message is recorded, so a waiter that sees
      // the signal knows the handler has already returned.
      if (message.has_peer_signal() && onPeerSignal) onPeerSignal(message.peer_signal());
      std::lock_guard lock(mutex);
      received.push_back(std::move(message));
      changed.notify_all();
    }
  }

  void Write(std::string bytes) { PostQueuedWrite(this, std::move(bytes)); }

  // Each expiry sends one ping and arms the timer again; with 5 s the first ping goes out 5 s
  // after Open. Zero or less turns pings off. Cancelling gives the handler an error, which ends
  // the chain.
  void SchedulePing() {
    if (options.pingEvery.count() <= 0) return;
    pingTimer.expires_after(options.pingEvery);
    pingTimer.async_wait([this](asio::error_code ec) {
      if (ec) return;
      ConnectLocalClientMesg ping;
      ping.mutable_ping();
      Write(FrameCodec::Frame(ping));
      SchedulePing();
    });
  }
};

LanSignalling::LanSignalling(LanSignallingOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LanSignalling::~LanSignalling() { Close(); }

bool LanSignalling::Open(Timeout timeout) {
  Impl& d = *impl_;
  const std::optional<tcp::endpoint> endpoint =
      cloud::sim::AllowedEndpoint(d.options.host, d.options.port);
  if (!endpoint) {
    d.Fail("address refused: only loopback outside a test network namespace");
    return false;
  }
  asio::error_code ec;
  if (!d.options.source.empty()) {
    // Bind needs an open socket of the endpoint's address family; without a source address,
    // connect opens it itself. Port 0 lets the system choose the local port.
    d.stream.next_layer().open(endpoint->protocol(), ec);
    if (!ec) d.stream.next_layer().bind({asio::ip::make_address(d.options.source, ec), 0}, ec);
    if (ec) {
      d.Fail("bind: " + ec.message());
      return false;
    }
  }
  d.stream.next_layer().connect(*endpoint, ec);
  if (ec) {
    d.Fail("connect: " + ec.message());
    return false;
  }
  if (d.options.tls) {
    SSL_CTX_set_min_proto_version(d.tlsContext.native_handle(), TLS1_2_VERSION);
    d.stream.set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL calls this for the certificates of the chain, the leaf having depth 0. Its own
    // verdict, the unnamed bool, is ignored, so a self-signed certificate can pass: what decides
    // is the leaf's fingerprint. With no fingerprint in the options, any leaf is accepted.
    d.stream.set_verify_callback([&d](bool, asio::ssl::verify_context& context) {
      X509_STORE_CTX* store = context.native_handle();
      if (X509_STORE_CTX_get_error_depth(store) != 0) return true;  // only the leaf is pinned
      d.peerFingerprint = Fingerprint(X509_STORE_CTX_get_current_cert(store));
      return d.options.fingerprint.empty() || d.peerFingerprint == d.options.fingerprint;
    });
    // A bounded handshake: a stalled host must not hang the test.
    timeval tv{};
    tv.tv_sec = time_t(timeout.count() / 1000);
    tv.tv_usec = suseconds_t((timeout.count() % 1000) * 1000);
    const int fd = d.stream.next_layer().native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    d.stream.handshake(asio::ssl::stream_base::client, ec);
    // Zero removes the limit again, once the handshake is over.
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (ec) {
      d.Fail("TLS handshake: " + ec.message());
      return false;
    }
  }
  d.work.emplace(d.io.get_executor());
  // The read and the ping timer are set up before the thread starts, so nothing else uses the
  // stream or the timer meanwhile.
  d.Read();
  d.SchedulePing();
  d.thread = std::thread([&d] { d.io.run(); });
  if (d.options.hello) SendHello();
  return true;
}

std::string LanSignalling::Error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

// The posted work runs on the I/O thread, in step with the handlers that use the same members.
// Closing the socket fails the pending read, and without the guard run() can then return. Later
// calls find no thread to join. Not to be called from a handler, which runs on the very thread
// being joined.
void LanSignalling::Close() {
  Impl& d = *impl_;
  if (d.thread.joinable()) {
    asio::post(d.io, [&d] {
      asio::error_code ignored;
      d.closing = true;
      d.pingTimer.cancel();
      d.stream.next_layer().close(ignored);
      d.work.reset();
    });
    d.thread.join();
  }
}

void LanSignalling::Send(const ConnectLocalClientMesg& message) {
  impl_->Write(FrameCodec::Frame(message));
}

void LanSignalling::SendRaw(std::string bytes) { impl_->Write(std::move(bytes)); }

void LanSignalling::SendHello() {
  // Set even when a test calls this itself with the `hello` option off, so later peer signals take
  // the after-hello field.
  impl_->helloSent = true;
  ConnectLocalClientMesg message;
  message.mutable_client_hello();
  Send(message);
}

void LanSignalling::SendPing() {
  ConnectLocalClientMesg message;
  message.mutable_ping();
  Send(message);
}

// The same content goes into one of two fields, depending on whether a hello was sent before. The
// code is left unset when empty, so the host sees it as absent.
void LanSignalling::SendPeerSignal(const std::string& connectionId, const std::string& data,
                                   const std::string& code) {
  ConnectLocalClientMesg message;
  auto* signal =
      impl_->helloSent ? message.mutable_peer_signal_after_hello() : message.mutable_peer_signal();
  signal->set_connection_id(connectionId);
  signal->set_data(data);
  if (!code.empty()) signal->set_pre_connect_auth_code(code);
  Send(message);
}

void LanSignalling::OnPeerSignal(
    std::function<void(const zarn::connect::ConnectZarnMesgPeerSignal&)> handler) {
  // Assigned on the I/O thread, where Parse reads it, so no lock is needed. If posted before Open,
  // it waits in the queue until the thread runs.
  asio::post(impl_->io, [this, handler = std::move(handler)]() mutable {
    impl_->onPeerSignal = std::move(handler);
  });
}

void LanSignalling::OnEnded(std::function<void(const std::string&)> handler) {
  asio::post(impl_->io, [this, handler = std::move(handler)]() mutable {
    impl_->onEnded = std::move(handler);
  });
}

std::vector<ConnectLocalServerMesg> LanSignalling::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Counts over everything recorded so far, so a test can tell a repeated hello from a single one.
size_t LanSignalling::ServerHellos() const {
  std::lock_guard lock(impl_->mutex);
  size_t count = 0;
  for (const auto& message : impl_->received) count += message.has_server_hello() ? 1 : 0;
  return count;
}

bool LanSignalling::Ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

bool LanSignalling::WaitFor(
    const std::function<bool(const std::vector<ConnectLocalServerMesg>&)>& done,
    Timeout timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is called with the mutex held and must not use the locking methods of this
  // class. The end of the connection does not cut the wait short.
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->received); });
}

bool LanSignalling::WaitForEnd(Timeout timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

// Finds the oldest signal for this connection, including one recorded before the call, and returns
// a copy; nullopt after the timeout.
std::optional<zarn::connect::ConnectZarnMesgPeerSignal> LanSignalling::WaitForPeerSignal(
    const std::string& connectionId, Timeout timeout) const {
  std::optional<zarn::connect::ConnectZarnMesgPeerSignal> found;
  WaitFor(
      [&](const std::vector<ConnectLocalServerMesg>& received) {
        for (const auto& message : received) {
          if (message.has_peer_signal() && message.peer_signal().connection_id() == connectionId) {
            found = message.peer_signal();
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace cloud::viewer
