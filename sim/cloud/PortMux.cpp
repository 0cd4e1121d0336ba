#include "cloud/PortMux.h"

#include <asio.hpp>

#include "cloud/Faults.h"
#include "cloud/Recorder.h"

namespace cloud::sim {

using asio::ip::tcp;

Channel::Channel(tcp::socket socket, asio::ssl::context* tls) : plain_(std::move(socket)) {
  asio::error_code error;
  const tcp::endpoint peer = plain_.remote_endpoint(error);
  remote_ = error ? "unknown" : peer.address().to_string();
  if (tls != nullptr) {
    ssl_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(plain_), *tls);
  }
}

tcp::socket& Channel::Tcp() { return ssl_ ? ssl_->next_layer() : plain_; }

void Channel::Handshake(std::function<void(asio::error_code)> done) {
  if (!ssl_) return done({});
  ssl_->async_handshake(asio::ssl::stream_base::server,
                        [self = shared_from_this(), done](asio::error_code error) { done(error); });
}

void Channel::ReadSome(ReadHandler handler) {
  auto callback = [self = shared_from_this(), handler](asio::error_code error, size_t n) {
    handler(error, std::string_view(self->buffer_.data(), n));
  };
  if (ssl_) {
    ssl_->async_read_some(asio::buffer(buffer_), callback);
  } else {
    plain_.async_read_some(asio::buffer(buffer_), callback);
  }
}

void Channel::Write(std::string bytes) {
  if (!open_ || bytes.empty()) return;
  queue_.push_back(std::move(bytes));
  if (!writing_) WriteNext();
}

void Channel::WriteNext() {
  if (queue_.empty()) {
    writing_ = false;
    if (closeWhenDrained_) Fin();
    return;
  }
  writing_ = true;
  auto done = [self = shared_from_this()](asio::error_code error, size_t) {
    if (!self->queue_.empty()) self->queue_.pop_front();
    if (error) {
      self->queue_.clear();
      self->writing_ = false;
      return self->Close();
    }
    self->WriteNext();
  };
  if (ssl_) {
    asio::async_write(*ssl_, asio::buffer(queue_.front()), done);
  } else {
    asio::async_write(plain_, asio::buffer(queue_.front()), done);
  }
}

void Channel::CloseAfterWrites() {
  closeWhenDrained_ = true;
  if (!writing_) Fin();
}

void Channel::Fin() {
  asio::error_code ignored;
  Tcp().shutdown(tcp::socket::shutdown_send, ignored);
  // The socket stays open until the peer closes, so that the FIN is not turned into a reset
  // by unread bytes; a later Close() or the peer's close releases it.
}

void Channel::Rst() {
  asio::error_code ignored;
  Tcp().set_option(asio::socket_base::linger(true, 0), ignored);
  Close();
}

void Channel::Close() {
  open_ = false;
  asio::error_code ignored;
  Tcp().close(ignored);
}

PortMux::PortMux(asio::io_context& io, asio::ssl::context* tls, Faults& faults, Recorder& recorder)
    : io_(io), tls_(tls), faults_(faults), recorder_(recorder), acceptor_(io) {}

uint16_t PortMux::Listen(const asio::ip::address& address, uint16_t port) {
  const tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  Accept();
  return acceptor_.local_endpoint().port();
}

void PortMux::Close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  for (auto& weak : held_) {
    if (auto channel = weak.lock()) channel->Close();
  }
  held_.clear();
  silent_.clear();
}

