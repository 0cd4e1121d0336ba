#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>

class QNetworkAccessManager;
class QObject;

// The largest avatar picture taken: a bigger body is cut off and dropped.
constexpr int64_t kAvatarMaxBytes = 1024 * 1024;

// Fetches a user's avatar picture from `url` and hands it to `done` on the main thread, only
// when it arrived whole and is a picture. Only https is asked, a redirect may not leave https,
// and a body over kAvatarMaxBytes is abandoned; in every such case `done` is never called and
// whatever shows in the picture's place stays. `done` is not called either once `context` is
// gone. `manager` defaults to the process's shared one.
void FetchAvatarPicture(const QString& url, QObject* context,
                        std::function<void(const QImage&)> done,
                        QNetworkAccessManager* manager = nullptr);
