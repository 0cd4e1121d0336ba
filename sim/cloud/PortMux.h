#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

namespace cloud::sim {

class Faults;
class Recorder;

// One accepted connection, plain or TLS, with a write queue. I/O thread only.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using ReadHandler = std::function<void(asio::error_code, std::string_view)>;

  Channel(asio::ip::tcp::socket socket, asio::ssl::context* tls);
  bool IsTls() const { return ssl_ != nullptr; }
  std::string Remote() const { return remote_; }

  void Handshake(std::function<void(asio::error_code)> done);
  // One read into the channel's own buffer.
  void ReadSome(ReadHandler handler);
  // Queued; written in order.
  void Write(std::string bytes);
  // Ends the stream once the queued writes are out (FIN, then close).
  void CloseAfterWrites();
  void Fin();
  void Rst();
  void Close();
  bool IsOpen() const { return open_; }

 private:
  asio::ip::tcp::socket& Tcp();
  void WriteNext();

  asio::ip::tcp::socket plain_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> ssl_;
  std::string remote_;
  std::array<char, 16384> buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closeWhenDrained_ = false;
  bool open_ = true;
};

// Cuts the client's side of an HTTP/1.1 connection into requests, so that a fault can close a
// kept-alive connection at whichever of its requests it is for. A head is held back until it is
// complete; bodies (Content-Length or chunked) pass through as they come. After something it
// cannot follow (an over-long head or line, a bad length) everything passes through unread.
class HttpRequestSplitter {
 public:
  struct Piece {
    std::string bytes;
    std::optional<std::string> target;  // set when the piece starts with a request's head
  };
  static constexpr size_t kMaxHead = 64 * 1024;

  std::vector<Piece> Feed(std::string_view data);

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, Trailer, PassThrough };
  void StartRequest(std::vector<Piece>& out);
  void Lose(std::vector<Piece>& out);

  State state_ = State::Head;
  std::string pending_;  // the head or line read so far
  uint64_t left_ = 0;    // Body, ChunkData: bytes still to pass
};

// The cloud port: accepts, runs the TLS handshake when TLS is on, then sniffs the first bytes:
// an HTTP method token and a space go byte for byte to the REST backend, anything else is a
// signalling session.
class PortMux {
 public:
  // `onSignalling` gets the channel, the bytes read so far and the connection's number.
  using SignallingHandler = std::function<void(std::shared_ptr<Channel>, std::string, int)>;

  PortMux(asio::io_context& io, asio::ssl::context* tls, Faults& faults, Recorder& recorder);
  // Binds and listens; returns the port. Throws when the port cannot be had.
  uint16_t Listen(const asio::ip::address& address, uint16_t port);
  void SetRestBackend(uint16_t port) { restPort_ = port; }
  void SetSignallingHandler(SignallingHandler handler) { onSignalling_ = std::move(handler); }
  void Close();  // the listener and every connection it holds

  // Exposed for tests: what the first bytes of a connection mean. nullopt: not decided yet.
  enum class Kind { Http, Signalling };
  static std::optional<Kind> Sniff(std::string_view bytes);

 private:
  void Accept();
  void Sniffing(std::shared_ptr<Channel> channel, std::string bytes, int number);
  void RelayToRest(std::shared_ptr<Channel> channel, std::string bytes);
  // Passes the client's bytes to the backend request by request, closing the client's
  // connection without an answer at a request a fault is for; then reads more.
  void Forward(std::shared_ptr<Channel> channel, std::shared_ptr<asio::ip::tcp::socket> backend,
               std::shared_ptr<HttpRequestSplitter> splitter, std::string_view data, bool ended);

  asio::io_context& io_;
  asio::ssl::context* tls_;
  Faults& faults_;
  Recorder& recorder_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t restPort_ = 0;
  int connections_ = 0;
  SignallingHandler onSignalling_;
  std::vector<std::weak_ptr<Channel>> held_;  // every channel, closed by Close()
  // Connections a fault keeps open without reading: nothing else holds them.
  std::vector<std::shared_ptr<Channel>> silent_;
};

}  // namespace cloud::sim
