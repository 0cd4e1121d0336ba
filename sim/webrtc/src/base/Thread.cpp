/*
 * Runs message loops on OS threads and lets other threads hand them work. Posts go into a queue
 * and delayed messages into a heap, both under the thread's mutex; Get moves due messages into the
 * queue, takes one, or sleeps in the socket server until a wake-up or the next due time. Sends
 * bypass the queue: the sender lists an item from its own stack and blocks until the target has
 * dispatched or withdrawn it. A process-wide registry reaches every live Thread, and a
 * thread-local pointer tells which one is current.
 */
#include "rtc/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "rtc/PhysicalSocketServer.h"
#include "rtc/ThreadSim.h"
#include "rtc/TimeUtils.h"
#include "win32/Errors.h"

namespace rtc {

// Every live Thread, so that a dying handler can withdraw its messages everywhere and a clock
// change can wake every loop. Lock order: registry, then a thread's own mutex.
struct ThreadRegistry {
  std::mutex mutex;
  std::vector<Thread*> threads;

  static ThreadRegistry& Get() {
    static auto* registry = new ThreadRegistry();  // never destroyed: threads may outlive exit
    return *registry;
  }
  void Add(Thread* thread) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(thread);
  }
  void Remove(Thread* thread) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.erase(std::remove(threads.begin(), threads.end(), thread), threads.end());
  }
  static void WakeAll() {
    ThreadRegistry& registry = Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The registry lock keeps each socket server alive here, because a Thread's destructor must
    // remove it from the list before its members go.
    for (Thread* thread : registry.threads) thread->socketserver()->WakeUp();
  }
};

namespace {

thread_local Thread* t_current = nullptr;
std::atomic<int> g_fail_next_start{0};

// The host reads the cause of a failed start as the thread's last error.
void StoreLastError(int error) { win32::SetLastError(static_cast<win32::DWORD>(error)); }

}  // namespace

// A Send waiting for its target. It lives on the sender's stack; the target releases it.
struct Thread::SendItem {
  Message msg;
  Thread* source = nullptr;  // the sender's rtc thread, woken through its socket server
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;

  // The sender may return (and this item vanish) as soon as the lock is released.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    // A sender with an rtc thread sleeps in its own socket server, not on the condition variable,
    // so it has to be woken there.
    if (source) {
      source->socketserver()->WakeUp();
    } else {
      done_cv.notify_all();
    }
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
};

MessageHandler::~MessageHandler() {
  MessageList removed;
  {
    ThreadRegistry& registry = ThreadRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (Thread* thread : registry.threads) thread->Clear(this, MQID_ANY, &removed);
  }
  // Data is deleted after the registry lock is dropped: its destructor may destroy another
  // handler, which would lock the same non-recursive mutex.
  for (Message& msg : removed) delete msg.pdata;
}

ThreadManager* ThreadManager::Instance() {
  static ThreadManager manager;
  return &manager;
}

Thread* ThreadManager::CurrentThread() { return t_current; }

void ThreadManager::SetCurrentThread(Thread* thread) { t_current = thread; }

Thread* ThreadManager::WrapCurrentThread() {
  if (Thread* current = CurrentThread()) return current;
  auto* thread = new Thread();
  thread->wrapped_by_manager_ = true;
  thread->WrapCurrent();
  return thread;
}

void ThreadManager::UnwrapCurrentThread() {
  Thread* current = CurrentThread();
  // Only a Thread made by WrapCurrentThread is deleted here; started threads and AutoThreads have
  // other owners.
  if (!current || !current->wrapped_by_manager_) return;
  current->UnwrapCurrent();
  delete current;
}

Thread::Thread() : Thread(std::make_unique<PhysicalSocketServer>()) {}

Thread::Thread(std::unique_ptr<SocketServer> ss) : ss_(std::move(ss)) {
  ThreadRegistry::Get().Add(this);
}

Thread::~Thread() {
  Stop();
  // Stop does not join on the thread itself, and destroying a std::thread that is still joinable
  // would terminate the process.
  if (thread_.joinable()) thread_.detach();  // destroyed on its own OS thread
  ThreadRegistry::Get().Remove(this);
  if (t_current == this) t_current = nullptr;
  // Stop has set stopping_, so whatever the deleted data's destructors post back to this thread is
  // dropped.
  ClearAll();
}

Thread* Thread::Current() { return ThreadManager::Instance()->CurrentThread(); }

bool Thread::IsCurrent() const { return t_current == this; }

bool Thread::SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

bool Thread::SetName(const std::string& name, const void* /*obj*/) {
  if (IsRunning()) return false;
  name_ = name;
  return true;
}

bool Thread::Start() {
  if (IsRunning()) return false;
  // The exchange takes the error out, so one request fails one start.
  if (const int error = g_fail_next_start.exchange(0)) {
    StoreLastError(error);
    return false;
  }
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();  // an earlier run whose loop has ended
  Restart();
  // Set before the OS thread exists: a loop that ends at once stores false, and a later store of
  // true here would overwrite it.
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error& e) {
    running_.store(false, std::memory_order_release);
    StoreLastError(e.code().value());
    return false;
  }
  return true;
}

