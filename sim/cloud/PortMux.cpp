/*
 * Accepts connections on one port, applies connection faults, and routes each connection by its
 * first bytes to the signalling handler or to a REST backend on 127.0.0.1. A channel goes through
 * accept, optional TLS handshake and sniffing, and the bytes read while sniffing travel on with it
 * so that none are lost. On the REST path two loops run side by side: one copies answers back, the
 * other cuts the client's bytes into requests so that a fault can hit a chosen one. Channels live
 * through the shared pointers captured in their pending handlers; the mux itself keeps mostly weak
 * ones.
 */
#include "cloud/PortMux.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <asio.hpp>

#include "cloud/Faults.h"
#include "cloud/Recorder.h"

namespace cloud::sim {

using asio::ip::tcp;

Channel::Channel(tcp::socket socket, asio::ssl::context* tls) : plain_(std::move(socket)) {
  asio::error_code error;
  // Asked before the socket moves into the TLS stream, since `plain_` has no connection
  // afterwards. A peer that has already gone gives an error, not an exception.
  const tcp::endpoint peer = plain_.remote_endpoint(error);
  remote_ = error ? "unknown" : peer.address().to_string();
  if (tls != nullptr) {
    ssl_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(plain_), *tls);
  }
}

// With TLS on, `plain_` is moved from, so socket-level calls must go through here.
tcp::socket& Channel::Tcp() { return ssl_ ? ssl_->next_layer() : plain_; }

void Channel::Handshake(std::function<void(asio::error_code)> done) {
  // Without TLS `done` runs inside this call, not later from the I/O loop.
  if (!ssl_) return done({});
  ssl_->async_handshake(asio::ssl::stream_base::server,
                        [self = shared_from_this(), done](asio::error_code error) { done(error); });
}

void Channel::ReadSome(ReadHandler handler) {
  auto callback = [self = shared_from_this(), handler](asio::error_code error, size_t n) {
    // The view points into `buffer_`, which the next read overwrites: a handler must copy what it
    // keeps, and only one read may be pending at a time.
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
  // Only one async_write may run at a time, as each may take several socket writes and two would
  // interleave their bytes. While one runs, its completion picks up what was queued.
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
    // The front string backs the running write and is dropped only now; appending to the deque
    // meanwhile does not move it.
    if (!self->queue_.empty()) self->queue_.pop_front();
    if (error) {
      // After a failed write the rest of the queue could only follow a gap in the stream, so it is
      // discarded and the channel closed.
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
  // With a write running, WriteNext sends the FIN once the queue is empty; with none running
  // nobody else would, so it is sent here.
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
  // Linger with a zero timeout makes the close send a reset and drop unsent data instead of ending
  // the stream in order.
  Tcp().set_option(asio::socket_base::linger(true, 0), ignored);
  Close();
}

void Channel::Close() {
  open_ = false;
  asio::error_code ignored;
  // Pending operations on the socket complete with an error, which lets their handlers release the
  // channel.
  Tcp().close(ignored);
}

// Keeps references to `io`, `faults` and `recorder`, which must outlive the mux; a null `tls`
// means plain connections.
PortMux::PortMux(asio::io_context& io, asio::ssl::context* tls, Faults& faults, Recorder& recorder)
    : io_(io), tls_(tls), faults_(faults), recorder_(recorder), acceptor_(io) {}

uint16_t PortMux::Listen(const asio::ip::address& address, uint16_t port) {
  const tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  Accept();
  // Read back from the socket, because port 0 lets the system choose one.
  return acceptor_.local_endpoint().port();
}

void PortMux::Close() {
  asio::error_code ignored;
  // The pending accept completes with an error and its handler returns without accepting again.
  acceptor_.close(ignored);
  for (auto& weak : held_) {
    if (auto channel = weak.lock()) channel->Close();
  }
  held_.clear();
  silent_.clear();
}

// Undecided only while the bytes are a proper prefix of some method token: "GE" and no bytes at
// all give nullopt, "GET " gives Http, "GEX" gives Signalling at its third byte.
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
    // Ends the accept loop, since nothing rearms it after an error.
    if (error) return;
    // Numbers start at 1 and count connections that a fault then closes too.
    const int number = ++connections_;
    const std::optional<FaultRule> fault = faults_.Take(FaultTrigger::Accept, {}, {}, number);
    auto channel = std::make_shared<Channel>(std::move(socket), tls_);
    // Drops entries of channels already destroyed, so the list does not grow with each connection
    // ever made.
    std::erase_if(held_, [](const std::weak_ptr<Channel>& weak) { return weak.expired(); });
    held_.push_back(channel);
    recorder_.Note("accept #" + std::to_string(number) + " from " + channel->Remote());
    if (fault) {
      switch (fault->action) {
        case FaultAction::Refuse:
          recorder_.Note("fault: stop listening");
          channel->Close();
          // Returns without calling Accept again, so later connections find no listener; the other
          // faults here rearm it.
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
          // No read is pending that would keep the channel alive, so without this reference it
          // would be destroyed and its socket closed.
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
      // Runs in the background: the Accept call at the end of this handler follows at once, so a
      // slow handshake does not hold up other clients.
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
        // Judges all bytes so far, not just the latest read, as a method may arrive split: "GE"
        // then "T ".
        const std::optional<Kind> kind = Sniff(bytes);
        if (kind == Kind::Http) return RelayToRest(channel, std::move(bytes));
        if (kind == Kind::Signalling) {
          if (onSignalling_) onSignalling_(channel, std::move(bytes), number);
          return;
        }
        // Reached only while undecided, for example when the peer sends "GE" and closes.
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
                             // Copied into a string because the write is queued while the next
                             // read reuses the buffer.
                             if (n > 0) channel->Write(std::string(buffer->data(), n));
                             // The backend's end of stream arrives here as an error; answers still
                             // queued go out before the FIN.
                             if (error) return channel->CloseAfterWrites();
                             PumpBack(backend, channel, buffer);
                           });
}

}  // namespace

