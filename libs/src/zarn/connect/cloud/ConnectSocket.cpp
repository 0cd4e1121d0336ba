/*
 * Stacks a TCP socket, an optional proxy layer and optional TLS, and turns the events of the
 * outermost layer into the connected, TLS-connected, read and closed signals. Create has to
 * succeed before Connect can do anything. Outgoing bytes queue in output_, which Flush drains
 * after a Write, on a write event and once TLS opens; incoming bytes wait in input_ between
 * AppendInput and Skip. state_ ties the parts together: it selects the branch taken when the
 * connect event comes, and keeps a connection that is already closed from raising a second closed
 * signal through Close.
 */
#include "zarn/connect/cloud/ConnectSocket.h"

#include <sys/socket.h>

#include <cstring>

#include "rtc/AsyncHttpsProxySocket.h"
#include "rtc/AsyncSocksProxySocket.h"
#include "rtc/Thread.h"
#include "zarn/connect/cloud/CloudProtocol.h"

namespace zarn {

namespace {

// Operation in progress or would block, in both numberings a socket may report.
bool InProgress(int error) { return error == 10035 || error == 10036 || error == 11; }

}  // namespace

ConnectSocket::ConnectSocket(Logger::LogComponent& parent)
    : log_(parent.CreateSubComponent("connectsocket")) {}

// The flag is cleared before Close because OnConnectEvent may be further up the stack, holding its
// own reference to it, when a signal handler destroys this object.
ConnectSocket::~ConnectSocket() {
  *alive_ = false;
  Close();
}

bool ConnectSocket::Create(bool tls, const rtc::ProxyInfo& proxy) {
  Close();
  socket_.reset();
  // This pointer does not own the adapter, so it must be cleared along with socket_; otherwise
  // StartTls would pass its null check with a dangling pointer.
  tls_adapter_ = nullptr;

  rtc::Thread* thread = rtc::Thread::Current();
  rtc::AsyncSocket* socket =
      thread ? thread->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM) : nullptr;
  if (!socket) {
    log_->Log(Logger::Error, "Could not get create TCP socket. Check firewall settings.");
    return false;
  }
  // The connect opens it again for the address family of its target.
  socket->Close();

  if (proxy.type == rtc::PROXY_SOCKS5) {
    socket = new rtc::AsyncSocksProxySocket(socket, proxy.address, proxy.username, proxy.password);
  } else if (proxy.type != rtc::PROXY_NONE) {
    socket =
        new rtc::AsyncHttpsProxySocket(socket, "", proxy.address, proxy.username, proxy.password);
  }
  tls_ = tls;
  if (tls_) {
    tls_adapter_ = rtc::SSLAdapter::Create(socket);
    socket = tls_adapter_;
  }
  socket_.reset(socket);
  socket_->SignalReadEvent.connect(this, &ConnectSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &ConnectSocket::OnWriteEvent);
  socket_->SignalConnectEvent.connect(this, &ConnectSocket::OnConnectEvent);
  socket_->SignalCloseEvent.connect(this, &ConnectSocket::OnCloseEvent);

  output_.clear();
  output_pos_ = 0;
  input_.clear();
  input_pos_ = 0;
  state_ = STATE_CLOSED;
  return true;
}

bool ConnectSocket::Connect(const rtc::SocketAddress& address) {
  remote_ = address;
  if (!socket_) return false;
  if (tls_) {
    StartTls(address.hostname().empty() ? address.ipaddr().ToString() : address.hostname());
  }
  if (socket_->Connect(address) == 0) return true;
  return InProgress(socket_->GetError());
}

bool ConnectSocket::StartTls(const std::string& domainname) {
  if (!tls_adapter_) return false;
  tls_adapter_->SetIgnoreBadCert(accept_any_certificate_);
  if (tls_adapter_->StartSSL(domainname.c_str(), false) != 0) return false;
  state_ = STATE_TLS_CONNECTING;
  return true;
}

bool ConnectSocket::Read(char* data, size_t len, size_t* len_read) {
  if (!socket_) return false;
  const int got = socket_->Recv(data, len);
  if (got < 1) return false;
  *len_read = static_cast<size_t>(got);
  return true;
}

bool ConnectSocket::Write(const char* data, size_t len) {
  return Write(static_cast<const void*>(data), static_cast<uint64_t>(len));
}

