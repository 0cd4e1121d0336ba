#pragma once

#include <QObject>

// Stands in for a button a form's slot is named after but the form does not have: binding the
// slots by name then finds this object's clicked() (which nothing emits) instead of warning that
// the slot has no signal.
class AbsentButton : public QObject {
  Q_OBJECT

 public:
  AbsentButton(QObject* parent, const char* name);

 Q_SIGNALS:
  void clicked();
};
