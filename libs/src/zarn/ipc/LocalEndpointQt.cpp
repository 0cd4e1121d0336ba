#include "zarn/ipc/LocalEndpointQt.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <utility>

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/qtnetwork/QtNetworkLibrary.h"
#include "zarn/ipc/LocalSocketPath.h"
#include "zarn/ipc/PipePeer.h"

// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

namespace zarn {

namespace {

// Runs the task later on the Qt main thread's event loop, also when called there.
void PostToQtMainThread(Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool IsQtMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

QThread* QtMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app ? app->thread() : nullptr;
}

std::shared_ptr<Logger::LogComponent> ChildOf(const std::shared_ptr<Logger::LogComponent>& logger,
                                              const char* name) {
  return (logger ? logger : LocalEndpointLogger())->CreateChild(name);
}

}  // namespace

// ---- endpoint

std::unique_ptr<LocalEndpoint> LocalEndpointQt::CreateRandom() {
  return std::make_unique<LocalEndpointQt>(CreateUuidString(), false);
}

std::unique_ptr<LocalClient> LocalEndpointQt::CreateClient(
    std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner) {
  return std::make_unique<LocalClientQt>(std::move(logger), runner);
}

std::unique_ptr<LocalServer> LocalEndpointQt::CreateServer(
    std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner) {
  return std::make_unique<LocalServerQt>(std::move(logger), runner);
}

// ---- client

class LocalClientQt::PendingSocket {
 public:
  PendingSocket() : socket(NewLocalSocket()) {}
  ~PendingSocket() {
    // A socket handed to a pipe may outlive this attempt: it must not report here any more.
    QObject::disconnect(error_relay);
    QObject::disconnect(connected_relay);
    delete socket;
  }
  PendingSocket(const PendingSocket&) = delete;
  PendingSocket& operator=(const PendingSocket&) = delete;

  signals::signal<void(std::shared_ptr<LocalPipe>)> connected;
  signals::signal<void(QLocalSocket::LocalSocketError)> error;
  QLocalSocket* socket;  // owned until it is handed to a pipe; null without Qt's network library
  QMetaObject::Connection error_relay;
  QMetaObject::Connection connected_relay;
};

LocalClientQt::LocalClientQt(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : logger_(ChildOf(logger, "localclient_qt")), connections_(runner, "lcqt") {}

LocalClientQt::~LocalClientQt() {
  logger_->Log(Logger::Debug, "Closing local client");
  CancelAttempt();
}

void LocalClientQt::CancelAttempt() {
  connections_.DisconnectAll(false);
  if (PendingSocket* previous = std::exchange(pending_, nullptr)) {
    PostToQtMainThread([previous] { delete previous; });
  }
}

void LocalClientQt::Connect(LocalEndpoint* endpoint) {
  auto* qt_endpoint = dynamic_cast<LocalEndpointQt*>(endpoint);
  const std::string name = qt_endpoint ? qt_endpoint->Name() : std::string();
  const uint64_t attempt = ++attempt_;
  CancelAttempt();

  auto* pending = new PendingSocket();
  if (pending->socket) {
    auto* relay = new NetworkRelay(pending->socket);
    relay->failed = [pending](QLocalSocket::LocalSocketError error) { pending->error(error); };
    relay->fired = [pending] {
      QObject::disconnect(pending->connected_relay);
      QLocalSocket* socket = std::exchange(pending->socket, nullptr);
      pending->connected(LocalPipeQt::Create(socket));
    };
    pending->error_relay =
        QObject::connect(pending->socket, SIGNAL(errorOccurred(QLocalSocket::LocalSocketError)),
                         relay, SLOT(Fail(QLocalSocket::LocalSocketError)), Qt::DirectConnection);
    pending->connected_relay = QObject::connect(pending->socket, SIGNAL(connected()), relay,
                                                SLOT(Fire()), Qt::DirectConnection);
  }
  pending_ = pending;

  connections_.Add(pending->connected.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this, attempt](const std::shared_ptr<LocalPipe>& pipe) {
        if (attempt != attempt_) return;
        logger_->Log(Logger::Debug, "Client connected!");
        connected_ = true;
        Connected(pipe);
      })));
  connections_.Add(pending->error.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this, attempt](QLocalSocket::LocalSocketError error) {
        if (attempt != attempt_ || connected_) return;
        logger_->Log(Logger::Error, "Error connecting: {}", static_cast<int>(error));
        ConnectFailed();
      })));

  if (QThread* main = QtMainThread(); main && pending->socket) pending->socket->moveToThread(main);

  std::string reason;
  std::string path = LocalPipeClientPath(name, reason);
  if (path.empty()) logger_->Log(Logger::Error, "Cannot connect to pipe: {}", reason);
  PostToQtMainThread([logger = logger_, pending, path = std::move(path)] {
    logger->Log(Logger::Info, "Connecting to server now...");
    // Without Qt's network library (reported when it was looked for) the attempt fails as one
    // with no socket to connect would.
    if (!pending->socket) {
      pending->error(QLocalSocket::UnknownSocketError);
      return;
    }
    // An empty name makes the socket report "server not found" like any other failed attempt.
    pending->socket->connectToServer(QString::fromStdString(path), QIODevice::ReadWrite);
  });
}

