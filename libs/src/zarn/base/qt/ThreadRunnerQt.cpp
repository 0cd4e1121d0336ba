#include "zarn/base/qt/ThreadRunnerQt.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QThreadStorage>
#include <algorithm>
#include <atomic>
#include <climits>

#include "zarn/base/Event.h"
#include "zarn/base/KeepForever.h"

namespace zarn {
namespace {

// The thread's slot holds a plain pointer: the slot never owns (or deletes) its runner.
struct Slot {
  ThreadRunnerQt* runner = nullptr;
};
QThreadStorage<Slot> g_slot;

std::atomic<ThreadRunnerQt*> g_main{nullptr};

}  // namespace

ThreadRunnerQt::ThreadRunnerQt() {
  timer_.setSingleShot(true);
  connect(&timer_, SIGNAL(timeout()), this, SLOT(Run()));
}

ThreadRunnerQt::~ThreadRunnerQt() { queue_.Clear(); }

ThreadRunnerQt* ThreadRunnerQt::Current() {
  Slot& slot = g_slot.localData();
  if (!slot.runner) {
    slot.runner = new ThreadRunnerQt();
    KeepForever(slot.runner);
  }
  return slot.runner;
}

ThreadRunnerQt* ThreadRunnerQt::Main() {
  if (ThreadRunnerQt* main = g_main.load()) return main;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return nullptr;
  QThread* main_thread = app->thread();
  if (QThread::currentThread() == main_thread) {
    g_main = Current();
    return g_main;
  }
  // Have the main thread make its runner: a queued call delivered by its event loop, through
  // the destruction signal of a short-lived object.
  Event made;
  QObject* context = QAbstractEventDispatcher::instance(main_thread);
  if (!context) context = app;
  auto* trigger = new QObject();
  QObject::connect(trigger, &QObject::destroyed, context, [&made] {
    g_main = Current();
    made.Set();
  });
  delete trigger;
  made.Wait(false);
  return g_main;
}

void ThreadRunnerQt::Run() {
  queue_.RunNextIfDue();
  if (const std::optional<TimeVal> next = queue_.TimeUntilNext()) {
    // Whole milliseconds, truncated: an early expiry runs nothing and re-arms.
    timer_.start(static_cast<int>(std::min<uint64_t>(next->ToMilliseconds(), INT_MAX)));
  }
}

void ThreadRunnerQt::RunAsync(Task task, const TimeVal& delay) {
  queue_.Push(std::move(task), delay);
  QCoreApplication::postEvent(this, new QEvent(QEvent::None), Qt::NormalEventPriority);
}

void ThreadRunnerQt::RunSync(Task task) { RunSyncByPosting(std::move(task)); }

bool ThreadRunnerQt::IsCurrent() { return Current() == this; }

bool ThreadRunnerQt::event(QEvent* /*event*/) {
  Run();
  return true;
}

}  // namespace zarn
