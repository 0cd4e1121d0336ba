/*
 * Lets tests drive Qt code from a plain test body: a scoped pipe folder set through the
 * environment, one application object, and helpers that run the event loop.
 */
#include "zarn/ipc/testing/PipeTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>

namespace zarn::test {

ScopedPipeDirectory::ScopedPipeDirectory() {
  if (const char* previous = std::getenv("ZARN_PIPE_DIR")) {
    previous_ = previous;
    had_previous_ = true;
  }
  ::setenv("ZARN_PIPE_DIR", root_.Join("pipes").c_str(), 1);
}

ScopedPipeDirectory::~ScopedPipeDirectory() {
  if (had_previous_) {
    ::setenv("ZARN_PIPE_DIR", previous_.c_str(), 1);
  } else {
    ::unsetenv("ZARN_PIPE_DIR");
  }
}

void EnsureQtApplication() {
  if (QCoreApplication::instance()) return;
  // Qt keeps references to these arguments, so they must live as long as the application.
  static int argc = 1;
  static char name[] = "zarn_ipc_tests";
  static char* argv[] = {name, nullptr};
  // Lives for the whole process.
  new QCoreApplication(argc, argv);
}

bool RunQtUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  QEventLoop loop;
  QTimer check;
  check.setInterval(2);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || elapsed.elapsed() > timeout_ms) loop.quit();
  });
  if (done()) return true;
  check.start();
  loop.exec();
  // Asking again lets a condition met right at the time-out count, so the predicate must stay true
  // once it holds.
  return done();
}

void DrainQtEvents() {
  // Handlers may post further events, hence several rounds; deferred deletes are sent explicitly
  // because processEvents can leave them waiting.
  for (int round = 0; round < 5; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace zarn::test
