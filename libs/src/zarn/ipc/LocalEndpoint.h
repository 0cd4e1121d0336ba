#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/Uuid.h"
#include "zarn/ipc/ClientIdentity.h"

namespace zarn {

class LocalEndpoint;

// Bytes handed to a pipe without copying. Growing one leaves the new bytes uninitialised: a send
// buffer is filled right after, and zeroing a large one first would cost as much as the fill.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* place) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};
using PipeBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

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

  // How many bytes one pipe may hold queued for sending. An owner that streams (video, audio)
  // reads PendingWriteBytes before a frame and skips a stale one while the queue is above
  // `high_water`; WriteDrained tells it when the queue went back to `low_water` or below. A
  // write that would queue more than `hard_cap` closes the pipe instead: a peer that stops
  // reading cannot make the writer grow without end. The hard cap stays above the largest
  // frame a channel carries. The high-water mark is a few times a core's cache, not more: a
  // streamer that keeps its queue there copies each frame into a block that is still warm, and
  // the socket reads it back while it is. With 8 MiB queued (and a socket buffer sized from that)
  // every byte came back from memory, and 1 MiB frames cost about half as much again on a busy
  // machine.
  struct WriteLimits {
    size_t high_water = 2 * 1024 * 1024;
    size_t low_water = 1024 * 1024;
    size_t hard_cap = 64 * 1024 * 1024;
  };

  // Receives straight into the owner's buffer: called with the room there, returns how many
  // bytes were put into it (0 when none are waiting).
  using ReadInto = std::function<size_t(void* room, size_t size)>;

  virtual ~LocalPipe() = default;

  // Begins delivering DataReceived; bytes that arrived before come first, in one chunk.
  virtual void StartReading() = 0;
  // Copies the bytes and queues them for sending; errors are not reported. A write that would
  // take the queue past its hard cap closes the pipe instead (see WriteLimits).
  virtual void Write(const void* data, size_t length) = 0;
  // Queues the bytes without copying them.
  virtual void Write(PipeBuffer&& bytes) { Write(bytes.data(), bytes.size()); }
  // One piece of a write that is gathered from several places.
  struct Piece {
    const void* data;
    size_t size;
  };
  // Writes the pieces, in order, as one write of `total` bytes (their sum). The pieces need to
  // live only during the call: a pipe may send from them straight away and copies only what it
  // keeps queued.
  virtual void WritePieces(const Piece* pieces, size_t count, size_t total);
  // A buffer of `size` bytes (contents undefined) to fill and hand to Write; a buffer of a frame
  // already sent is reused when one is free.
  virtual PipeBuffer TakeWriteBuffer(size_t size) { return PipeBuffer(size); }
  // Bytes written and not yet taken by the socket.
  virtual size_t PendingWriteBytes() { return 0; }
  virtual void SetWriteLimits(const WriteLimits& limits) { (void)limits; }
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
  // Bytes are waiting: an owner connected here takes them with the reader, into its own
  // buffer, instead of through DataReceived.
  signals::signal<void(const ReadInto&)> ReadyRead;
  // The queue of bytes to send went above the high-water mark and is back at the low one.
  signals::signal<void()> WriteDrained;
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

}  // namespace zarn
