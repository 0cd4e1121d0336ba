/*
 * Opens a tunnel to a target through a proxy, using either an HTTP CONNECT request or a SOCKS5
 * exchange. Connect dials the proxy and remembers the target; once the inner socket connects, the
 * subclass's SendRequest speaks first, and replies gather in input_ until its ProcessInput can
 * decide. That ends in Open, which raises the caller's connect event, or in Fail, which closes the
 * inner socket and raises a close event with an error. phase_ governs all of this: data passes
 * between caller and inner socket only in kTunnel.
 */
#include "rtc/ProxySocketAdapter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "rtc/AsyncHttpsProxySocket.h"
#include "rtc/AsyncSocksProxySocket.h"

namespace rtc {

namespace {

constexpr size_t kMaxHttpHeaderBytes = 8192;

std::string Base64(const std::string& in) {
  // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. The ten bytes of "user:pa:ss" need 4 * 4 + 1 = 17, and n comes back as 16 without the
  // NUL.
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  std::string text(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  // A plain memset on a buffer about to be freed may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(out.data(), out.size());
  return text;
}

// Returns the secret as plain text in an ordinary string, so the caller has to pass it to Wipe
// when done.
std::string Reveal(const CryptString& secret) {
  std::string text(secret.GetLength(), '\0');
  if (!text.empty()) secret.CopyTo(text.data(), false);
  return text;
}

void Wipe(std::string& text) {
  // Overwriting comes before clear(), which only resets the length and leaves the characters in
  // memory.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

ProxySocketAdapter::ProxySocketAdapter(AsyncSocket* socket, const SocketAddress& proxy)
    : AsyncSocketAdapter(socket), proxy_(proxy) {}

int ProxySocketAdapter::Connect(const SocketAddress& addr) {
  dest_ = addr;
  input_.clear();
  // Set before dialling, because OnConnectEvent ignores events that come outside the handshake. A
  // Connect that fails at once puts the phase back to idle.
  phase_ = kHandshake;
  const int result = socket_->Connect(proxy_);
  if (result != 0) phase_ = kIdle;
  return result;
}

AsyncSocket::ConnState ProxySocketAdapter::GetState() const {
  const ConnState inner = socket_->GetState();
  // The inner socket may already be connected to the proxy, but the caller sees CS_CONNECTING
  // until the tunnel is open.
  if (phase_ == kHandshake && inner != CS_CLOSED) return CS_CONNECTING;
  return phase_ == kTunnel ? inner : CS_CLOSED;
}

int ProxySocketAdapter::Send(const void* data, size_t size) {
  if (phase_ != kTunnel) {
    SetError(ENOTCONN);
    return -1;
  }
  return socket_->Send(data, size);
}

int ProxySocketAdapter::Recv(void* data, size_t size) {
  if (phase_ != kTunnel) {
    SetError(ENOTCONN);
    return -1;
  }
  // Bytes that arrived together with the proxy's reply are handed out before the inner socket is
  // read. With "early" buffered and a size of 3, one call returns 3 bytes and the next returns 2.
  if (!input_.empty()) {
    const size_t n = std::min(size, input_.size());
    std::memcpy(data, input_.data(), n);
    input_.erase(0, n);
    return static_cast<int>(n);
  }
  return socket_->Recv(data, size);
}

int ProxySocketAdapter::Close() {
  phase_ = kIdle;
  input_.clear();
  return socket_->Close();
}

bool ProxySocketAdapter::SendAll(const std::string& bytes) {
  // The handshake messages are small: a socket that just connected takes them whole.
  return socket_->Send(bytes.data(), bytes.size()) == static_cast<int>(bytes.size());
}

// Drops the proxy's reply, whose length is used, and keeps what follows as tunnel data. Those
// bytes have already left the inner socket, so no inner event would announce them and the read
// event is raised here. The phase is tested again because the connect handler may have closed the
// socket.
void ProxySocketAdapter::Open(size_t used) {
  input_.erase(0, used);
  phase_ = kTunnel;
  const bool pending = !input_.empty();
  SignalConnectEvent(this);
  if (pending && phase_ == kTunnel) SignalReadEvent(this);
}

// State is reset before the close event goes out, so a handler that asks for it sees CS_CLOSED,
// and the event comes last so the handler may act on a finished socket.
void ProxySocketAdapter::Fail(int error) {
  phase_ = kIdle;
  input_.clear();
  socket_->Close();
  SignalCloseEvent(this, error);
}

void ProxySocketAdapter::OnConnectEvent(AsyncSocket*) {
  if (phase_ != kHandshake) return;
  // Falls back to EPROTO when the inner socket has no error, so a failed request is never reported
  // as close with 0.
  if (!SendRequest()) Fail(socket_->GetError() ? socket_->GetError() : EPROTO);
}

void ProxySocketAdapter::OnReadEvent(AsyncSocket*) {
  if (phase_ == kTunnel) {
    SignalReadEvent(this);
    return;
  }
  if (phase_ != kHandshake) return;
  // A reply may be split over several events, so each one appends what it has and ProcessInput
  // starts again from the whole buffer.
  char buf[1024];
  for (;;) {
    const int got = socket_->Recv(buf, sizeof(buf));
    if (got <= 0) break;  // end of stream arrives as the close event
    input_.append(buf, static_cast<size_t>(got));
  }
  ProcessInput();
}

void ProxySocketAdapter::OnWriteEvent(AsyncSocket*) {
  // Held back during the handshake, when a Send by the caller would only fail with ENOTCONN.
  if (phase_ == kTunnel) SignalWriteEvent(this);
}

void ProxySocketAdapter::OnCloseEvent(AsyncSocket*, int err) {
  // A proxy that hangs up during the handshake refused the tunnel.
  const int error = phase_ == kHandshake && err == 0 ? ECONNREFUSED : err;
  phase_ = kIdle;
  SignalCloseEvent(this, error);
}

AsyncHttpsProxySocket::AsyncHttpsProxySocket(AsyncSocket* socket, const std::string& user_agent,
                                             const SocketAddress& proxy,
                                             const std::string& username,
                                             const CryptString& password)
    : ProxySocketAdapter(socket, proxy), agent_(user_agent), user_(username), pass_(password) {}

bool AsyncHttpsProxySocket::SendRequest() {
  // ToString puts brackets around a v6 literal, so the request line and the Host header read
  // "[::1]:8443" for such a target.
  const std::string target = dest().ToString();
  std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
  if (!agent_.empty()) request += "User-Agent: " + agent_ + "\r\n";
  // An empty user name means no credentials are sent, even if a password was given.
  if (!user_.empty()) {
    std::string pass = Reveal(pass_);
    std::string credentials = user_ + ":" + pass;
    request += "Proxy-Authorization: Basic " + Base64(credentials) + "\r\n";
    Wipe(pass);
    Wipe(credentials);
  }
  request += "\r\n";
  const bool sent = SendAll(request);
  // The request contains the encoded credentials, so it is wiped too, after the send result has
  // been saved.
  Wipe(request);
  return sent;
}

// Waits for the blank line that ends the header, then maps the status to an outcome. Both size
// checks use the same limit: one stops a header that never ends, the other counts a finished
// header with its four closing bytes.
void AsyncHttpsProxySocket::ProcessInput() {
  const size_t end = input_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (input_.size() > kMaxHttpHeaderBytes) Fail(EPROTO);
    return;
  }
  if (end + 4 > kMaxHttpHeaderBytes) {
    Fail(EPROTO);
    return;
  }
  // "HTTP/1.x NNN reason"
  int status = 0;
  if (input_.compare(0, 5, "HTTP/") == 0) {
    const size_t space = input_.find(' ');
    // Makes sure three digits fit before the blank line. In "HTTP/1.0 200" the space is at 8 and
    // the digits at 9 to 11, so end must be at least 12.
    if (space != std::string::npos && space + 4 <= end &&
        std::isdigit(static_cast<unsigned char>(input_[space + 1])) &&
        std::isdigit(static_cast<unsigned char>(input_[space + 2])) &&
        std::isdigit(static_cast<unsigned char>(input_[space + 3]))) {
      status = std::stoi(input_.substr(space + 1, 3));
    }
  }
  // Only 200 opens the tunnel; another success code such as 204 counts as refused. Status 0 stands
  // for a line that could not be parsed.
  if (status == 200) {
    Open(end + 4);
  } else if (status == 407) {
    Fail(EACCES);
  } else if (status == 0) {
    Fail(EPROTO);
  } else {
    Fail(ECONNREFUSED);
  }
}

AsyncSocksProxySocket::AsyncSocksProxySocket(AsyncSocket* socket, const SocketAddress& proxy,
                                             const std::string& username,
                                             const CryptString& password)
    : ProxySocketAdapter(socket, proxy), user_(username), pass_(password) {}

bool AsyncSocksProxySocket::SendRequest() {
  step_ = kGreeting;
  // No authentication, and user name and password when we have credentials.
  const std::string greeting =
      user_.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  return SendAll(greeting);
}

bool AsyncSocksProxySocket::SendConnect() {
  step_ = kConnect;
  const SocketAddress& target = dest();
  std::string request("\x05\x01\x00", 3);
  if (target.IsUnresolvedIP()) {
    const std::string& host = target.hostname();
    // The length travels in one byte, so a longer name cannot be expressed. An unresolved name is
    // sent as it is, leaving the lookup to the proxy.
    if (host.size() > 255) return false;
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  } else if (target.ipaddr().family() == AF_INET) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&target.ipaddr().ipv4()), 4);
  } else {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&target.ipaddr().ipv6()), 16);
  }
  // High byte first: port 443 is 0x01bb and goes out as 01 bb.
  request += static_cast<char>((target.port() >> 8) & 0xff);
  request += static_cast<char>(target.port() & 0xff);
  return SendAll(request);
}