bool ConnectSocket::Write(const void* bytes, uint64_t count) {
  // Comparing with the remaining room avoids a sum that a huge count could overflow. With 6 MiB
  // pending, a write of exactly 2 MiB passes and one byte more is refused, with nothing of it
  // queued.
  if (count > kMaxOutputBytes - OutputPending()) {
    log_->Log(Logger::Error, "Output buffer would pass {} bytes - closing the connection",
              kMaxOutputBytes);
    if (state_ != STATE_CLOSED && socket_) {
      socket_->Close();
      HandleClose(ENOBUFS);
    }
    return false;
  }
  if (output_pos_ > 0 && output_pos_ == output_.size()) {
    output_.clear();
    output_pos_ = 0;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  output_.insert(output_.end(), p, p + count);
  Flush();
  return true;
}

bool ConnectSocket::Close() {
  if (state_ == STATE_CLOSED || !socket_) return false;
  if (socket_->Close() != 0) return false;
  state_ = STATE_CLOSED;
  SignalClosed();
  return true;
}

void ConnectSocket::Skip(uint64_t count) {
  input_pos_ += static_cast<size_t>(std::min<uint64_t>(count, Available()));
  if (input_pos_ == input_.size()) {
    input_.clear();
    input_pos_ = 0;
  }
}

void ConnectSocket::AppendInput(const void* bytes, size_t count) {
  // The consumed prefix is dropped only once it is half the buffer, so a move never copies more
  // than was consumed: with 60 of 100 bytes read, 40 move. Pointers obtained from Data do not
  // survive this call.
  if (input_pos_ > 0 && input_pos_ >= input_.size() / 2) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_pos_));
    input_pos_ = 0;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  const size_t needed = input_.size() + count;
  if (needed > input_.capacity()) {
    // A large frame arrives in many reads: once its length is known it gets its whole room at
    // once, instead of being copied again at every regrowth of the buffer.
    const std::optional<size_t> frame =
        Available() > 0 ? InboundFrameSize(Data(), Available()) : InboundFrameSize(p, count);
    if (frame && input_pos_ + *frame > needed) input_.reserve(input_pos_ + *frame);
  }
  input_.insert(input_.end(), p, p + count);
}

void ConnectSocket::Flush() {
  if (!socket_) return;
  while (OutputPending() > 0) {
    const int sent = socket_->Send(output_.data() + output_pos_, OutputPending());
    if (sent < 1) break;
    output_pos_ += static_cast<size_t>(sent);
  }
  if (OutputPending() == 0) {
    output_.clear();
    output_pos_ = 0;
    return;
  }
  const int error = socket_->GetError();
  // The unsent rest stays queued from output_pos_ on, and the next write event resumes here.
  if (InProgress(error)) return;
  log_->Log(Logger::Error, "Send error: {}", error);
  if (state_ != STATE_CLOSED) {
    // The connection is unusable: close the socket too, so that it raises no second close.
    socket_->Close();
    HandleClose(error);
  }
}

void ConnectSocket::OnConnectEvent(rtc::AsyncSocket*) {
  if (state_ == STATE_TLS_CONNECTING) {
    std::shared_ptr<bool> alive = alive_;
    state_ = STATE_TLS_OPEN;
    if (tls_) SignalConnected();
    // A handler may have destroyed this object, so the local flag is tested before any member is
    // read. It may also have closed or reconnected the socket, which the state test catches.
    if (!*alive || state_ != STATE_TLS_OPEN) return;
    SignalSSLConnected();
    if (!*alive || state_ != STATE_TLS_OPEN) return;
    Flush();
    return;
  }
  socket_->SetOption(rtc::AsyncSocket::OPT_NODELAY, 1);
  state_ = STATE_OPEN;
  SignalConnected();
}

void ConnectSocket::OnReadEvent(rtc::AsyncSocket*) { SignalRead(); }

void ConnectSocket::OnWriteEvent(rtc::AsyncSocket*) { Flush(); }

void ConnectSocket::OnCloseEvent(rtc::AsyncSocket*, int error) { HandleClose(error); }

// State and error are stored before the signal so that handlers see them, and nothing touches a
// member after it.
void ConnectSocket::HandleClose(int error) {
  state_ = STATE_CLOSED;
  last_error_ = error;
  if (error == rtc::kResolveFailedError) log_->Log(Logger::Error, "Unable to resolve hostname");
  SignalClosed();
}

}  // namespace zarn
