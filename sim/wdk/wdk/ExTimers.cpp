// Stand-in time for the kernel: the performance counter, high-resolution timers and executive
// spin locks.

#include <algorithm>
#include <chrono>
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
};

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

BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN, BOOLEAN, PVOID) {
  ApiCall call("ExDeleteTimer");
  auto& c = C();
  bool was;
  {
    std::lock_guard lock(c.mutex);
    if (!c.timers.erase(timer)) return call.Return<BOOLEAN>(FALSE);
    was = timer->set;
  }
  delete timer;
  return call.Return<BOOLEAN>(was);
}

void KeFlushQueuedDpcs() { ApiCall call("KeFlushQueuedDpcs"); }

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
    lock.unlock();
    callback(next, context);
    lock.lock();
  }
  c.now = target;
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
