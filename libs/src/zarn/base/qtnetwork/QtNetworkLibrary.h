#pragma once

// Qt's network library is opened the first time one of its functions is called. Its classes
// come from its headers as usual; what cannot reach it that way is here.

#include <QLocalSocket>
#include <QObject>

#include <functional>

class QLocalServer;

namespace zarn {

// A new QLocalServer or QLocalSocket with no parent; null without the library (its failure to
// open is reported once on stderr, "Cannot load <soname>: <reason>"). Their signals are
// connected by name (SIGNAL/SLOT): a connection through a member-function pointer would bind
// the class's meta object when the process loads.
QLocalServer* NewLocalServer();
QLocalSocket* NewLocalSocket();

// Passes a notification of a local server or socket on to a function, directly, on the thread
// that emits it. It is a child of the sender: it moves to the sender's thread with it and goes
// with it. Connect with Qt::DirectConnection, e.g.
//   QObject::connect(socket, SIGNAL(connected()), relay, SLOT(Fire()), Qt::DirectConnection);
class NetworkRelay : public QObject {
  Q_OBJECT

 public:
  explicit NetworkRelay(QObject* sender) : QObject(sender) {}

  std::function<void()> fired;
  std::function<void(QLocalSocket::LocalSocketError)> failed;

 public Q_SLOTS:
  void Fire() {
    if (fired) fired();
  }
  void Fail(QLocalSocket::LocalSocketError error) {
    if (failed) failed(error);
  }
};

}  // namespace zarn