// ---- server

class LocalServerQt::ListeningSocket {
 public:
  ListeningSocket() : server(NewLocalServer()) {
    if (!server) return;
    auto* relay = new NetworkRelay(server);
    relay->fired = [this] { Accept(); };
    QObject::connect(server, SIGNAL(newConnection()), relay, SLOT(Fire()), Qt::DirectConnection);
  }
  ~ListeningSocket() { delete server; }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // On the main thread.
  void Listen(const std::string& name, bool world_access,
              const std::shared_ptr<Logger::LogComponent>& logger) {
    if (!server) {
      // Qt's network library is missing: reported when it was looked for.
      logger->Log(Logger::Error, "Listen failed for: {}", name);
      return;
    }
    std::string error;
    const bool listening = ListenOnLocalPipe(
        name, world_access,
        [this](const std::string& path) { return server->listen(QString::fromStdString(path)); },
        error);
    if (listening) return;
    logger->Log(Logger::Error, "Cannot listen on pipe: {}", error);
    logger->Log(Logger::Error, "Listen failed for: {}", name);
  }

  signals::signal<void(std::shared_ptr<LocalPipe>)> new_connection;
  QLocalServer* server;  // null without Qt's network library

 private:
  // On the main thread, for each connection the server accepts.
  void Accept() {
    while (server->hasPendingConnections())
      if (QLocalSocket* socket = server->nextPendingConnection())
        new_connection(LocalPipeQt::Create(socket));
  }
};

LocalServerQt::LocalServerQt(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : logger_(ChildOf(logger, "localserver_qt")), connections_(runner, "lsqt") {}

LocalServerQt::~LocalServerQt() {
  logger_->Log(Logger::Debug, "Closing local server");
  StopListening();
}

void LocalServerQt::Listen(LocalEndpoint* endpoint) {
  auto* qt_endpoint = dynamic_cast<LocalEndpointQt*>(endpoint);
  SetName(qt_endpoint ? qt_endpoint->Name() : std::string());
  StartListening(qt_endpoint && qt_endpoint->WorldAccess());
}

void LocalServerQt::StartListening(bool world_access) {
  StopListening();
  logger_->Log(Logger::Debug, "Starting listen on: {}", name_);

  auto* listening = new ListeningSocket();
  listening_ = listening;
  connections_.Add(listening->new_connection.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](const std::shared_ptr<LocalPipe>& pipe) {
        logger_->Log(Logger::Debug, "New incomming connection");
        NewConnection(pipe);
      })));
  // Pipes without world access are owner-only sockets, whatever the process's umask.
  if (listening->server)
    listening->server->setSocketOptions(world_access ? QLocalServer::WorldAccessOption
                                                     : QLocalServer::UserAccessOption);

  if (IsQtMainThread()) {
    listening->Listen(name_, world_access, logger_);
    return;
  }
  if (QThread* main = QtMainThread(); main && listening->server)
    listening->server->moveToThread(main);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> listened = done->get_future();
  PostToQtMainThread([listening, name = name_, world_access, logger = logger_, done] {
    listening->Listen(name, world_access, logger);
    done->set_value();
  });
  if (listened.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    logger_->Log(Logger::Warn, "Timed out waiting for server listen on main thread");
  }
}

