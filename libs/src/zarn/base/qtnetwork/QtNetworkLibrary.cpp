// The functions of Qt's network library that the host calls out of line, defined here to call
// the library's own: the local pipes' server and socket, and the system proxy query. The rest of
// those classes is inline in the headers, and the servers' and sockets' virtual members are
// reached through the library's own vtables.
#include "zarn/base/qtnetwork/QtNetworkLibrary.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

#include "LazyLibrary.h"

namespace zarn {
namespace {

ZARN_LAZY_LIBRARY(QtNetwork, "libQt5Network.so.5")

}  // namespace

QLocalServer* NewLocalServer() {
  return lazy::Construct<QLocalServer>(QtNetwork(), "_ZN12QLocalServerC1EP7QObject",
                                       static_cast<QObject*>(nullptr));
}

QLocalSocket* NewLocalSocket() {
  return lazy::Construct<QLocalSocket>(QtNetwork(), "_ZN12QLocalSocketC1EP7QObject",
                                       static_cast<QObject*>(nullptr));
}

}  // namespace zarn

// Servers, sockets and proxies are only made by the library, so the values for a missing
// function are never returned in practice; the proxy query's are (no proxy).
using zarn::QtNetwork;

// Qt declares its classes' members with default visibility, which the forwarders' own request to
// stay hidden cannot narrow: the core's export list keeps them inside it all the same, and a
// test program that links the library exports nothing of its own.
#pragma GCC diagnostic ignored "-Wattributes"

ZARN_LAZY_MEMBER(QtNetwork, "_ZN12QLocalServer6listenERK7QString", false, bool, QLocalServer,
                 listen, (const QString& name), , (name))
ZARN_LAZY_MEMBER(QtNetwork, "_ZN12QLocalServer5closeEv", , void, QLocalServer, close, (), , ())
ZARN_LAZY_MEMBER(QtNetwork, "_ZN12QLocalServer16setSocketOptionsE6QFlagsINS_12SocketOptionEE", ,
                 void, QLocalServer, setSocketOptions, (QLocalServer::SocketOptions options), ,
                 (options))

ZARN_LAZY_MEMBER(QtNetwork,
                 "_ZN12QLocalSocket15connectToServerERK7QString6QFlagsIN9QIODevice12OpenModeFlagEE",
                 , void, QLocalSocket, connectToServer,
                 (const QString& name, QIODevice::OpenMode openMode), , (name, openMode))
ZARN_LAZY_MEMBER(QtNetwork, "_ZN12QLocalSocket5abortEv", , void, QLocalSocket, abort, (), , ())
ZARN_LAZY_MEMBER(QtNetwork, "_ZNK12QLocalSocket16socketDescriptorEv", -1, qintptr, QLocalSocket,
                 socketDescriptor, (), const, ())

ZARN_LAZY_SPECIAL(QtNetwork, "_ZN13QNetworkProxyC1ERKS_",
                  (QNetworkProxy * object, const QNetworkProxy& other), (object, other))
ZARN_LAZY_SPECIAL(QtNetwork, "_ZN13QNetworkProxyD1Ev", (QNetworkProxy * object), (object))
ZARN_LAZY_MEMBER(QtNetwork, "_ZNK13QNetworkProxy4typeEv", QNetworkProxy::NoProxy,
                 QNetworkProxy::ProxyType, QNetworkProxy, type, (), const, ())
ZARN_LAZY_MEMBER(QtNetwork, "_ZNK13QNetworkProxy8hostNameEv", QString(), QString, QNetworkProxy,
                 hostName, (), const, ())
ZARN_LAZY_MEMBER(QtNetwork, "_ZNK13QNetworkProxy4portEv", 0, quint16, QNetworkProxy, port, (),
                 const, ())
ZARN_LAZY_MEMBER(QtNetwork, "_ZNK13QNetworkProxy4userEv", QString(), QString, QNetworkProxy, user,
                 (), const, ())
ZARN_LAZY_MEMBER(QtNetwork, "_ZNK13QNetworkProxy8passwordEv", QString(), QString, QNetworkProxy,
                 password, (), const, ())

ZARN_LAZY_SPECIAL(QtNetwork, "_ZN18QNetworkProxyQueryC1ERK4QUrlNS_9QueryTypeE",
                  (QNetworkProxyQuery * object, const QUrl& url,
                   QNetworkProxyQuery::QueryType type),
                  (object, url, type))
ZARN_LAZY_SPECIAL(QtNetwork, "_ZN18QNetworkProxyQueryD1Ev", (QNetworkProxyQuery * object), (object))
ZARN_LAZY_STATIC(QtNetwork, "_ZN20QNetworkProxyFactory19systemProxyForQueryERK18QNetworkProxyQuery",
                 QList<QNetworkProxy>(), QList<QNetworkProxy>, QNetworkProxyFactory,
                 systemProxyForQuery, (const QNetworkProxyQuery& query), (query))
ZARN_LAZY_STATIC(QtNetwork, "_ZN20QNetworkProxyFactory25setUseSystemConfigurationEb", ,
                 void, QNetworkProxyFactory, setUseSystemConfiguration, (bool enable), (enable))
