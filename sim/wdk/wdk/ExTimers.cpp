// Stand-in time for the kernel: the performance counter, high-resolution timers and executive
// spin locks.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wdk/Kernel.h"
#include "wdk/WdkSim.h"
#include "wdk/internal/Framework.h"
#include "win32/internal/Call.h"

namespace wdk {

struct EX_TIMER {
  PEXT_CALLBACK callback;
  PVOID context;
  bool set;
  LONGLONG due;     // 100-ns units of stand-in time
  LONGLONG period;  // 0: once
  uint64_t order;   // when set, so that timers due together fire in the order they were set
};

namespace {

using win32::detail::ApiCall;

constexpr LONGLONG kFrequency = 10'000'000;

struct Clock {
  std::mutex mutex;
  // Starts past 2^32 so that both halves of the counter are in use from the first reading.
  LONGLONG now = (LONGLONG{1} << 32) + 1'000'000;
  std::set<EX_TIMER*> timers;
  uint64_t nextOrder = 0;
  std::vector<std::string> lockViolations;
  // The timer whose callback runs now (one advance at a time), on which thread, and the timers
  // deleted meanwhile without waiting, freed once it returns.
  EX_TIMER* firing = nullptr;
  std::thread::id firingThread;
  std::set<EX_TIMER*> deleteAfterFiring;
  std::condition_variable fired;
};

// Under the lock: waits until no callback runs but, maybe, one of the calling thread's own (a
// callback that deletes a timer or flushes cannot wait for itself).
void WaitForCallbacks(Clock& c, std::unique_lock<std::mutex>& lock,
                      const EX_TIMER* only = nullptr) {
  c.fired.wait(lock, [&] {
    return !c.firing || c.firingThread == std::this_thread::get_id() ||
           (only && c.firing != only);
  });
}

Clock& C() {
  static auto* clock = new Clock;
  return *clock;
}

thread_local std::vector<const KSPIN_LOCK*> tHeldLocks;

}  // namespace

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
  if (frequency) frequency->QuadPart = kFrequency;
  auto& c = C();
  std::lock_guard lock(c.mutex);
  return LARGE_INTEGER{c.now};
}

PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, PVOID context, ULONG) {
  ApiCall call("ExAllocateTimer");
  if (call.Fault() || !callback) return call.Return<PEX_TIMER>(nullptr);
  auto* timer = new EX_TIMER{callback, context, false, 0, 0, 0};
  auto& c = C();
  std::lock_guard lock(c.mutex);
  c.timers.insert(timer);
  return call.Return(timer);
}

BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG dueTime, LONGLONG period, EXT_SET_PARAMETERS*) {
  ApiCall call("ExSetTimer", {}, win32::detail::CallText::Sum(dueTime, period));
  auto& c = C();
  std::lock_guard lock(c.mutex);
  if (!c.timers.contains(timer)) return call.Return<BOOLEAN>(FALSE);
  const bool was = timer->set;
  timer->set = true;
  timer->due = dueTime < 0 ? c.now - dueTime : std::max(dueTime, c.now);
  timer->period = std::max<LONGLONG>(period, 0);
  timer->order = c.nextOrder++;
  return call.Return<BOOLEAN>(was);
}

BOOLEAN ExCancelTimer(PEX_TIMER timer, PVOID) {
  ApiCall call("ExCancelTimer");
  auto& c = C();
  std::lock_guard lock(c.mutex);
  if (!c.timers.contains(timer)) return call.Return<BOOLEAN>(FALSE);
  return call.Return<BOOLEAN>(std::exchange(timer->set, false));
}

BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN, BOOLEAN wait, PVOID) {
  ApiCall call("ExDeleteTimer");
  auto& c = C();
  std::unique_lock lock(c.mutex);
  if (!c.timers.erase(timer)) return call.Return<BOOLEAN>(FALSE);
  const bool was = timer->set;
  timer->set = false;
  // With `wait` the caller may free what the callback uses once this returns: a callback that
  // runs on another thread is waited for. Otherwise, as the system, the timer goes after it.
  if (wait) WaitForCallbacks(c, lock, timer);
  if (c.firing == timer) {
    c.deleteAfterFiring.insert(timer);
  } else {
    delete timer;
  }
  return call.Return<BOOLEAN>(was);
}