void LocalServerQt::StopListening() {
  connections_.DisconnectAll(false);
  ListeningSocket* listening = std::exchange(listening_, nullptr);
  if (!listening) return;
  // The socket file goes now, so that a listen that follows on this thread finds the name free.
  if (IsQtMainThread() && listening->server) listening->server->close();
  PostToQtMainThread([listening] { delete listening; });
}

}  // namespace zarn

// ---- pipe

namespace {

// Writes up to this size join the block before them; a larger one keeps its own block.
constexpr size_t kMergedWriteBytes = 16 * 1024;
constexpr size_t kMergedBlockBytes = 64 * 1024;
// Sent blocks are kept for reuse up to this many, and up to the queue's high-water mark in bytes:
// a sender that keeps its queue there reuses the same buffers frame after frame, also the blocks
// of merged small writes (a queue at the mark holds 128 of them).
constexpr size_t kSpareBlocks = 128;
constexpr int kMaxIovecs = 64;
// The least room offered per read, and the most the pipe's own buffer keeps between chunks.
constexpr size_t kReadRoomBytes = 64 * 1024;
constexpr size_t kKeptReadBufferBytes = 4 * 1024 * 1024;
// The most an owner reading straight into its buffer is given in one notification.
constexpr size_t kReadBytesPerNotification = 8 * 1024 * 1024;

// The flushes of pipes written on one thread, run as soon as the current event-loop pass is done
// (before the loop waits or looks for more events): the writes of one task leave together, as
// with a posted task, but with no event to post, no wake-up and no extra pass of the loop.
class PendingFlushes : public QObject {
 public:
  // The list of the calling thread; null when the thread has no event dispatcher.
  static PendingFlushes* ForThisThread() {
    if (current_) return current_;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) return nullptr;
    // Goes with the dispatcher, on its thread.
    current_ = new PendingFlushes(dispatcher);
    return current_;
  }

  void Add(std::weak_ptr<LocalPipeQt> pipe) { pipes_.push_back(std::move(pipe)); }

 private:
  explicit PendingFlushes(QAbstractEventDispatcher* dispatcher) : QObject(dispatcher) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                     [this] { RunAll(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { RunAll(); });
  }
  ~PendingFlushes() override {
    if (current_ == this) current_ = nullptr;
  }

  void RunAll() {
    // A flush may make an owner write again (WriteDrained): that write leaves in this pass too,
    // never after the loop has gone to sleep.
    while (!pipes_.empty()) {
      std::vector<std::weak_ptr<LocalPipeQt>> due;
      due.swap(pipes_);
      for (const std::weak_ptr<LocalPipeQt>& weak : due) {
        if (auto pipe = weak.lock()) pipe->FlushNow();
      }
    }
  }

  static thread_local PendingFlushes* current_;
  std::vector<std::weak_ptr<LocalPipeQt>> pipes_;
};

thread_local PendingFlushes* PendingFlushes::current_ = nullptr;

