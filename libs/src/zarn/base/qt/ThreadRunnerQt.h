#pragma once

#include <QObject>
#include <QTimer>

#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/ThreadRunner.h"

class QEvent;

namespace zarn {

// The runner of a Qt thread: tasks wait in the time-ordered queue and the thread's event loop
// runs them, one per posted event or timer expiry, interleaved with its other events. One
// runner exists per thread, made on first use and never destroyed.
class ThreadRunnerQt : public QObject, public ThreadRunner {
  Q_OBJECT

 public:
  // The calling thread's runner.
  static ThreadRunnerQt* Current();
  // The runner of the application's main thread. From another thread, the first call waits
  // (without limit) until the main thread's event loop has made it. Null without an
  // application object.
  static ThreadRunnerQt* Main();

  ~ThreadRunnerQt() override;

  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override;
  void RunSync(Task task) override;
  bool IsCurrent() override;

  bool event(QEvent* event) override;

 public Q_SLOTS:
  // Runs at most one due task and re-arms the timer for the next due time.
  void Run();

 private:
  ThreadRunnerQt();

  QTimer timer_;
  DelayedTaskQueue queue_;
};

}  // namespace zarn
