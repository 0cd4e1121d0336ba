#pragma once

class QNetworkAccessManager;

// The process's one QNetworkAccessManager, made on the first call (with a disk cache in the
// writable cache location) and kept until the process ends. "QT_BEARER_POLL_TIMEOUT" is set
// to "-1" before it is made. A Qt object of the thread that first asks (the main thread), used
// only there.
QNetworkAccessManager* SharedNetworkAccessManager();
