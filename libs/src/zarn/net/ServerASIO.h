#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunnerASIO.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// A TCP acceptor on one port of every IPv4 interface (0.0.0.0) that hands each accepted socket
// out through NewConnection. Its accepts complete on the runner's I/O thread, and both signals
// are emitted there; receivers move work to their own threads. After a failed accept the next
// one waits kAcceptBackoff: a failure that repeats at once (no descriptors left) would
// otherwise keep the I/O thread spinning.
//
// Listen runs on its caller's thread before the accept loop exists. The destructor closes the
// acceptor: call it on the I/O context's thread, or once that context no longer runs. A
// completion still queued then ends without touching the destroyed object and emits nothing.
class ServerASIO {
 public:
  static constexpr int kBacklog = 4;
  static constexpr TimeVal kAcceptBackoff = TimeVal::FromMilliseconds(100);

  // Creates the child component "server" of `log`; opens nothing.
  ServerASIO(const std::shared_ptr<Logger::LogComponent>& log, ThreadRunnerASIO& io, uint16_t port);
  virtual ~ServerASIO();
  ServerASIO(const ServerASIO&) = delete;
  ServerASIO& operator=(const ServerASIO&) = delete;

  // Opens, binds and listens (backlog 4), then starts accepting. False, with the reason logged,
  // when any step fails or when already listening; a failed Listen may be called again.
  bool Listen();

  const asio::ip::tcp::endpoint& Endpoint() const { return endpoint_; }
  bool Listening() const { return listening_; }
  // The port bound, which differs from Endpoint() only when port 0 was asked for.
  uint16_t LocalPort() const;

  // Test seam: asked before each accept starts; an error it returns fails that accept at once,
  // as the system does when no descriptor is left, and waiting connections stay in the backlog.
  // Set it before Listen; it is then called on the I/O thread (and once in Listen).
  using AcceptFault = std::function<std::error_code()>;
  void SetAcceptFaultForTesting(AcceptFault fault) { state_->acceptFault = std::move(fault); }

 private:
  // What the pending accept shares with this object, so that a completion queued before the
  // destructor ran finds it alive and sees `closed`.
  struct State {
    explicit State(ThreadRunnerASIO& io) : runner(io), acceptor(io.io_context()) {}
    ThreadRunnerASIO& runner;
    asio::ip::tcp::acceptor acceptor;
    bool closed = false;  // set by the destructor on the I/O thread
    AcceptFault acceptFault;
    signals::signal<void(std::shared_ptr<asio::ip::tcp::socket>)> newConnection;
    signals::signal<void(const std::error_code&)> error;
  };
  static void Accept(const std::shared_ptr<State>& state);
  static void OnAccepted(const std::shared_ptr<State>& state, const std::error_code& error,
                         asio::ip::tcp::socket socket);

  std::shared_ptr<State> state_;

 public:
  // One emission per accepted connection.
  signals::signal<void(std::shared_ptr<asio::ip::tcp::socket>)>& NewConnection;
  // One emission per failed accept; the next accept starts kAcceptBackoff later.
  signals::signal<void(const std::error_code&)>& Error;

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  asio::ip::tcp::endpoint endpoint_;
  bool listening_ = false;
};

}  // namespace zarn