void KeFlushQueuedDpcs() {
  ApiCall call("KeFlushQueuedDpcs");
  auto& c = C();
  std::unique_lock lock(c.mutex);
  WaitForCallbacks(c, lock);
}

void KeInitializeSpinLock(KSPIN_LOCK* lock) { *lock = 0; }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  if (oldIrql) *oldIrql = PASSIVE_LEVEL;
  if (std::find(tHeldLocks.begin(), tHeldLocks.end(), lock) != tHeldLocks.end()) {
    auto& c = C();
    std::lock_guard guard(c.mutex);
    c.lockViolations.push_back("spin lock acquired by the thread that holds it");
    return;
  }
  std::atomic_ref<KSPIN_LOCK> word(*lock);
  while (word.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  tHeldLocks.push_back(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL) {
  const auto it = std::find(tHeldLocks.begin(), tHeldLocks.end(), lock);
  if (it == tHeldLocks.end()) {
    auto& c = C();
    std::lock_guard guard(c.mutex);
    c.lockViolations.push_back("spin lock released by a thread that does not hold it");
    return;
  }
  tHeldLocks.erase(it);
  std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
}

namespace sim {

void AdvanceTime(KernelTime time) {
  // One advance at a time; the clock's lock is let go around every callback, and before asking
  // the framework for its timers, which read the clock under the framework's own lock.
  static std::mutex advancing;
  std::lock_guard one(advancing);
  auto& c = C();
  std::unique_lock lock(c.mutex);
  const LONGLONG target = c.now + std::max<LONGLONG>(time.count(), 0);
  for (;;) {
    EX_TIMER* next = nullptr;
    for (EX_TIMER* t : c.timers)
      if (t->set && t->due <= target &&
          (!next || t->due < next->due || (t->due == next->due && t->order < next->order)))
        next = t;
    const std::optional<LONGLONG> exDue = next ? std::optional(next->due) : std::nullopt;
    lock.unlock();
    const std::optional<LONGLONG> wdf = detail::NextWdfTimerDue();
    lock.lock();
    const bool wdfFirst = wdf && *wdf <= target && (!exDue || *wdf < *exDue);
    if (!next && !wdfFirst) break;
    if (wdfFirst) {
      c.now = std::max(c.now, *wdf);
      lock.unlock();
      detail::FireWdfTimer(*wdf);
      lock.lock();
      continue;
    }
    if (!c.timers.contains(next) || !next->set) continue;  // changed while the lock was let go
    c.now = std::max(c.now, next->due);
    if (next->period > 0) {
      next->due += next->period;
    } else {
      next->set = false;
    }
    const PEXT_CALLBACK callback = next->callback;
    const PVOID context = next->context;
    c.firing = next;
    c.firingThread = std::this_thread::get_id();
    lock.unlock();
    callback(next, context);
    lock.lock();
    c.firing = nullptr;
    if (c.deleteAfterFiring.erase(next)) delete next;
    c.fired.notify_all();
  }
  c.now = target;
}

RealTimeFollower::RealTimeFollower(std::chrono::milliseconds idle, Now now)
    : idle_(idle), now_(now), last_(now()) {}

std::chrono::milliseconds RealTimeFollower::Follow() {
  const auto now = now_();
  const auto elapsed = std::chrono::duration_cast<KernelTime>(now - last_);
  last_ += std::chrono::duration_cast<Clock::duration>(elapsed);
  AdvanceTime(elapsed);
  auto& c = C();
  std::lock_guard lock(c.mutex);
  const bool set = std::any_of(c.timers.begin(), c.timers.end(), [](const EX_TIMER* t) {
    return t->set;
  });
  return set ? std::min(idle_, std::chrono::milliseconds(1)) : idle_;
}

size_t LiveTimers() {
  auto& c = C();
  std::lock_guard lock(c.mutex);
  return c.timers.size();
}

namespace detail {
std::vector<std::string> TakeKernelLockViolations() {
  auto& c = C();
  std::lock_guard lock(c.mutex);
  return std::exchange(c.lockViolations, {});
}
}  // namespace detail

}  // namespace sim
}  // namespace wdk
