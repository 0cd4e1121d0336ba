#include "AbsentButton.h"

AbsentButton::AbsentButton(QObject* parent, const char* name) : QObject(parent) {
  setObjectName(QString::fromLatin1(name));
}
