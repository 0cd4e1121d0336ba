#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/AsyncSocket.h"
#include "rtc/Thread.h"

namespace rtc::test {

// A started rtc thread whose work the test hands over with Run (Send: returns when done).
class RtcTestThread {
 public:
  RtcTestThread();
  ~RtcTestThread();
  void Run(std::function<void()> fn);
  Thread& thread() { return thread_; }

 private:
  Thread thread_;
};

// Records a socket's events, in order, as "connect", "read", "write" and "close:<err>", and lets
// the test thread wait for them.
class SocketEvents : public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  void Watch(AsyncSocket* socket);
  std::vector<std::string> Events();
  bool Has(const std::string& event);
  // Waits until the event is recorded `count` times; false after the time-out.
  bool WaitFor(const std::string& event, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t Count(const std::string& event);
  void Clear();
  // Also called on each read event, on the socket's thread (to read, for instance).
  std::function<void(AsyncSocket*)> on_read;

 private:
  void Add(const std::string& event);
  void OnConnect(AsyncSocket*) { Add("connect"); }
  void OnRead(AsyncSocket* s) {
    Add("read");
    if (on_read) on_read(s);
  }
  void OnWrite(AsyncSocket*) { Add("write"); }
  void OnClose(AsyncSocket*, int err) { Add("close:" + std::to_string(err)); }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace rtc::test
