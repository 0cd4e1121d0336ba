// The sockets of the physical socket server: non-blocking descriptors on the server's epoll,
// name lookups on a resolver thread, and the test controls of rtc/NetSim.h.
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/AsyncSocket.h"
#include "rtc/MessageHandler.h"
#include "rtc/NetSim.h"
#include "rtc/PhysicalSocketServer.h"
#include "rtc/Thread.h"

namespace rtc {

namespace {

// One-shot errors for tests: the next Connect or Send swaps the value for 0 and fails with it.
// Zero means none is pending.
std::atomic<int> g_fail_next_connect{0};
std::atomic<int> g_fail_next_send{0};

std::mutex g_resolver_mutex;
sim::ResolverFn& Resolver() {
  static auto* fn = new sim::ResolverFn();
  return *fn;
}

// Returns IPv4 and IPv6 addresses in the system's order. A failed lookup gives an empty list,
// which OnMessage turns into kResolveFailedError.
std::vector<IPAddress> SystemResolve(const std::string& hostname) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  std::vector<IPAddress> ips;
  if (getaddrinfo(hostname.c_str(), nullptr, &hints, &result) != 0) return ips;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    SocketAddress address;
    if (address.FromSockAddr(ai->ai_addr)) ips.push_back(address.ipaddr());
  }
  freeaddrinfo(result);
  return ips;
}

class PhysicalSocket;

// Every live socket, so that InjectClose can reach one from any thread and LiveSockets counts.
struct SocketRegistry {
  std::mutex mutex;
  std::vector<PhysicalSocket*> sockets;
  static SocketRegistry& Get() {
    // Never destroyed, so a socket that dies during exit can still remove itself.
    static auto* registry = new SocketRegistry();
    return *registry;
  }
};

// Where a lookup delivers its answer; cut when the socket closes or dies.
struct ResolveLink {
  std::mutex mutex;
  MessageHandler* socket = nullptr;
  Thread* thread = nullptr;
};

struct ResolveResult {
  // The connection number when the lookup began; an answer for an earlier Connect is recognised by
  // it and dropped.
  uint64_t connection;
  std::vector<IPAddress> ips;
};

struct CloseRequest {
  uint64_t connection;  // 0: whatever connection is current
  int error;
};

enum : uint32_t { kMsgResolved = 1, kMsgClose };

