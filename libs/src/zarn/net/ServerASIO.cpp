/*
 * Accepts TCP connections on a port and passes each socket on through a signal, re-arming itself
 * after every accept. Pending handlers hold the shared State rather than the server, so they can
 * still run after the server is destroyed; the closed flag then tells them to stop.
 */
#include "zarn/net/ServerASIO.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

namespace zarn {

// NewConnection and Error are initialised from signals inside state_, so state_ has to be declared
// before them.
ServerASIO::ServerASIO(const std::shared_ptr<Logger::LogComponent>& log, ThreadRunnerASIO& io,
                       uint16_t port)
    : state_(std::make_shared<State>(io)),
      NewConnection(state_->newConnection),
      Error(state_->error),
      log_(log->CreateChild("server")),
      endpoint_(asio::ip::address_v4::any(), port) {}

// The flag is set before closing because a handler already queued with a successful accept does
// not see operation_aborted.
ServerASIO::~ServerASIO() {
  state_->closed = true;
  std::error_code ignored;
  state_->acceptor.close(ignored);
}

bool ServerASIO::Listen() {
  if (listening_) {
    log_->Log(Logger::Error, "Already listening");
    return false;
  }
  auto& acceptor = state_->acceptor;
  std::error_code error;
  if (acceptor.is_open()) acceptor.close(error);  // what a failed Listen left open
  acceptor.open(endpoint_.protocol(), error);
  if (error) {
    log_->Log(Logger::Error, "Could not open acceptor: {}", error.message());
    return false;
  }
  // A failure here is only logged; whether the port can be used is left for bind to decide.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) log_->Log(Logger::Error, "Could not set reuse addr: {}", error.message());
  acceptor.bind(endpoint_, error);
  if (error) {
    log_->Log(Logger::Error, "Could not bind: {}", error.message());
    // Reuses `error`, so the bind failure has to be logged first.
    acceptor.close(error);
    return false;
  }
  acceptor.listen(kBacklog, error);
  if (error) {
    log_->Log(Logger::Error, "Could not start listening: {}:{}", error.category().name(),
              error.value());
    acceptor.close(error);
    return false;
  }
  Accept(state_);
  listening_ = true;
  return true;
}

// Gives 0 while the acceptor has no local endpoint, for instance before Listen.
uint16_t ServerASIO::LocalPort() const {
  std::error_code error;
  const auto local = state_->acceptor.local_endpoint(error);
  return error ? 0 : local.port();
}

void ServerASIO::Accept(const std::shared_ptr<State>& state) {
  if (state->acceptFault) {
    if (const std::error_code fault = state->acceptFault()) {
      // Posted rather than called directly, so an injected fault reaches OnAccepted
      // asynchronously, as a real one does.
      asio::post(state->acceptor.get_executor(), [state, fault] {
        OnAccepted(state, fault, asio::ip::tcp::socket(state->runner.io_context()));
      });
      return;
    }
  }
  state->acceptor.async_accept([state](std::error_code error, asio::ip::tcp::socket socket) {
    OnAccepted(state, error, std::move(socket));
  });
}

void ServerASIO::OnAccepted(const std::shared_ptr<State>& state, const std::error_code& error,
                            asio::ip::tcp::socket socket) {
  if (state->closed || error == asio::error::operation_aborted) return;
  if (error) {
    state->error(error);
    // A handler of the signal may have destroyed the server, so the flag is read again. The delay
    // before the next accept keeps a lasting error from spinning the loop.
    if (state->closed) return;
    state->runner.RunAsync(
        [state] {
          if (!state->closed) Accept(state);
        },
        kAcceptBackoff);
    return;
  }
  state->newConnection(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
  if (!state->closed) Accept(state);
}

}  // namespace zarn