// The socket's send buffer: with the system's default of about 200 KiB a 1 MiB frame crosses in
// several rounds of send, wake-up and receive, each side waiting on the other in between. It is
// raised to a quarter of the queue's high-water mark (the system doubles what is asked, for its
// own bookkeeping, and caps it at what an unprivileged process may have): the socket then holds
// at most about half the high-water mark, and a writer still meets the mark in its own queue
// when the reader falls behind. It is never set below the socket's own default.
void SizeSendBuffer(int descriptor, int default_request, size_t high_water) {
  const size_t wanted = std::min<size_t>(high_water / 4, INT_MAX);
  const int request = std::max(default_request, static_cast<int>(wanted));
  // A refusal leaves the buffer as it was, which works, only slower.
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &request, sizeof(request));
}

// What to ask for to get the socket's current send buffer back (the system reports it doubled).
int SendBufferRequest(int descriptor) {
  int current = 0;
  socklen_t size = sizeof(current);
  if (::getsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &current, &size) != 0) return 0;
  return current / 2;
}

// Appends the bytes of the pieces. (A range insert would copy byte by byte: the buffer's
// allocator constructs each element itself.)
void AppendPieces(zarn::PipeBuffer& to, const zarn::LocalPipe::Piece* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].size == 0) continue;
    const size_t at = to.size();
    to.resize(at + pieces[i].size);
    std::memcpy(to.data() + at, pieces[i].data, pieces[i].size);
  }
}

// Copies `size` bytes of the pieces, from byte `skip` of the first on, to `to`.
void CopyPieces(const zarn::LocalPipe::Piece* pieces, size_t count, size_t skip, uint8_t* to,
                size_t size) {
  for (size_t i = 0; i < count && size > 0; ++i) {
    if (skip >= pieces[i].size) {
      skip -= pieces[i].size;
      continue;
    }
    const size_t part = std::min(pieces[i].size - skip, size);
    std::memcpy(to, static_cast<const uint8_t*>(pieces[i].data) + skip, part);
    to += part;
    size -= part;
    skip = 0;
  }
}

