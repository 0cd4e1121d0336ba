/*
 * Checks the address, starts a GET and leaves the rest to two handlers on the reply: one watches
 * the size while the body arrives, the other checks the outcome and decodes the picture. Both have
 * the reply as context object, so they end with it.
 */
#include "AvatarDownload.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <memory>

#include "zarn/net/SharedNetworkAccessManager.h"

void FetchAvatarPicture(const QString& url, QObject* context,
                        std::function<void(const QImage&)> done, QNetworkAccessManager* manager) {
  const QUrl address(url, QUrl::StrictMode);
  // The address comes from the far side: a picture of the person, nothing else, over TLS.
  if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty())
    return;
  if (!manager) manager = SharedNetworkAccessManager();
  QNetworkRequest request(address);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = manager->get(request);
  // Shared by both handlers, which run after this function has returned.
  auto tooBig = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply, tooBig](qint64 received, qint64 total) {
                     // The total is -1 while the length is unknown, so the received count is
                     // checked too. The flag is set first because abort() can emit finished()
                     // before it returns.
                     if (received > kAvatarMaxBytes || total > kAvatarMaxBytes) {
                       *tooBig = true;
                       reply->abort();
                     }
                   });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [reply, tooBig, context = QPointer<QObject>(context), done = std::move(done)] {
                     // Ahead of the returns below, so that each outcome releases the reply.
                     reply->deleteLater();
                     if (*tooBig || reply->error() != QNetworkReply::NoError || !context) return;
                     // After redirects this is the last address, not the one asked.
                     if (reply->url().scheme() != QLatin1String("https")) return;
                     // One byte past the cap tells a body that is too long from one that just
                     // fits.
                     const QByteArray body = reply->read(kAvatarMaxBytes + 1);
                     if (body.size() > kAvatarMaxBytes) return;
                     QImage picture;
                     if (picture.loadFromData(body) && !picture.isNull()) done(picture);
                   });
}