void Thread::ThreadMain() {
  t_current = this;
  // Linux rejects thread names longer than 15 bytes plus the terminator.
  if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  Run();
  {
    // The loop is over: what arrives from now on is dropped, and waiting senders return.
    std::lock_guard<std::mutex> lock(mutex_);
    // Run can also end without Quit, for instance when the socket server's Wait fails. The flag
    // must be set before ReleaseSends, so that no Send is listed after the pending ones have been
    // released.
    stopping_ = true;
  }
  ReleaseSends();
  t_current = nullptr;
  running_.store(false, std::memory_order_release);
}

void Thread::Stop() {
  Quit();
  if (IsCurrent() || !thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void Thread::Run() { ProcessMessages(kForever); }

void Thread::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ss_->WakeUp();
}

bool Thread::IsQuitting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void Thread::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

void Thread::WakeIfIdleLocked(bool& wake) {
  // The caller holds mutex_ and calls WakeUp after unlocking. Three posts during one wait cause
  // one wake-up, since the first sets wake_pending_.
  if (waiting_ && !wake_pending_) {
    wake_pending_ = true;
    wake = true;
  }
}

void Thread::Post(MessageHandler* handler, uint32_t id, MessageData* data, bool time_sensitive) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      msgq_.push_back(Message{handler, id, data, time_sensitive});
      WakeIfIdleLocked(wake);
      // The queue owns the data now; a pointer still set after the lock means the message was
      // dropped.
      data = nullptr;
    }
  }
  delete data;  // only when dropped
  if (wake) ss_->WakeUp();
}

void Thread::PostDelayed(int cms_delay, MessageHandler* handler, uint32_t id, MessageData* data) {
  PostAt(TimeAfter(cms_delay), handler, id, data);
}

bool Thread::DelayedAfter(const DelayedMessage& a, const DelayedMessage& b) {
  // The standard heap functions keep the greatest element in front, so "later" counts as greater
  // and the earliest due message ends up there.
  if (a.due != b.due) return a.due > b.due;
  // The signed difference survives the counter's wrap: sequence 0 against 4294967295 gives 1, so 0
  // is still the later one.
  return static_cast<int32_t>(a.sequence - b.sequence) > 0;
}

void Thread::PostAt(int64_t tstamp, MessageHandler* handler, uint32_t id, MessageData* data) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      delayed_.push_back(DelayedMessage{tstamp, delayed_sequence_++, Message{handler, id, data}});
      std::push_heap(delayed_.begin(), delayed_.end(), DelayedAfter);
      WakeIfIdleLocked(wake);
      data = nullptr;
    }
  }
  delete data;
  if (wake) ss_->WakeUp();
}

void Thread::Send(MessageHandler* handler, uint32_t id, MessageData* data) {
  if (IsCurrent()) {
    Message msg{handler, id, data};
    Dispatch(&msg);
    return;
  }
  SendItem item;
  item.msg = Message{handler, id, data};
  item.source = Current();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      sends_.push_back(&item);
      data = nullptr;
    }
  }
  if (data) {
    delete data;
    return;
  }
  ss_->WakeUp();
  if (item.source) {
    // Keep serving Sends aimed at the calling thread, so that two threads sending to each
    // other both get through.
    while (!item.Done()) {
      item.source->ReceiveSends();
      if (item.Done()) break;
      // Socket events are not served while blocked here. The wake-up comes from Release or from
      // another thread's Send to this one.
      item.source->ss_->Wait(kForever, false);
    }
  } else {
    std::unique_lock<std::mutex> lock(item.mutex);
    // The predicate covers a release that happened before the wait began, as well as spurious
    // wake-ups.
    item.done_cv.wait(lock, [&item] { return item.done; });
  }
}

void Thread::ReceiveSends() {
  for (;;) {
    SendItem* item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sends_.empty()) return;
      item = sends_.front();
      sends_.pop_front();
    }
    Message msg = item->msg;
    // Dispatched without the lock, so the handler may post or send to this thread. The item stays
    // valid because its sender is blocked until Release.
    Dispatch(&msg);
    item->Release();
  }
}

void Thread::ReleaseSends() {
  std::list<SendItem*> sends;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sends.swap(sends_);
  }
  for (SendItem* item : sends) {
    delete item->msg.pdata;
    item->Release();
  }
}

