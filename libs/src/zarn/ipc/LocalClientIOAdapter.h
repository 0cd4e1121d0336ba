/*
 * Runs a connection as a machine of three states. Connect creates a client and hooks up its
 * signals; OnConnected checks who serves the pipe, wraps it, gives it to the handler as output and
 * passes received bytes on through OnData. A failed attempt, a refused server and a closed pipe
 * all take the same way back: TearDown, SetState, ScheduleReconnect, and from there Connect again.
 * Runner and handler are held as raw pointers and have to outlive the adapter.
 */
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"

namespace zarn {

// Keeps a pipe to one endpoint up for a framed-message handler (SetOutput, Consume): connects,
// feeds received bytes to the handler and reconnects 3 seconds after every failure or
// disconnection, for as long as it exists. Lives on one runner; everything the pipe reports is
// posted there.
template <typename Handler>
class LocalClientIOAdapter {
 public:
  enum State { Disconnected = 0, Connecting = 1, Connected = 2 };
  static constexpr int kReconnectDelayMs = 3000;

  LocalClientIOAdapter(const LogComponentPtr& log, ThreadRunner* runner, Handler* handler,
                       std::unique_ptr<LocalEndpoint> endpoint)
      : log_(log),
        runner_(runner),
        handler_(handler),
        endpoint_(std::move(endpoint)),
        reconnect_(runner),
        connections_(runner, "lcio"),
        clientConnections_(runner, "lcio-client"),
        pipeConnections_(runner, "lcio-pipe") {}

  // The timer and the posted calls go first, as they refer to this object. Unlike TearDown, this
  // neither calls the handler nor emits StateChanged.
  ~LocalClientIOAdapter() {
    reconnect_.Cancel();
    connections_.DisconnectAll(false);
    pipeConnections_.DisconnectAll(false);
    if (pipe_ && pipe_->pipe) pipe_->pipe->Close();
    pipe_.reset();
    clientConnections_.DisconnectAll(false);
    client_.reset();
  }

  LocalClientIOAdapter(const LocalClientIOAdapter&) = delete;
  LocalClientIOAdapter& operator=(const LocalClientIOAdapter&) = delete;

  // Starts connecting unless already connecting or connected; a scheduled reconnection is
  // replaced by this one.
  void Connect() {
    if (state_ != Disconnected) return;
    log_->Log(Logger::Debug, "Connecting...");
    reconnect_.Cancel();
    SetState(Connecting);
    clientConnections_.DisconnectAll(false);
    client_ = endpoint_->CreateClient(log_->CreateChild("lcio", {{"owner", "lcio"}}), runner_);
    using SC = SignalConnections;
    // Connected before the client starts, since a client may report from inside its Connect. The
    // lifetime check is tied to `connections_`, which lasts as long as the adapter, so a posted
    // call may still arrive after its client or pipe is gone; the state and null checks in the
    // handlers are for that.
    clientConnections_.Add(client_->Connected.connect(SC::AsyncWithLifetimeCheck(
        connections_, [this](std::shared_ptr<LocalPipe> pipe) { OnConnected(std::move(pipe)); })));
    clientConnections_.Add(client_->ConnectFailed.connect(
        SC::AsyncWithLifetimeCheck(connections_, [this] { OnConnectFailed(); })));
    client_->Connect(endpoint_.get());
  }

  State GetState() const { return state_; }

  // Emitted synchronously on the runner with the old and the new state.
  signals::signal<void(State, State)> StateChanged;

 private:
  void OnConnected(std::shared_ptr<LocalPipe> pipe) {
    if (state_ != Connecting) return;
    log_->Log(Logger::Debug, "LocalClient connected");
    // Nothing is sent to a server that is not the service: only root or this process's own
    // account may listen on a service pipe's name.
    const std::optional<ClientIdentity> server = pipe->GetPeerIdentity();
    // An unknown identity is refused too and logged as uid -1. The check has to come before
    // SetOutput, because a handler may write as soon as it has an output.
    if (!server || !server->administrator) {
      log_->Log(Logger::Error,
                "Refusing the pipe's server (uid {}): it runs neither as root nor as this account",
                server ? static_cast<int64_t>(server->uid) : -1);
      // TearDown closes only the pipe held in `pipe_`, and this one has not been stored there.
      pipe->Close();
      TearDown();
      SetState(Disconnected);
      ScheduleReconnect();
      return;
    }
    pipeConnections_.DisconnectAll(false);
    pipe_ = std::make_unique<LocalPipeWithBuffer>(pipe);
    using SC = SignalConnections;
    pipeConnections_.Add(pipe_->Closed.connect(
        SC::AsyncWithLifetimeCheck(connections_, [this] { OnDisconnected(); })));
    pipeConnections_.Add(pipe_->DataAvailable.connect(
        SC::AsyncWithLifetimeCheck(connections_, [this] { OnData(); })));
    // Reading starts after the signals are connected, so that neither the first bytes nor an early
    // close goes unnoticed.
    pipe->StartReading();
    handler_->SetOutput(pipe_.get());
    SetState(Connected);
    // Picks up bytes that arrived before this point. The buffer may be empty, so the handler has
    // to accept a call without new data.
    OnData();
  }

  void OnData() {
    if (!pipe_) return;
    std::lock_guard<std::recursive_mutex> lock(pipe_->buffer_mutex);
    handler_->Consume(&pipe_->receive_buffer);
  }

  void OnConnectFailed() {
    log_->Log(Logger::Error, "LocalClient connect error");
    TearDown();
    SetState(Disconnected);
    ScheduleReconnect();
  }

  void OnDisconnected() {
    // A close reported after the state has moved on is ignored, so it cannot tear down a later
    // attempt or schedule a second reconnection.
    if (state_ != Connected) return;
    log_->Log(Logger::Info, "Pipe disconnected");
    TearDown();
    SetState(Disconnected);
    ScheduleReconnect();
  }

  void TearDown() {
    pipeConnections_.DisconnectAll(false);
    // The handler holds a raw pointer to the pipe, so it has to lose it before the pipe is
    // destroyed. After a failed attempt it gets null without having had an output.
    handler_->SetOutput(nullptr);
    if (pipe_) {
      if (pipe_->pipe) pipe_->pipe->Close();
      pipe_.reset();
    }
    clientConnections_.DisconnectAll(false);
    client_.reset();
  }

  void ScheduleReconnect() {
    log_->Log(Logger::Debug, "Scheduling reconnect in {} ms", kReconnectDelayMs);
    reconnect_.RunAsync([this] { Connect(); }, TimeVal::FromMilliseconds(kReconnectDelayMs));
  }

  void SetState(State state) {
    if (state == state_) return;
    // The new state is stored before the signal, so a slot that calls GetState sees it.
    const State old = std::exchange(state_, state);
    log_->Log(Logger::Debug, "State changed: {} -> {}", Name(old), Name(state));
    StateChanged(old, state);
  }

  static const char* Name(State state) {
    switch (state) {
      case Disconnected:
        return "Disconnected";
      case Connecting:
        return "Connecting";
      case Connected:
        return "Connected";
    }
    return "?";
  }

  LogComponentPtr log_;
  ThreadRunner* runner_;
  Handler* handler_;
  std::unique_ptr<LocalEndpoint> endpoint_;
  State state_ = Disconnected;
  std::unique_ptr<LocalClient> client_;
  std::unique_ptr<LocalPipeWithBuffer> pipe_;
  TrackedRunner reconnect_;
  SignalConnections connections_;
  SignalConnections clientConnections_;
  SignalConnections pipeConnections_;
};

}  // namespace zarn
