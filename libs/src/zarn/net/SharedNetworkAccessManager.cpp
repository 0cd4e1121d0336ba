/*
 * Creates the manager inside a call_once block on the first call, and returns that same pointer to
 * later callers; nothing here deletes it.
 */
#include "zarn/net/SharedNetworkAccessManager.h"

#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QStandardPaths>

#include <mutex>

QNetworkAccessManager* SharedNetworkAccessManager() {
  static std::once_flag once;
  static QNetworkAccessManager* manager = nullptr;
  std::call_once(once, [] {
    // Stops Qt's bearer management from polling the network configurations.
    qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(-1));
    manager = new QNetworkAccessManager();
    // The cache is parented to the manager, so it needs no cleanup of its own.
    auto* cache = new QNetworkDiskCache(manager);
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    manager->setCache(cache);
  });
  return manager;
}