// Handles the reply that step_ expects. An incomplete reply is left in input_ and looked at again
// on the next read event.
void AsyncSocksProxySocket::ProcessInput() {
  const auto byte = [this](size_t i) { return static_cast<uint8_t>(input_[i]); };
  if (step_ == kGreeting) {
    if (input_.size() < 2) return;
    if (byte(0) != 5) return Fail(EPROTO);
    const uint8_t method = byte(1);
    // Removed before the next message is sent, so that the following reply starts at index 0.
    input_.erase(0, 2);
    if (method == 0) {
      if (!SendConnect()) Fail(EPROTO);
    } else if (method == 2 && !user_.empty()) {
      std::string pass = Reveal(pass_);
      if (user_.size() > 255 || pass.size() > 255) {
        Wipe(pass);
        return Fail(EACCES);
      }
      std::string auth;
      auth += '\x01';
      auth += static_cast<char>(user_.size());
      auth += user_;
      auth += static_cast<char>(pass.size());
      auth += pass;
      // Moved on before sending, so the next bytes are read as the answer to the credentials.
      step_ = kAuth;
      const bool sent = SendAll(auth);
      Wipe(pass);
      Wipe(auth);
      if (!sent) Fail(EPROTO);
    } else {
      Fail(EACCES);  // the proxy accepts none of our methods: it wants credentials we lack
    }
    return;
  }
  if (step_ == kAuth) {
    if (input_.size() < 2) return;
    const uint8_t status = byte(1);
    input_.erase(0, 2);
    if (status != 0) return Fail(EACCES);
    if (!SendConnect()) Fail(EPROTO);
    return;
  }
  // Reply: version, status, reserved, address type, address, port.
  if (input_.size() < 5) return;
  if (byte(0) != 5) return Fail(EPROTO);
  if (byte(1) != 0) return Fail(ECONNREFUSED);
  size_t address_len;
  switch (byte(3)) {
    case 1:
      address_len = 4;
      break;
    case 4:
      address_len = 16;
      break;
    case 3:
      // A name is preceded by its length byte, which is why five bytes had to be present first. A
      // length of 11 gives 12 here and 18 in total.
      address_len = 1 + byte(4);
      break;
    default:
      return Fail(EPROTO);
  }
  // Four leading bytes, the address and two port bytes: 10 for IPv4. Anything beyond that already
  // belongs to the tunnel and is kept by Open.
  const size_t total = 4 + address_len + 2;
  if (input_.size() < total) return;
  Open(total);
}

}  // namespace rtc