size_t BytesWaiting(int descriptor) {
  int waiting = 0;
  if (::ioctl(descriptor, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<size_t>(waiting);
}

}  // namespace

class LocalPipeQt::Socket {
 public:
  struct Block {
    zarn::PipeBuffer bytes;
    size_t sent = 0;
    bool merged = false;  // holds small writes, may take more
  };

  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() { CloseNow(); }

  // Main thread.
  void CloseNow() {
    // This may run inside a notifier's own signal: they go once the event loop is back.
    for (QSocketNotifier* notifier :
         {std::exchange(read_notifier, nullptr), std::exchange(write_notifier, nullptr)}) {
      if (!notifier) continue;
      notifier->setEnabled(false);
      notifier->deleteLater();
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
    write_closed = true;
    queue.clear();
    spare.clear();
    spare_bytes = 0;
    pending = 0;
  }

  // Under the mutex, on the main thread: sends what the socket takes now, in as few calls as it
  // allows, and has the write notifier wait for room when some is left. True when the socket
  // broke (the queue is then dropped).
  bool SendQueued() {
    bool failed = false;
    while (fd >= 0 && !queue.empty()) {
      iovec parts[kMaxIovecs];
      int count = 0;
      for (auto it = queue.begin(); it != queue.end() && count < kMaxIovecs; ++it, ++count) {
        parts[count].iov_base = it->bytes.data() + it->sent;
        parts[count].iov_len = it->bytes.size() - it->sent;
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // A broken socket: what is queued cannot leave; the read side reports the close.
        if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
        break;
      }
      size_t left = static_cast<size_t>(sent);
      pending -= left;
      while (left > 0) {
        Socket::Block& front = queue.front();
        const size_t rest = front.bytes.size() - front.sent;
        if (left < rest) {
          front.sent += left;
          break;
        }
        left -= rest;
        Recycle(std::move(front.bytes));
        queue.pop_front();
      }
      // A short send filled the socket, but the reader drains it meanwhile: write on while it
      // takes more, as a blocking writer would stay in the kernel, and wait for the write
      // notifier (a turn of the event loop) only once it takes nothing.
      if (sent == 0) break;
    }
    if (failed) {
      write_closed = true;
      queue.clear();
      pending = 0;
    }
    if (write_notifier) write_notifier->setEnabled(!queue.empty());
    return failed;
  }

  // Under the mutex, on the main thread, with nothing queued: sends what the socket takes now
  // of `length` bytes in pieces; returns how many it took. A broken socket takes none, and the
  // queue reports it when it tries.
  size_t SendPieces(const LocalPipe::Piece* pieces, size_t count, size_t length) {
    size_t taken = 0;
    while (fd >= 0 && taken < length) {
      iovec parts[kMaxIovecs];
      int used = 0;
      size_t skip = taken;
      for (size_t i = 0; i < count && used < kMaxIovecs; ++i) {
        if (skip >= pieces[i].size) {
          skip -= pieces[i].size;
          continue;
        }
        parts[used].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[i].data)) +
                               skip;
        parts[used].iov_len = pieces[i].size - skip;
        skip = 0;
        ++used;
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(used);
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      taken += static_cast<size_t>(sent);
    }
    return taken;
  }

  // Under the mutex: keeps a sent block for reuse.
  void Recycle(zarn::PipeBuffer&& bytes) {
    if (spare.size() >= kSpareBlocks || spare_bytes + bytes.capacity() > limits.high_water) return;
    spare_bytes += bytes.capacity();
    spare.push_back(std::move(bytes));
  }

  // Under the mutex: a block of `size` bytes, a spare one when one is large enough. Freeing and
  // allocating a block for every write would have the allocator hand pages back and fault them
  // in again, with a TLB shoot-down each time, which costs more than the copy into the block.
  zarn::PipeBuffer TakeBlock(size_t size) {
    // The smallest that fits, so that large writes still find large blocks; among equals the one
    // sent last, whose memory is the likeliest to be in the cache still.
    auto best = spare.end();
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      if (it->capacity() >= size && (best == spare.end() || it->capacity() <= best->capacity()))
        best = it;
    }
    if (best == spare.end()) return zarn::PipeBuffer(size);
    zarn::PipeBuffer block = std::move(*best);
    spare.erase(best);
    spare_bytes -= block.capacity();
    block.resize(size);
    return block;
  }

  std::mutex mutex;
  // Guarded by the mutex.
  int fd;
  std::deque<Block> queue;
  std::vector<zarn::PipeBuffer> spare;
  size_t spare_bytes = 0;
  size_t pending = 0;
  LocalPipe::WriteLimits limits;
  int default_send_buffer = 0;  // the request that gives the socket's own default back
  bool write_closed = false;    // closing, closed or over the cap: writes are dropped
  bool flush_posted = false;
  bool above_high_water = false;
  // Main thread only.
  QSocketNotifier* read_notifier = nullptr;
  QSocketNotifier* write_notifier = nullptr;
};

std::shared_ptr<LocalPipeQt> LocalPipeQt::Create(QLocalSocket* socket) {
  const int descriptor = ::fcntl(static_cast<int>(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  // The socket object is done with: it must neither read nor report any more.
  socket->disconnect();
  socket->abort();
  socket->deleteLater();
  return Create(descriptor);
}

std::shared_ptr<LocalPipeQt> LocalPipeQt::Create(int descriptor) {
  if (descriptor >= 0) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  }
  auto pipe = std::make_shared<LocalPipeQt>(descriptor);
  std::weak_ptr<LocalPipeQt> weak = pipe;
  Socket& socket = *pipe->socket_;
  if (descriptor >= 0) {
    socket.default_send_buffer = SendBufferRequest(descriptor);
    SizeSendBuffer(descriptor, socket.default_send_buffer, socket.limits.high_water);
  }
  if (descriptor < 0) {
    pipe->closed_ = true;
    socket.write_closed = true;
    return pipe;
  }
  socket.read_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read);
  socket.read_notifier->setEnabled(false);
  QObject::connect(socket.read_notifier, &QSocketNotifier::activated, [weak] {
    if (auto self = weak.lock()) self->ReadAvailable();
  });
  socket.write_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Write);
  socket.write_notifier->setEnabled(false);
  QObject::connect(socket.write_notifier, &QSocketNotifier::activated, [weak] {
    if (auto self = weak.lock()) self->Flush();
  });
  return pipe;
}

