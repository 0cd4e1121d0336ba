/*
 * Lets a test run closures on an rtc thread and wait for socket events seen there. Run wraps a
 * closure in a message handler and sends it to the thread. SocketEvents appends event names under
 * a mutex and wakes waiters, so the test thread can query the list while the socket's thread adds
 * to it.
 */
#include "testing/RtcTestThread.h"

#include <signal.h>

#include <algorithm>

namespace rtc::test {

namespace {

class FunctionHandler : public MessageHandler {
 public:
  explicit FunctionHandler(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnMessage(Message*) override { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

RtcTestThread::RtcTestThread() {
  // Test servers and proxies may write to a connection the code under test has closed.
  signal(SIGPIPE, SIG_IGN);
  thread_.Start();
}
RtcTestThread::~RtcTestThread() { thread_.Stop(); }

void RtcTestThread::Run(std::function<void()> fn) {
  // Can live on the stack because Send returns after the handler has run. For the same reason fn
  // may capture the caller's locals by reference.
  FunctionHandler handler(std::move(fn));
  thread_.Send(&handler);
}

void SocketEvents::Watch(AsyncSocket* socket) {
  socket->SignalConnectEvent.connect(this, &SocketEvents::OnConnect);
  socket->SignalReadEvent.connect(this, &SocketEvents::OnRead);
  socket->SignalWriteEvent.connect(this, &SocketEvents::OnWrite);
  socket->SignalCloseEvent.connect(this, &SocketEvents::OnClose);
}

void SocketEvents::Add(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
  cv_.notify_all();
}

// Returns a copy, so the caller can go through it without the lock while events keep arriving.
std::vector<std::string> SocketEvents::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool SocketEvents::Has(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(events_.begin(), events_.end(), event) != events_.end();
}

bool SocketEvents::WaitFor(const std::string& event, size_t count,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts everything since the last Clear, so an event recorded before the call satisfies it
  // without waiting.
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
  });
}

void SocketEvents::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

size_t SocketEvents::Count(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
}

}  // namespace rtc::test
