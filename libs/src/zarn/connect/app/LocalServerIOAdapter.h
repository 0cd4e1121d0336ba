#pragma once

#include <memory>
#include <utility>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"

namespace zarn {

// Joins one accepted service pipe to the server object that answers it: received frames go to
// the server, the server's messages go to the pipe; ConnectDisconnected learns of its close.
// Destroying the adapter detaches its slots, closes the pipe and deletes
// the server.
template <typename Server>
class LocalServerIOAdapter {
 public:
  LocalServerIOAdapter(const LogComponentPtr& log, std::unique_ptr<Server> server,
                       std::shared_ptr<LocalPipeWithBuffer> pipe)
      : log_(log->CreateChild("lsio_adapter")),
        server_(std::move(server)),
        pipe_(std::move(pipe)),
        connections_(nullptr, "lsio") {
    connections_.Add(pipe_->DataAvailable.connect(
        SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] {
          if (!pipe_) return;
          std::lock_guard<std::recursive_mutex> lock(pipe_->buffer_mutex);
          server_->Consume(&pipe_->receive_buffer);
        })));
    server_->SetOutput(pipe_.get());
    if (pipe_->pipe) pipe_->pipe->StartReading();
    // The pipe reads from the moment it is accepted: what the client sent while it was being
    // identified is already buffered, and no later signal would announce it.
    std::lock_guard<std::recursive_mutex> lock(pipe_->buffer_mutex);
    if (pipe_->receive_buffer.Available() > 0) server_->Consume(&pipe_->receive_buffer);
  }

  ~LocalServerIOAdapter() {
    connections_.DisconnectAll(true);
    server_->SetOutput(nullptr);
    if (pipe_->pipe) pipe_->pipe->Close();
    server_.reset();
  }

  LocalServerIOAdapter(const LocalServerIOAdapter&) = delete;
  LocalServerIOAdapter& operator=(const LocalServerIOAdapter&) = delete;

  Server& server() { return *server_; }

  // Runs `slot` once when the pipe closes (on the pipe's thread). The pipe was accepted on
  // another thread and reads from then on: a client that connects and leaves at once (a probe
  // for a running service) has closed it before its adapter exists. Such a close is not lost:
  // `slot` runs now instead, so the owner frees what it holds for the client.
  template <typename Slot>
  void ConnectDisconnected(Slot&& slot) {
    connections_.Add(pipe_->ConnectClosed([this, slot = std::forward<Slot>(slot)]() mutable {
      log_->Log(Logger::Debug, "Pipe disconnected");
      slot();
    }));
  }

 private:
  LogComponentPtr log_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<LocalPipeWithBuffer> pipe_;
  SignalConnections connections_;
};

}  // namespace zarn