LocalPipeQt::LocalPipeQt(int descriptor)
    : socket_(std::make_shared<Socket>(descriptor)), runner_(zarn::ThreadRunnerQt::Current()) {}

LocalPipeQt::~LocalPipeQt() {
  std::shared_ptr<Socket> socket = std::move(socket_);
  // Bytes the socket already took leave before it goes: a last try to send what a flush began,
  // then the descriptor closes on the main thread (its notifiers live there).
  runner_->RunAsync([socket] {
    {
      std::lock_guard<std::mutex> lock(socket->mutex);
      if (socket->fd >= 0 && !socket->flush_posted) {
        for (const Socket::Block& block : socket->queue) {
          const size_t left = block.bytes.size() - block.sent;
          const ssize_t sent = ::send(socket->fd, block.bytes.data() + block.sent, left,
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0 || static_cast<size_t>(sent) != left) break;
        }
      }
    }
    socket->CloseNow();
  });
}

std::weak_ptr<LocalPipeQt> LocalPipeQt::Weak() {
  return std::static_pointer_cast<LocalPipeQt>(shared_from_this());
}

void LocalPipeQt::StartReading() {
  runner_->RunAsyncTracked(
      [this] {
        if (reading_) return;
        reading_ = true;
        if (!closed_ && socket_->read_notifier) socket_->read_notifier->setEnabled(true);
        ReadAvailable();
        // A close that came before reading started is reported after the bytes before it.
        if (closed_) OnDisconnected();
      },
      Weak());
}

void LocalPipeQt::Write(const void* data, size_t length) {
  const Piece piece{data, length};
  Queue(&piece, 1, length, nullptr);
}

void LocalPipeQt::Write(zarn::PipeBuffer&& bytes) {
  const Piece piece{bytes.data(), bytes.size()};
  Queue(&piece, 1, bytes.size(), &bytes);
}

void LocalPipeQt::WritePieces(const Piece* pieces, size_t count, size_t total) {
  Queue(pieces, count, total, nullptr);
}

zarn::PipeBuffer LocalPipeQt::TakeWriteBuffer(size_t size) {
  std::lock_guard<std::mutex> lock(socket_->mutex);
  return socket_->TakeBlock(size);
}

size_t LocalPipeQt::PendingWriteBytes() {
  std::lock_guard<std::mutex> lock(socket_->mutex);
  return socket_->pending;
}

void LocalPipeQt::SetWriteLimits(const WriteLimits& limits) {
  std::lock_guard<std::mutex> lock(socket_->mutex);
  socket_->limits = limits;
  if (socket_->fd >= 0) {
    SizeSendBuffer(socket_->fd, socket_->default_send_buffer, limits.high_water);
  }
}

