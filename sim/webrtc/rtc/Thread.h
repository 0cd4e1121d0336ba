#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/MessageHandler.h"
#include "rtc/SocketServer.h"

namespace rtc {

class Thread;

// Which rtc::Thread, if any, is the calling OS thread's.
class ThreadManager {
 public:
  static ThreadManager* Instance();

  Thread* CurrentThread();
  void SetCurrentThread(Thread* thread);
  // Makes the calling OS thread an rtc thread (when it is not one yet) and returns its Thread.
  Thread* WrapCurrentThread();
  // Undoes WrapCurrentThread: the Thread it made is deleted.
  void UnwrapCurrentThread();

 private:
  ThreadManager() = default;
};

// A message queue with the OS thread that runs it. Posted messages run in posting order,
// delayed ones in due-time order (ties in posting order), each on the thread's own OS thread.
class Thread {
 public:
  static constexpr int kForever = -1;

  // Makes its own PhysicalSocketServer.
  Thread();
  explicit Thread(std::unique_ptr<SocketServer> ss);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops the thread, then deletes queued data and disposed objects and releases senders.
  virtual ~Thread();

  // The calling OS thread's rtc thread; null on other threads.
  static Thread* Current();
  bool IsCurrent() const;
  static bool SleepMs(int ms);

  // Names the thread before Start (the OS name gets the first 15 bytes). `obj` is accepted for
  // the callers' convenience and not used. False once running.
  bool SetName(const std::string& name, const void* obj);
  const std::string& name() const { return name_; }

  // Starts the OS thread running Run(). On failure nothing runs and the cause is stored as the
  // calling thread's last error.
  bool Start();
  // Quit and join (on its own thread only Quit: a thread never joins itself).
  virtual void Stop();
  // The loop: processes messages until quitting.
  virtual void Run();
  // Ends the loop once the messages already queued have run; later posts are dropped.
  void Quit();
  bool IsQuitting();
  // Clears the quitting state so that the loop can run again.
  void Restart();
  // True from Start until the loop ends.
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  // Thread-safe. A post to a quitting or stopped thread only deletes `data`.
  void Post(MessageHandler* handler, uint32_t id = 0, MessageData* data = nullptr,
            bool time_sensitive = false);
  void PostDelayed(int cms_delay, MessageHandler* handler, uint32_t id = 0,
                   MessageData* data = nullptr);
  // `tstamp` in milliseconds on the clock of rtc::TimeMillis.
  void PostAt(int64_t tstamp, MessageHandler* handler, uint32_t id = 0,
              MessageData* data = nullptr);
  // Runs the handler on this thread and returns after it: inline when called on this thread,
  // otherwise queued and waited for (a waiting rtc thread keeps serving Sends aimed at it). A
  // Send to a quitting or stopped thread deletes `data` and returns without running.
  void Send(MessageHandler* handler, uint32_t id = 0, MessageData* data = nullptr);
  // Removes matching posted, delayed and pending Send messages (null handler: any handler).
  // Their data is deleted or, with `removed`, handed over; withdrawn senders return.
  void Clear(MessageHandler* handler, uint32_t id = MQID_ANY, MessageList* removed = nullptr);
  // Deletes `doomed` on this thread, or when the thread is destroyed first.
  template <class T>
  void Dispose(T* doomed) {
    if (doomed) Post(nullptr, MQID_DISPOSE, new DisposeData<T>(doomed));
  }

  // Runs the loop on the calling OS thread (which must be this thread's) for up to `cms`
  // milliseconds (kForever: until quitting). False once quitting.
  bool ProcessMessages(int cms);
  // Takes the next message, waiting up to `cms_wait`; false on time-out or when quitting.
  bool Get(Message* msg, int cms_wait = kForever, bool process_io = true);
  void Dispatch(Message* msg);

  SocketServer* socketserver() { return ss_.get(); }
  // Messages posted or delayed and not yet taken.
  size_t size();

 protected:
  // Makes this object the calling OS thread's rtc thread without starting another one.
  void WrapCurrent();
  void UnwrapCurrent();

 private:
  friend class ThreadManager;
  friend struct ThreadRegistry;
  struct SendItem;
  struct DelayedMessage {
    int64_t due;
    uint32_t sequence;
    Message msg;
  };
  static bool DelayedAfter(const DelayedMessage& a, const DelayedMessage& b);

  void ThreadMain();
  void ReceiveSends();
  // Releases every pending sender without running its message.
  void ReleaseSends();
  void ClearAll();
  // Wakes the loop if it is waiting and no wake-up is on its way yet.
  void WakeIfIdleLocked(bool& wake);

  std::unique_ptr<SocketServer> ss_;
  std::string name_;

  std::mutex mutex_;  // guards everything below up to the thread handle
  std::deque<Message> msgq_;
  std::vector<DelayedMessage> delayed_;  // min-heap by DelayedAfter
  uint32_t delayed_sequence_ = 0;
  std::list<SendItem*> sends_;
  bool stopping_ = false;
  bool waiting_ = false;       // the loop is (about to be) in ss_->Wait
  bool wake_pending_ = false;  // a wake-up was sent for this wait

  std::thread thread_;
  std::atomic<bool> running_{false};
  bool wrapped_by_manager_ = false;
};

// Makes the calling OS thread an rtc thread for the object's lifetime, when it is not one.
class AutoThread : public Thread {
 public:
  AutoThread();
  ~AutoThread() override;
};

}  // namespace rtc