// One TCP-style socket driven by the server's events and by messages to its own thread. Connect
// leads, through a lookup if the address is a name, to CS_CONNECTING, and the writable event
// completes it. Read and write events are one-shot: OnEvent disarms them before signalling, Recv
// arms reading again, and a Send that would block arms writing. Each Connect gets a new number,
// which lets late messages be told apart.
class PhysicalSocket : public AsyncSocket,
                       public MessageHandler,
                       public PhysicalSocketServer::Dispatcher {
 public:
  PhysicalSocket(PhysicalSocketServer* ss, int family, int type)
      : ss_(ss), thread_(Thread::Current()), family_(family), type_(type) {
    // For AF_UNSPEC the descriptor is opened in DoConnect, once the target's family is known.
    if (family_ != AF_UNSPEC) OpenDescriptor(family_);
    ss_->Add(this);
    SocketRegistry& registry = SocketRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.sockets.push_back(this);
  }

  ~PhysicalSocket() override {
    {
      SocketRegistry& registry = SocketRegistry::Get();
      std::lock_guard<std::mutex> lock(registry.mutex);
      auto& v = registry.sockets;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    *alive_ = false;
    CutResolve();
    ss_->Remove(this);
    if (fd_ >= 0) ::close(fd_);
  }

  bool valid() const { return fd_ >= 0; }

  SocketAddress GetLocalAddress() const override {
    SocketAddress address;
    sockaddr_storage storage{};
    socklen_t len = sizeof(storage);
    if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) == 0) {
      address.FromSockAddr(reinterpret_cast<sockaddr*>(&storage));
    }
    return address;
  }

  // The address as given to Connect; for a name it stays the name, since the resolved IP goes into
  // a copy.
  SocketAddress GetRemoteAddress() const override { return remote_; }

  int Connect(const SocketAddress& addr) override {
    if (const int e = g_fail_next_connect.exchange(0)) {
      SetError(e);
      return -1;
    }
    if (state_ != CS_CLOSED) {
      SetError(state_ == CS_CONNECTING ? EALREADY : EISCONN);
      return -1;
    }
    // From here on, lookup answers and close requests that carry an older number are ignored.
    ++connection_;
    close_signalled_ = false;
    eof_posted_ = false;
    remote_ = addr;
    if (addr.IsUnresolvedIP()) {
      state_ = CS_CONNECTING;
      StartResolve(addr.hostname());
      return 0;
    }
    // An immediate failure is returned to the caller with the error set, and no close event
    // follows.
    return DoConnect(addr);
  }

  int Send(const void* data, size_t size) override {
    if (state_ != CS_CONNECTED) {
      SetError(ENOTCONN);
      return -1;
    }
    if (const int e = g_fail_next_send.exchange(0)) {
      SetError(e);
      return -1;
    }
    // May accept fewer bytes than asked, and the count is returned as it is. MSG_NOSIGNAL turns a
    // broken pipe into an error instead of a process-wide signal.
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        SetError(kWouldBlockError);
        // Writability is watched only after a would-block; an idle socket is nearly always
        // writable and would keep waking the loop.
        write_enabled_ = true;
        ss_->Update(this);
      } else {
        SetError(e);
      }
      return -1;
    }
    return static_cast<int>(sent);
  }

  int Recv(void* data, size_t size) override {
    if (state_ != CS_CONNECTED) {
      SetError(ENOTCONN);
      return -1;
    }
    const ssize_t got = ::recv(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Any attempt to read, even a failed one, arms the next read event and ends the quiet wait
    // after a hangup.
    read_enabled_ = true;
    hangup_ = false;
    // A zero-byte result means end of stream only if some bytes were asked for.
    if (got == 0 && size > 0) {
      PostClose(0);
    } else if (got < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        SetError(kWouldBlockError);
      } else {
        SetError(e);
        PostClose(e);
      }
    }
    ss_->Update(this);
    return got < 0 ? -1 : static_cast<int>(got);
  }

  // Raises no close event; CloseWithError does that itself. The socket can be connected again
  // afterwards.
  int Close() override {
    CutResolve();
    // Discards messages still queued for this socket, so a close posted earlier does not arrive
    // later.
    if (thread_) thread_->Clear(this);
    state_ = CS_CLOSED;
    read_enabled_ = write_enabled_ = hangup_ = false;
    if (fd_ >= 0) {
      const int fd = fd_;
      fd_ = -1;
      ss_->Update(this);  // leaves epoll while the descriptor is still open
      ::close(fd);
    }
    return 0;
  }

  ConnState GetState() const override { return state_; }
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }

  int GetOption(Option opt, int* value) override {
    int level;
    int name;
    if (!Translate(opt, &level, &name) || fd_ < 0) return -1;
    socklen_t len = sizeof(*value);
    return getsockopt(fd_, level, name, value, &len) == 0 ? 0 : -1;
  }
  int SetOption(Option opt, int value) override {
    int level;
    int name;
    if (!Translate(opt, &level, &name) || fd_ < 0) return -1;
    return setsockopt(fd_, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
  }

  // Dispatcher.
  int GetDescriptor() override { return fd_; }
  // While connecting, only writability matters, as it marks the end of the attempt. Reading is no
  // longer requested once the end of stream is posted, because the descriptor stays readable from
  // then on.
  uint32_t GetRequestedEvents() override {
    if (state_ == CS_CONNECTING) return EPOLLOUT;
    if (state_ != CS_CONNECTED || hangup_) return 0;
    uint32_t events = 0;
    if (read_enabled_ && !eof_posted_) events |= EPOLLIN | EPOLLRDHUP;
    if (write_enabled_) events |= EPOLLOUT;
    return events;
  }

  void OnEvent(uint32_t events) override {
    std::shared_ptr<bool> alive = alive_;  // a handler may delete this socket
    if (state_ == CS_CONNECTING) {
      int err = 0;
      socklen_t len = sizeof(err);
      // Writability alone does not mean success; SO_ERROR holds the outcome of the connect.
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        CloseWithError(connection_, err);
        return;
      }
      // Remembered so that a handler which closes and reconnects is noticed: the state may look
      // right again, but the number differs.
      const uint64_t connection = connection_;
      state_ = CS_CONNECTED;
      read_enabled_ = true;
      write_enabled_ = false;
      ss_->Update(this);
      SignalConnectEvent(this);
      // The flag is tested first, since the members may not be read if the handler deleted the
      // socket.
      if (!*alive || connection != connection_ || state_ != CS_CONNECTED) return;
      // Tells the user that sending can start, as no write event is armed yet.
      SignalWriteEvent(this);
      return;
    }
    if (state_ != CS_CONNECTED) return;
    const uint64_t connection = connection_;
    bool handled = false;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && read_enabled_) {
      // Disarmed before the signal because the handler's Recv arms it again; doing it afterwards
      // would undo that and stop further reads.
      read_enabled_ = false;
      handled = true;
      ss_->Update(this);
      SignalReadEvent(this);
      if (!*alive || connection != connection_ || state_ != CS_CONNECTED) return;
    }
    if ((events & EPOLLOUT) && write_enabled_) {
      write_enabled_ = false;
      handled = true;
      ss_->Update(this);
      SignalWriteEvent(this);
      if (!*alive || connection != connection_ || state_ != CS_CONNECTED) return;
    }
    if (!handled && (events & (EPOLLHUP | EPOLLERR))) {
      // Reported whatever the requested events: wait quietly until the next Recv reads it.
      hangup_ = true;
      ss_->Update(this);
    }
  }

  // Owns the message data and frees it before any signal is raised, since a handler may delete
  // this socket.
  void OnMessage(Message* msg) override {
    if (msg->message_id == kMsgResolved) {
      auto* data = static_cast<TypedMessageData<ResolveResult>*>(msg->pdata);
      ResolveResult result = std::move(data->data());
      delete data;
      // The socket was closed or connected elsewhere while the lookup ran.
      if (result.connection != connection_ || state_ != CS_CONNECTING) return;
      if (result.ips.empty()) {
        CloseWithError(connection_, kResolveFailedError);
        return;
      }
      SocketAddress target = remote_;
      // Uses the first address; the others are not tried if it fails.
      target.SetIP(result.ips.front());
      // DoConnect moves the state back to CS_CONNECTING if the attempt gets under way.
      state_ = CS_CLOSED;
      if (DoConnect(target) != 0) CloseWithError(connection_, error_);
    } else if (msg->message_id == kMsgClose) {
      auto* data = static_cast<TypedMessageData<CloseRequest>*>(msg->pdata);
      const CloseRequest request = data->data();
      delete data;
      if (state_ == CS_CLOSED) return;
      // An injected close carries 0 and therefore applies to the current connection; the others
      // must match the one they were posted for.
      CloseWithError(request.connection ? request.connection : connection_, request.error);
    } else {
      delete msg->pdata;
    }
  }

  // Posts the close to this socket's thread, so that it never runs inside a caller's Recv.
  void PostClose(int error) {
    if (error == 0) {
      // Reading again at the end of the stream must not queue a second close.
      if (eof_posted_) return;
      eof_posted_ = true;
    }
    auto* data = new TypedMessageData<CloseRequest>(CloseRequest{connection_, error});
    if (thread_) {
      thread_->Post(this, kMsgClose, data);
    } else {
      delete data;
    }
  }

  // From any thread, under the registry lock (this socket cannot die meanwhile).
  void PostInjectedClose(int error) {
    // The number 0 avoids reading connection_ here, which belongs to the socket's own thread.
    auto* data = new TypedMessageData<CloseRequest>(CloseRequest{0, error});
    if (thread_) {
      thread_->Post(this, kMsgClose, data);
    } else {
      delete data;
    }
  }

 private:
  static bool Translate(Option opt, int* level, int* name) {
    switch (opt) {
      case OPT_NODELAY:
        *level = IPPROTO_TCP;
        *name = TCP_NODELAY;
        return true;
      case OPT_SNDBUF:
        *level = SOL_SOCKET;
        *name = SO_SNDBUF;
        return true;
      case OPT_RCVBUF:
        *level = SOL_SOCKET;
        *name = SO_RCVBUF;
        return true;
      // An option with no mapping makes GetOption and SetOption return -1.
      default:
        return false;
    }
  }

  // Replaces any open descriptor. Options set on the old one are lost with it.
  bool OpenDescriptor(int family) {
    if (fd_ >= 0) Close();
    fd_ = ::socket(family, type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      SetError(errno);
      return false;
    }
    family_ = family;
    return true;
  }

  // Starts a connect without waiting for it. Returns -1 with the error set if nothing was started.
  int DoConnect(const SocketAddress& target) {
    sockaddr_storage storage;
    const socklen_t len = target.ToSockAddrStorage(&storage);
    if (len == 0) {
      SetError(EINVAL);
      return -1;
    }
    // An existing descriptor is kept if its family fits; an AF_INET socket given an IPv6 target
    // gets a new one.
    if ((fd_ < 0 || family_ != target.family()) && !OpenDescriptor(target.family())) return -1;
    // EINPROGRESS is the normal answer from a non-blocking descriptor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 && errno != EINPROGRESS) {
      SetError(errno);
      return -1;
    }
    // Even an immediate success is reported through the writable event, like any other.
    state_ = CS_CONNECTING;
    ss_->Update(this);
    return 0;
  }

  // Raises at most one close event per connection and ignores requests meant for an earlier one.
  // The error is set before the signal so that a handler can read it, and nothing follows the
  // signal because the handler may delete the socket.
  void CloseWithError(uint64_t connection, int error) {
    if (connection != connection_ || close_signalled_) return;
    Close();
    close_signalled_ = true;
    SetError(error);
    SignalCloseEvent(this, error);
  }

  void StartResolve(const std::string& hostname) {
    CutResolve();
    resolve_ = std::make_shared<ResolveLink>();
    resolve_->socket = this;
    resolve_->thread = thread_;
    sim::ResolverFn fn;
    {
      std::lock_guard<std::mutex> lock(g_resolver_mutex);
      // Copied under the lock, so a later SetResolver does not affect a lookup already running.
      fn = Resolver();
    }
    if (!fn) fn = SystemResolve;
    // The thread holds the shared link instead of this socket, which may die while the lookup
    // blocks. Detaching it means that closing never waits for the resolver.
    std::thread([link = resolve_, fn = std::move(fn), hostname, connection = connection_] {
      std::vector<IPAddress> ips = fn(hostname);
      // Held over both the test and the Post, so the socket cannot cut the link between them.
      std::lock_guard<std::mutex> lock(link->mutex);
      if (!link->socket || !link->thread) return;
      link->thread->Post(link->socket, kMsgResolved,
                         new TypedMessageData<ResolveResult>(ResolveResult{connection, ips}));
    }).detach();
  }

  void CutResolve() {
    if (!resolve_) return;
    std::lock_guard<std::mutex> lock(resolve_->mutex);
    resolve_->socket = nullptr;
    resolve_.reset();
  }

  PhysicalSocketServer* ss_;
  // The thread that created the socket. If it had no Thread this is null, and posted closes and
  // lookup answers are dropped.
  Thread* thread_;
  int family_;
  int type_;
  int fd_ = -1;
  ConnState state_ = CS_CLOSED;
  int error_ = 0;
  SocketAddress remote_;
  // Raised before each use, so real connections start at 1 and 0 stays free for injected closes.
  uint64_t connection_ = 0;
  // Set once the close event of this connection has been raised; Connect clears it.
  bool close_signalled_ = false;
  bool eof_posted_ = false;
  bool read_enabled_ = false;
  bool write_enabled_ = false;
  // Set when an error or hangup arrives while neither direction is armed. No events are requested
  // until Recv or Close clears it.
  bool hangup_ = false;
  std::shared_ptr<ResolveLink> resolve_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