void LocalPipeQt::Queue(const Piece* pieces, size_t count, size_t length,
                        zarn::PipeBuffer* owned) {
  if (length == 0) return;
  Socket& socket = *socket_;
  bool post_flush = false;
  bool top_up = false;
  bool over_cap = false;
  size_t queued = 0;
  size_t cap = 0;
  {
    std::lock_guard<std::mutex> lock(socket.mutex);
    if (socket.write_closed) return;
    cap = socket.limits.hard_cap;
    if (length > socket.limits.hard_cap || socket.pending > socket.limits.hard_cap - length) {
      queued = socket.pending;
      over_cap = true;
      socket.write_closed = true;
      socket.queue.clear();
      socket.spare.clear();
      socket.spare_bytes = 0;
      socket.pending = 0;
    } else {
      Socket::Block* last = socket.queue.empty() ? nullptr : &socket.queue.back();
      size_t taken = 0;  // bytes the socket took straight from the pieces
      if (length <= kMergedWriteBytes && last && last->merged &&
          last->bytes.size() + length <= kMergedBlockBytes) {
        AppendPieces(last->bytes, pieces, count);
      } else if (length <= kMergedWriteBytes) {
        Socket::Block block{socket.TakeBlock(kMergedBlockBytes), 0, true};
        block.bytes.clear();
        AppendPieces(block.bytes, pieces, count);
        socket.queue.push_back(std::move(block));
      } else {
        // A large write on the pipe's own thread is offered to the socket at once: a sender
        // that serialises several frames in a row keeps it busy meanwhile instead of leaving it
        // idle until the whole burst is done. With nothing queued before it, the socket takes
        // it straight from the writer's memory, and only what it leaves is copied.
        top_up = runner_->IsCurrent();
        // What waits before it goes first: a socket that drained meanwhile then takes this
        // write from the writer's memory too, instead of it being copied behind the queue.
        if (top_up && !socket.queue.empty() && socket.SendQueued()) {
          // The socket broke: the queue was dropped, and so is this write.
          taken = length;
        } else if (owned) {
          socket.queue.push_back(Socket::Block{std::move(*owned), 0, false});
        } else {
          if (top_up && socket.queue.empty()) taken = socket.SendPieces(pieces, count, length);
          if (taken < length) {
            // The rest goes in a block of the whole write's size, so that it is reused for the
            // next write of that size instead of taking a spare place with a smaller one.
            Socket::Block block{socket.TakeBlock(length), 0, false};
            block.bytes.resize(length - taken);
            CopyPieces(pieces, count, taken, block.bytes.data(), length - taken);
            socket.queue.push_back(std::move(block));
          }
        }
      }
      socket.pending += length - taken;
      bool flush = true;
      if (top_up && !socket.SendQueued()) {
        // Still waiting for room: the write notifier flushes the rest. A flush that brings
        // the queue's news (drained) follows the current task.
        flush = socket.queue.empty() ||
                (socket.above_high_water && socket.pending <= socket.limits.low_water);
      }
      if (socket.pending > socket.limits.high_water) socket.above_high_water = true;
      post_flush = flush && !std::exchange(socket.flush_posted, true);
    }
  }
  if (post_flush) {
    // On the pipe's own thread the flush follows the current task without a posted event.
    PendingFlushes* flushes = runner_->IsCurrent() ? PendingFlushes::ForThisThread() : nullptr;
    if (flushes) {
      flushes->Add(Weak());
    } else {
      runner_->RunAsyncTracked([this] { Flush(); }, Weak());
    }
  }
  if (!over_cap) return;
  zarn::LocalEndpointLogger()->Log(
      zarn::Logger::Error,
      "Pipe send queue would grow past {} bytes ({} queued, {} more): the peer is not reading - "
      "closing pipe",
      cap, queued, length);
  runner_->RunAsyncTracked([this] { FinishClose(); }, Weak());
}

void LocalPipeQt::Flush() {
  Socket& socket = *socket_;
  bool drained = false;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(socket.mutex);
    socket.flush_posted = false;
    failed = socket.SendQueued();
    if (socket.above_high_water && socket.pending <= socket.limits.low_water) {
      socket.above_high_water = false;
      drained = true;
    }
  }
  if (drained) WriteDrained();
  if (closing_ && (failed || PendingWriteBytes() == 0)) FinishClose();
}

void LocalPipeQt::Close() {
  {
    std::lock_guard<std::mutex> lock(socket_->mutex);
    // What is written after Close stays behind it.
    socket_->write_closed = true;
  }
  runner_->RunAsyncTracked(
      [this] {
        closing_ = true;
        // Bytes written before Close leave first.
        Flush();
      },
      Weak());
}