void PortMux::RelayToRest(std::shared_ptr<Channel> channel, std::string bytes) {
  auto backend = std::make_shared<tcp::socket>(io_);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), restPort_);
  // Shared so that the sniffed bytes outlive this call until the connect completes.
  auto first = std::make_shared<std::string>(std::move(bytes));
  backend->async_connect(endpoint, [this, channel, backend, first](asio::error_code error) {
    if (error) return channel->Close();
    PumpBack(backend, channel, std::make_shared<std::array<char, 16384>>());
    // Feed copies what it needs from the view before Forward returns, so `first` may go
    // afterwards.
    Forward(channel, backend, std::make_shared<HttpRequestSplitter>(), *first, false);
  });
}

// One client read at a time, so that a backend that holds a request slows the client down
// instead of blocking the I/O thread.
void PortMux::Forward(std::shared_ptr<Channel> channel, std::shared_ptr<tcp::socket> backend,
                      std::shared_ptr<HttpRequestSplitter> splitter, std::string_view data,
                      bool ended) {
  // The write does not own its bytes; the completion handler's copy of this pointer keeps them
  // alive until it is done.
  auto bytes = std::make_shared<std::string>();
  for (HttpRequestSplitter::Piece& piece : splitter->Feed(data)) {
    if (piece.target) {
      // The predicate limits the choice to actions that can be carried out here, each of which
      // closes the connection.
      const auto fault = faults_.TakeIf(FaultTrigger::Rest, *piece.target, [](FaultAction action) {
        return action == FaultAction::Fin || action == FaultAction::Rst ||
               action == FaultAction::AcceptThenClose;
      });
      if (fault) {
        recorder_.Note("fault: REST request " + *piece.target + " closed without an answer");
        asio::error_code ignored;
        // Also makes PumpBack's pending read fail, which ends the answering loop.
        backend->close(ignored);
        // Rst resets the client at once; Fin and AcceptThenClose let answers already queued go out
        // first.
        return fault->action == FaultAction::Rst ? channel->Rst() : channel->CloseAfterWrites();
      }
    }
    bytes->append(piece.bytes);
  }
  // May be empty while a head is still held back; the write then completes at once and the next
  // read follows.
  asio::async_write(
      *backend, asio::buffer(*bytes),
      [this, channel, backend, splitter, bytes, ended](asio::error_code error, size_t) {
        if (ended || error) {
          asio::error_code ignored;
          // Only the sending side is shut, so the backend sees the end of the requests while
          // PumpBack can still fetch its answers.
          backend->shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        channel->ReadSome(
            [this, channel, backend, splitter](asio::error_code readError, std::string_view more) {
              // A read error becomes `ended`, so the loop makes one last pass with what came and
              // then stops.
              Forward(channel, backend, splitter, more, bool(readError));
            });
      });
}

namespace {

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsEmptyLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The value of header `name` (lower case, with the colon) in a lower-cased head; nullopt if absent.
std::optional<std::string> Header(const std::string& head, const std::string& name) {
  // The leading LF ties the match to the start of a line: "content-length:" is not found inside
  // "x-content-length:", and the request line is never matched.
  const size_t at = head.find("\n" + name);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = head.find_first_not_of(" \t", at + 1 + name.size());
  const size_t end = head.find_first_of("\r\n", start);
  // A header present but without a value gives an empty string, which the caller can tell from an
  // absent one.
  if (start == std::string::npos || end == std::string::npos || end < start) return std::string();
  return head.substr(start, end - start);
}

}  // namespace

// A new piece starts at each request head and other bytes join the latest piece. Two pipelined
// requests for /a and /b in one read thus give two pieces with those targets, while a read holding
// only body bytes gives one without a target.
std::vector<HttpRequestSplitter::Piece> HttpRequestSplitter::Feed(std::string_view data) {
  std::vector<Piece> out;
  auto pass = [&out](std::string_view bytes) {
    if (bytes.empty()) return;
    if (out.empty()) out.emplace_back();
    out.back().bytes.append(bytes);
  };
  // Moves one line, through its LF, into pending_; false when the data ends first.
  auto line = [&]() {
    const size_t end = data.find('\n');
    const size_t n = end == std::string_view::npos ? data.size() : end + 1;
    pending_.append(data.substr(0, n));
    data.remove_prefix(n);
    return end != std::string_view::npos;
  };
  while (!data.empty()) {
    switch (state_) {
      case State::PassThrough:
        pass(data);
        data = {};
        break;
      case State::Head:
        // Lines pile up in `pending_` until a blank one completes the head. The size is checked on
        // unfinished lines too, so a line without LF cannot grow it without limit.
        if (!line()) {
          if (pending_.size() > kMaxHead) Lose(out);
        } else if (IsEmptyLine(pending_)) {
          pass(std::exchange(pending_, {}));  // an empty line before a request is allowed
        } else if (EndsWith(pending_, "\n\r\n") || EndsWith(pending_, "\n\n")) {
          StartRequest(out);
        } else if (pending_.size() > kMaxHead) {
          Lose(out);
        }
        break;
      case State::Body:
      case State::ChunkData: {
        // Never takes more than the body has left: with 5 left and 8 bytes at hand, 5 pass and 3
        // start the next head.
        const size_t n = size_t(std::min<uint64_t>(left_, data.size()));
        pass(data.substr(0, n));
        data.remove_prefix(n);
        left_ -= n;
        // After a body comes a new request, after a chunk another size line.
        if (left_ == 0) state_ = state_ == State::Body ? State::Head : State::ChunkSize;
        break;
      }
      case State::ChunkSize: {
        if (!line()) {
          if (pending_.size() > 1024) Lose(out);
          break;
        }
        char* end = nullptr;
        // Hexadecimal, and parsing stops at the first other character, so "1a;x" gives 26 and a
        // chunk extension is ignored.
        const uint64_t size = std::strtoull(pending_.c_str(), &end, 16);
        // No digits or a size above 2^40 gives up on following; the cap also keeps the addition of
        // 2 below from overflowing.
        if (end == pending_.c_str() || size > (uint64_t(1) << 40)) {
          Lose(out);
          break;
        }
        pass(std::exchange(pending_, {}));
        // A zero chunk has no data; trailer lines follow until an empty one, which in "0\r\n\r\n"
        // comes at once.
        if (size == 0) {
          state_ = State::Trailer;
        } else {
          left_ = size + 2;  // the data and its CRLF
          state_ = State::ChunkData;
        }
        break;
      }
      case State::Trailer:
        if (!line()) {
          if (pending_.size() > kMaxHead) Lose(out);
          break;
        }
        // Must be tested before the next line, which empties `pending_`.
        if (IsEmptyLine(pending_)) state_ = State::Head;
        pass(std::exchange(pending_, {}));
        break;
    }
  }
  return out;
}

void HttpRequestSplitter::StartRequest(std::vector<Piece>& out) {
  Piece piece;
  piece.bytes = std::exchange(pending_, {});
  const std::string& head = piece.bytes;
  const size_t lineEnd = head.find('\n');
  const size_t start = head.find(' ');
  const size_t end = head.find(' ', start + 1);
  // Taken from between the first two spaces of the request line: "GET /x HTTP/1.1" gives "/x". A
  // line without a second space gives an empty target, which still marks the piece as a request.
  piece.target = end < lineEnd ? head.substr(start + 1, end - start - 1) : std::string();
  // Only this copy is lower-cased, for the header search; the head is forwarded unchanged. It is
  // made before the move below, after which `head` is no longer usable.
  std::string lower = head;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  out.push_back(std::move(piece));

  // Stands when neither header announces a body, or the length is 0: the next bytes are another
  // head.
  state_ = State::Head;
  const std::optional<std::string> encoding = Header(lower, "transfer-encoding:");
  const std::optional<std::string> length = Header(lower, "content-length:");
  // Tested first, so chunked wins when a request carries both headers.
  if (encoding && encoding->find("chunked") != std::string::npos) {
    state_ = State::ChunkSize;
  } else if (length) {
    char* last = nullptr;
    const uint64_t n = std::strtoull(length->c_str(), &last, 10);
    // strtoull itself would accept a sign or leading blanks, hence the digit check: "-5" and "12x"
    // both end in PassThrough. The head has already been handed out by then.
    if (length->empty() || !std::isdigit(static_cast<unsigned char>(length->front())) ||
        *last != '\0') {
      state_ = State::PassThrough;
    } else if (n > 0) {
      left_ = n;
      state_ = State::Body;
    }
  }
}

void HttpRequestSplitter::Lose(std::vector<Piece>& out) {
  // No state leads out of PassThrough, so from here on the connection yields no more targets.
  state_ = State::PassThrough;
  if (out.empty()) out.emplace_back();
  // What was held back is still forwarded, so the backend receives the client's bytes without a
  // gap.
  out.back().bytes.append(std::exchange(pending_, {}));
}

}  // namespace cloud::sim