void Thread::Clear(MessageHandler* handler, uint32_t id, MessageList* removed) {
  std::vector<MessageData*> doomed;
  std::vector<SendItem*> withdrawn;
  auto take = [&](const Message& msg) {
    if (removed) {
      removed->push_back(msg);
    } else if (msg.pdata) {
      doomed.push_back(msg.pdata);
    }
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compacted in place, keeping the order of what stays.
    size_t kept = 0;
    for (size_t i = 0; i < msgq_.size(); ++i) {
      if (msgq_[i].Match(handler, id)) {
        take(msgq_[i]);
      } else {
        // With A, B, A queued and A cleared, B moves to index 0 and the resize cuts the queue to
        // one entry.
        msgq_[kept++] = msgq_[i];
      }
    }
    msgq_.resize(kept);
    kept = 0;
    for (size_t i = 0; i < delayed_.size(); ++i) {
      if (delayed_[i].msg.Match(handler, id)) {
        take(delayed_[i].msg);
      } else {
        delayed_[kept++] = delayed_[i];
      }
    }
    if (kept != delayed_.size()) {
      delayed_.resize(kept);
      // Closing the gaps can break the heap order; when nothing was removed the entries have not
      // moved and the heap still holds.
      std::make_heap(delayed_.begin(), delayed_.end(), DelayedAfter);
    }
    for (auto it = sends_.begin(); it != sends_.end();) {
      if ((*it)->msg.Match(handler, id)) {
        take((*it)->msg);
        withdrawn.push_back(*it);
        it = sends_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Senders return and data dies outside the lock: a destructor may post again.
  for (SendItem* item : withdrawn) item->Release();
  for (MessageData* data : doomed) delete data;
}

void Thread::ClearAll() { Clear(nullptr, MQID_ANY, nullptr); }

size_t Thread::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return msgq_.size() + delayed_.size();
}

bool Thread::Get(Message* msg, int cms_wait, bool process_io) {
  const int64_t start = TimeMillis();
  for (;;) {
    ReceiveSends();
    int64_t delay_next = kForever;
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t now = TimeMillis();
      while (!delayed_.empty() && delayed_.front().due <= now) {
        std::pop_heap(delayed_.begin(), delayed_.end(), DelayedAfter);
        // Due messages join behind those already posted, so a delayed message does not overtake
        // earlier posts.
        msgq_.push_back(delayed_.back().msg);
        delayed_.pop_back();
      }
      if (!delayed_.empty()) delay_next = delayed_.front().due - now;
      // Checked before stopping_, so queued messages still run after Quit, while delayed ones not
      // yet due are not waited for.
      if (!msgq_.empty()) {
        *msg = msgq_.front();
        msgq_.pop_front();
        got = true;
      } else if (stopping_) {
        return false;
      } else {
        // Set in the same locked section that found the queue empty: a post either came earlier
        // and was seen, or comes later and sends a wake-up.
        waiting_ = true;
        wake_pending_ = false;
      }
    }
    if (got) {
      // Dispose requests are carried out here and never reach the caller; deleting the data
      // deletes the object it holds.
      if (msg->message_id == MQID_DISPOSE && msg->phandler == nullptr) {
        delete msg->pdata;
        *msg = Message();
        continue;
      }
      return true;
    }

    int64_t cms_next = delay_next;
    if (cms_wait != kForever) {
      // With a wait of 50 and 20 ms gone, 30 are left; a delayed message due in 10 shortens the
      // sleep to 10.
      const int64_t left = std::max<int64_t>(0, cms_wait - (TimeMillis() - start));
      cms_next = cms_next == kForever ? left : std::min(cms_next, left);
    }
    const bool ok = ss_->Wait(static_cast<int>(std::min<int64_t>(cms_next, INT32_MAX)), process_io);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_ = false;
    }
    if (!ok) return false;
    if (cms_wait != kForever && TimeMillis() - start >= cms_wait) return false;
  }
}

void Thread::Dispatch(Message* msg) {
  if (msg->phandler) {
    msg->phandler->OnMessage(msg);
  } else {
    delete msg->pdata;
  }
}

bool Thread::ProcessMessages(int cms) {
  const int64_t end = cms == kForever ? 0 : TimeAfter(cms);
  int cms_next = cms;
  for (;;) {
    Message msg;
    // Get returns false for a time-out as well as for quitting, and IsQuitting tells them apart.
    if (!Get(&msg, cms_next)) return !IsQuitting();
    Dispatch(&msg);
    if (cms != kForever) {
      const int64_t left = TimeUntil(end);
      if (left < 0) return true;
      // The budget covers handler time too: of 100 ms, a message finished after 30 leaves 70 for
      // the next Get. At exactly 0 left, one more Get polls without sleeping.
      cms_next = static_cast<int>(left);
    }
  }
}

void Thread::WrapCurrent() {
  t_current = this;
  // No OS thread is started, but counting as running makes Start and SetName refuse.
  running_.store(true, std::memory_order_release);
}

void Thread::UnwrapCurrent() {
  // An AutoThread made where an rtc thread already existed never became current, so the existing
  // one must stay in place.
  if (t_current == this) t_current = nullptr;
  running_.store(false, std::memory_order_release);
}

AutoThread::AutoThread() {
  if (!ThreadManager::Instance()->CurrentThread()) WrapCurrent();
}

AutoThread::~AutoThread() {
  Stop();
  UnwrapCurrent();
}

// Woken loops read the clock again in Get and move what has become due.
void sim::ClockAdvanced() { ThreadRegistry::WakeAll(); }

void sim::FailNextThreadStart(int error) { g_fail_next_start.store(error); }

int sim::LiveThreads() {
  ThreadRegistry& registry = ThreadRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return static_cast<int>(registry.threads.size());
}

}  // namespace rtc