void LocalPipeQt::FinishClose() {
  if (closed_) return;
  socket_->CloseNow();
  OnDisconnected();
}

void LocalPipeQt::ReadAvailable() {
  if (closed_) return;
  if (!reading_) {
    if (socket_->read_notifier) socket_->read_notifier->setEnabled(false);
    return;
  }
  const int descriptor = socket_->fd;
  bool ended = false;
  if (!ReadyRead.empty()) {
    // The owner reads straight into its own buffer.
    bool taken = false;
    bool full = false;  // the last read filled the room it was given: more may be waiting
    size_t total = 0;
    const ReadInto read = [&](void* room, size_t size) -> size_t {
      taken = true;
      full = false;
      if (ended || size == 0) return 0;
      while (true) {
        const ssize_t got = ::recv(descriptor, room, size, MSG_DONTWAIT);
        if (got > 0) {
          full = static_cast<size_t>(got) == size;
          total += static_cast<size_t>(got);
          return static_cast<size_t>(got);
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        return 0;
      }
    };
    ReadyRead(read);
    if (taken) {
      // An owner may stop after each frame it can hand on. The socket is read on until it is
      // empty, within one notification instead of one turn of the event loop per frame, up to a
      // bound that leaves the loop to other work when a writer keeps it full.
      while (full && !ended && !closed_ && reading_ && total < kReadBytesPerNotification) {
        taken = false;
        ReadyRead(read);
        if (!taken) break;
      }
      if (ended) FinishClose();
      return;
    }
  }
  ReadIntoChunk();
}

void LocalPipeQt::ReadIntoChunk() {
  // Everything waiting, as one chunk, into a buffer kept for the next one.
  const int descriptor = socket_->fd;
  size_t filled = 0;
  bool ended = false;
  while (true) {
    const size_t room = std::max(BytesWaiting(descriptor), kReadRoomBytes);
    if (read_buffer_.size() < filled + room) read_buffer_.resize(filled + room);
    const ssize_t got = ::recv(descriptor, read_buffer_.data() + filled, room, MSG_DONTWAIT);
    if (got > 0) {
      filled += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
    break;
  }
  if (filled > 0) DataReceived(read_buffer_.data(), filled);
  if (read_buffer_.size() > kKeptReadBufferBytes) std::vector<char>().swap(read_buffer_);
  if (ended) FinishClose();
}

void LocalPipeQt::OnDisconnected() {
  closed_ = true;
  if (!reading_ || emitted_closed_) return;
  emitted_closed_ = true;
  Closed();
}

std::optional<zarn::LocalPipe::PeerUser> LocalPipeQt::GetPeerUser() {
  std::lock_guard<std::mutex> lock(socket_->mutex);
  const int descriptor = socket_->fd;
  if (descriptor < 0) return std::nullopt;
  uint32_t session_id = 0;
  uint32_t error = 0;
  if (!zarn::GetPipeClientSessionId(descriptor, session_id, error)) {
    zarn::LocalEndpointLogger()->Log(zarn::Logger::Error,
                                     "GetNamedPipeClientSessionId failed: {:x}", error);
    return std::nullopt;
  }
  std::optional<std::string> user = zarn::LookupSessionUser(session_id);
  if (!user) {
    zarn::LocalEndpointLogger()->Log(zarn::Logger::Error,
                                     "LocalUser::FromSessionId failed for session {}", session_id);
    return std::nullopt;
  }
  return PeerUser{std::move(*user), session_id};
}

std::optional<zarn::ClientIdentity> LocalPipeQt::GetPeerIdentity() {
  std::lock_guard<std::mutex> lock(socket_->mutex);
  if (socket_->fd < 0) return std::nullopt;
  return zarn::IdentifyPipeClient(socket_->fd);
}