AsyncSocket* SocketServer::CreateAsyncSocket(int type) { return CreateAsyncSocket(AF_INET, type); }

// The caller owns the result. Returns null if this is not a physical server or the descriptor
// cannot be opened; an AF_UNSPEC socket has none yet and is returned anyway.
AsyncSocket* SocketServer::CreateAsyncSocket(int family, int type) {
  auto* physical = dynamic_cast<PhysicalSocketServer*>(this);
  if (!physical) return nullptr;
  auto socket = std::make_unique<PhysicalSocket>(physical, family, type);
  if (family != AF_UNSPEC && !socket->valid()) return nullptr;
  return socket.release();
}

// Takes ownership of the socket and routes its four signals to the handlers, which decide what is
// passed on.
AsyncSocketAdapter::AsyncSocketAdapter(AsyncSocket* socket) : socket_(socket) {
  socket_->SignalConnectEvent.connect(this, &AsyncSocketAdapter::OnConnectEvent);
  socket_->SignalReadEvent.connect(this, &AsyncSocketAdapter::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &AsyncSocketAdapter::OnWriteEvent);
  socket_->SignalCloseEvent.connect(this, &AsyncSocketAdapter::OnCloseEvent);
}

AsyncSocketAdapter::~AsyncSocketAdapter() { delete socket_; }

namespace sim {

void FailNextConnect(int error) { g_fail_next_connect.store(error); }
void FailNextSend(int error) { g_fail_next_send.store(error); }

// Looks through adapters to the physical socket and posts the close to its thread. Null picks the
// most recently created live socket.
void InjectClose(AsyncSocket* socket, int error) {
  while (auto* adapter = dynamic_cast<AsyncSocketAdapter*>(socket)) socket = adapter->wrapped();
  SocketRegistry& registry = SocketRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  PhysicalSocket* target = nullptr;
  if (socket == nullptr) {
    if (!registry.sockets.empty()) target = registry.sockets.back();
  } else {
    for (PhysicalSocket* s : registry.sockets) {
      if (s == socket) target = s;
    }
  }
  if (target) target->PostInjectedClose(error);
}

// An empty function brings back the system lookup.
void SetResolver(ResolverFn fn) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  Resolver() = std::move(fn);
}

int LiveSockets() {
  SocketRegistry& registry = SocketRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return static_cast<int>(registry.sockets.size());
}

}  // namespace sim

}  // namespace rtc
