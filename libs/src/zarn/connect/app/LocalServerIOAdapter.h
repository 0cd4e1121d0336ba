#pragma once

#include <memory>
#include <utility>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"

namespace zarn {

// Joins one accepted service pipe to the server object that answers it: received frames go to
// the server, the server's messages go to the pipe. Disconnected fires (on the pipe's thread)
// when the pipe closes. Destroying the adapter detaches its slots, closes the pipe and deletes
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
    connections_.Add(
        pipe_->Closed.connect(SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] {
          log_->Log(Logger::Debug, "Pipe disconnected");
          Disconnected();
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

  signals::signal<void()> Disconnected;

 private:
  LogComponentPtr log_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<LocalPipeWithBuffer> pipe_;
  SignalConnections connections_;
};

}  // namespace zarn