std::optional<PortMux::Kind> PortMux::Sniff(std::string_view bytes) {
  static constexpr std::string_view kMethods[] = {
      "GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "PATCH ", "OPTIONS ", "CONNECT ", "TRACE "};
  bool couldBe = false;
  for (std::string_view method : kMethods) {
    const size_t n = std::min(method.size(), bytes.size());
    if (bytes.substr(0, n) != method.substr(0, n)) continue;
    if (bytes.size() >= method.size()) return Kind::Http;
    couldBe = true;
  }
  if (!couldBe) return Kind::Signalling;
  return std::nullopt;
}

void PortMux::Accept() {
  acceptor_.async_accept([this](asio::error_code error, tcp::socket socket) {
    if (error) return;
    const int number = ++connections_;
    const std::optional<FaultRule> fault = faults_.Take(FaultTrigger::Accept, {}, {}, number);
    auto channel = std::make_shared<Channel>(std::move(socket), tls_);
    std::erase_if(held_, [](const std::weak_ptr<Channel>& weak) { return weak.expired(); });
    held_.push_back(channel);
    recorder_.Note("accept #" + std::to_string(number) + " from " + channel->Remote());
    if (fault) {
      switch (fault->action) {
        case FaultAction::Refuse:
          recorder_.Note("fault: stop listening");
          channel->Close();
          acceptor_.close();
          return;
        case FaultAction::AcceptThenClose:
          recorder_.Note("fault: accept then close #" + std::to_string(number));
          channel->Close();
          return Accept();
        case FaultAction::Rst:
          channel->Rst();
          return Accept();
        case FaultAction::Silent:
          recorder_.Note("fault: silent #" + std::to_string(number));
          silent_.push_back(channel);
          return Accept();
        default:
          break;
      }
    }
    if (channel->IsTls()) {
      const std::optional<FaultRule> stall =
          faults_.Take(FaultTrigger::TlsHandshake, {}, {}, number);
      if (stall && stall->action == FaultAction::StallHandshake) {
        recorder_.Note("fault: TLS handshake stalled #" + std::to_string(number));
        silent_.push_back(channel);
        return Accept();
      }
      channel->Handshake([this, channel, number](asio::error_code error) {
        if (error) {
          recorder_.Note("TLS handshake failed #" + std::to_string(number) + ": " +
                         error.message());
          return channel->Close();
        }
        Sniffing(channel, {}, number);
      });
    } else {
      Sniffing(channel, {}, number);
    }
    Accept();
  });
}

void PortMux::Sniffing(std::shared_ptr<Channel> channel, std::string bytes, int number) {
  channel->ReadSome(
      [this, channel, bytes, number](asio::error_code error, std::string_view data) mutable {
        bytes.append(data);
        const std::optional<Kind> kind = Sniff(bytes);
        if (kind == Kind::Http) {
          // The request line decides whether a fault closes the connection without an answer
          // (first request of a connection only).
          const size_t lineEnd = bytes.find("\r\n");
          if (lineEnd == std::string::npos && !error && bytes.size() < 8192) {
            return Sniffing(channel, std::move(bytes), number);
          }
          const size_t start = bytes.find(' ');
          const size_t end = bytes.find(' ', start + 1);
          const std::string path =
              end == std::string::npos ? std::string() : bytes.substr(start + 1, end - start - 1);
          const auto fault = faults_.TakeIf(FaultTrigger::Rest, path, [](FaultAction action) {
            return action == FaultAction::Fin || action == FaultAction::Rst ||
                   action == FaultAction::AcceptThenClose;
          });
          if (fault) {
            recorder_.Note("fault: REST request " + path + " closed without an answer");
            return fault->action == FaultAction::Rst ? channel->Rst() : channel->Fin();
          }
          return RelayToRest(channel, std::move(bytes));
        }
        if (kind == Kind::Signalling) {
          if (onSignalling_) onSignalling_(channel, std::move(bytes), number);
          return;
        }
        if (error) return channel->Close();
        Sniffing(channel, std::move(bytes), number);
      });
}

namespace {

// Copies the REST backend's answers to the client channel.
void PumpBack(std::shared_ptr<tcp::socket> backend, std::shared_ptr<Channel> channel,
              std::shared_ptr<std::array<char, 16384>> buffer) {
  backend->async_read_some(asio::buffer(*buffer),
                           [backend, channel, buffer](asio::error_code error, size_t n) {
                             if (n > 0) channel->Write(std::string(buffer->data(), n));
                             if (error) return channel->CloseAfterWrites();
                             PumpBack(backend, channel, buffer);
                           });
}

// Copies the client's bytes to the REST backend, one read at a time, so that a backend that
// holds a request slows the client down instead of blocking the I/O thread.
void PumpForward(std::shared_ptr<Channel> channel, std::shared_ptr<tcp::socket> backend) {
  channel->ReadSome([channel, backend](asio::error_code error, std::string_view data) {
    auto bytes = std::make_shared<std::string>(data);
    asio::async_write(*backend, asio::buffer(*bytes),
                      [channel, backend, bytes, error](asio::error_code writeError, size_t) {
                        if (error || writeError) {
                          asio::error_code ignored;
                          backend->shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        PumpForward(channel, backend);
                      });
  });
}

}  // namespace

void PortMux::RelayToRest(std::shared_ptr<Channel> channel, std::string bytes) {
  auto backend = std::make_shared<tcp::socket>(io_);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), restPort_);
  auto first = std::make_shared<std::string>(std::move(bytes));
  backend->async_connect(endpoint, [channel, backend, first](asio::error_code error) {
    if (error) return channel->Close();
    PumpBack(backend, channel, std::make_shared<std::array<char, 16384>>());
    asio::async_write(*backend, asio::buffer(*first),
                      [channel, backend, first](asio::error_code writeError, size_t) {
                        if (writeError) return channel->Close();
                        PumpForward(channel, backend);
                      });
  });
}

}  // namespace cloud::sim
