#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/ipc/ClientIdentity.h"

namespace zarn {

class LocalEndpoint;

// One connected byte stream between two processes. Carries raw bytes; framing and buffering sit
// on top (LocalPipeWithBuffer). Always held by std::shared_ptr.
class LocalPipe : public std::enable_shared_from_this<LocalPipe> {
 public:
  // Who sits at the client end of a pipe: the terminal session of its process and the account
  // of that session, by SID string (no token).
  struct PeerUser {
    std::string user_sid;
    uint32_t session_id = 0;
  };

  virtual ~LocalPipe() = default;

  // Begins delivering DataReceived; bytes that arrived before come first, in one chunk.
  virtual void StartReading() = 0;
  // Copies the bytes and queues them for sending; errors are not reported.
  virtual void Write(const void* data, size_t length) = 0;
  // Closes the pipe; Closed follows.
  virtual void Close() = 0;
  virtual std::optional<PeerUser> GetPeerUser() { return std::nullopt; }
  // The account, process and session of the process at the other end, from the socket's
  // credentials; what decides the rights of a service pipe's client. Empty when not known.
  virtual std::optional<ClientIdentity> GetPeerIdentity() { return std::nullopt; }

  // The peer closed the pipe, or it was closed locally.
  signals::signal<void()> Closed;
  // A chunk of received bytes, valid only during the call.
  signals::signal<void(const void*, size_t)> DataReceived;
};

// Connects to a pipe name. Outcomes arrive on the runner given at construction.
class LocalClient {
 public:
  virtual ~LocalClient() = default;
  // Starts one asynchronous connect attempt; a new call drops the previous attempt.
  virtual void Connect(LocalEndpoint* endpoint) = 0;

  signals::signal<void(std::shared_ptr<LocalPipe>)> Connected;
  signals::signal<void()> ConnectFailed;
};

// Listens on a pipe name. Accepted pipes arrive on the runner given at construction.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Stores the name used by the next StartListening.
  virtual void SetName(const std::string& name) { name_ = name; }
  // Takes the endpoint's name, then StartListening with its world-access flag.
  virtual void Listen(LocalEndpoint* endpoint) = 0;
  // Stops any previous listening, then listens on the stored name; with `world_access` every
  // local account may connect.
  virtual void StartListening(bool world_access) = 0;
  virtual void StopListening() = 0;

  const std::string& Name() const { return name_; }

  signals::signal<void(std::shared_ptr<LocalPipe>)> NewConnection;

 protected:
  std::string name_;
};

// Names one pipe and makes clients and servers for it.
class LocalEndpoint {
 public:
  virtual ~LocalEndpoint() = default;
  virtual std::unique_ptr<LocalClient> CreateClient(std::shared_ptr<Logger::LogComponent> logger,
                                                    ThreadRunner* runner) = 0;
  virtual std::unique_ptr<LocalServer> CreateServer(std::shared_ptr<Logger::LogComponent> logger,
                                                    ThreadRunner* runner) = 0;
};

// The process-wide log component "localendpoint", created on first use.
std::shared_ptr<Logger::LogComponent> LocalEndpointLogger();

// A fresh random UUID as lower-case hexadecimal groups 8-4-4-4-12 joined by "-"; usable as a
// pipe name.
std::string CreateUuidString();

}  // namespace zarn
