#pragma once

#include <QApplication>
#include <QWidget>

namespace zarn::test {

// How many top-level windows of type W are left once the deferred deletions have run.
template <typename W>
int LiveWindows() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<W*>(widget)) ++count;
  return count;
}

}  // namespace zarn::test
