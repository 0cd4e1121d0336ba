/*
 * Runs the avatar fetch without a network: ScriptedManager answers each request with a
 * ScriptedReply, which plays a given body or error on the event loop. The abort flag lives in the
 * manager, as the reply may be deleted before the test looks. The tests wait until the guarded
 * pointer to the reply is null; by then the outcome is settled, because a picture is handed over
 * in the finished() handler and the deletion comes after it.
 */
#include "AvatarDownload.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <cstring>
#include <memory>
#include <optional>

#include "zarn/ipc/testing/PipeTestSupport.h"

namespace {

// A reply that hands out its body in 64 KiB steps on the event loop, as a slow server would.
class ScriptedReply : public QNetworkReply {
 public:
  // The first step waits for the event loop, so the caller can connect its handlers before a
  // signal comes. Unbuffered keeps QIODevice from holding bytes that bytesAvailable() would not
  // count.
  ScriptedReply(const QNetworkRequest& request, QByteArray body, NetworkError error, bool* aborted,
                QObject* parent)
      : QNetworkReply(parent), aborted(*aborted), body_(std::move(body)) {
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(ReadOnly | Unbuffered);
    QTimer::singleShot(0, this, [this, error] { Step(error); });
  }
  // finished() goes out before abort() returns, and only once: a finished reply ignores the call.
  void abort() override {
    if (isFinished()) return;
    aborted = true;
    setError(OperationCanceledError, QStringLiteral("aborted"));
    setFinished(true);
    Q_EMIT finished();
  }
  qint64 bytesAvailable() const override { return delivered_ - read_; }
  bool isSequential() const override { return true; }

  bool& aborted;

 protected:
  qint64 readData(char* data, qint64 max) override {
    const qint64 count = std::min(max, delivered_ - read_);
    std::memcpy(data, body_.constData() + read_, size_t(count));
    read_ += count;
    return count;
  }

 private:
  void Step(NetworkError error) {
    if (aborted) return;
    if (error != NoError) {
      setError(error, QStringLiteral("failed"));
      setFinished(true);
      Q_EMIT finished();
      return;
    }
    // A body of 1 MiB takes 16 steps. One byte more takes a 17th, whose progress signal reports
    // 1048577 and makes the fetch abort. The total of -1 means an unknown length, so only the
    // received count can trip the cap.
    delivered_ = std::min<qint64>(body_.size(), delivered_ + 64 * 1024);
    Q_EMIT downloadProgress(delivered_, -1);
    // The progress handler may have aborted the reply, which has then finished already.
    if (aborted) return;
    Q_EMIT readyRead();
    if (delivered_ < body_.size()) {
      QTimer::singleShot(0, this, [this, error] { Step(error); });
      return;
    }
    setFinished(true);
    Q_EMIT finished();
  }

  QByteArray body_;
  qint64 delivered_ = 0;
  qint64 read_ = 0;
};

class ScriptedManager : public QNetworkAccessManager {
 public:
  QByteArray body;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  std::vector<QNetworkRequest> requests;
  // The reply, until the fetch releases it.
  QPointer<ScriptedReply> last;
  bool aborted = false;

 protected:
  QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override {
    requests.push_back(request);
    // The body and error are read here, so a test sets them before it starts the fetch.
    last = new ScriptedReply(request, body, error, &aborted, this);
    return last;
  }
};

// A red PNG. padTo is the body length to reach in bytes; a value below the picture's own length
// adds nothing.
QByteArray Png(int width, int height, int padTo = 0) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // Bytes after the end chunk do not change the picture, only the body's length.
  if (padTo > bytes.size()) bytes.append(QByteArray(padTo - bytes.size(), '\0'));
  return bytes;
}

TEST(AvatarDownloadTest, TakesOnlyAWholeSmallPictureOverHttps) {
  struct Case {
    const char* what;
    const char* url;
    QByteArray body;
    QNetworkReply::NetworkError error;
    // Whether a request reaches the manager at all; shown tells whether the picture is handed
    // over.
    bool asked;
    bool shown;
  };
  const Case cases[] = {
      {"picture", "https://pics.example.com/a.png", Png(8, 6), QNetworkReply::NoError, true, true},
      {"at the cap", "https://pics.example.com/a.png", Png(8, 6, int(kAvatarMaxBytes)),
       QNetworkReply::NoError, true, true},
      {"over the cap", "https://pics.example.com/a.png", Png(8, 6, int(kAvatarMaxBytes) + 1),
       QNetworkReply::NoError, true, false},
      {"not a picture", "https://pics.example.com/a.png", "<html>", QNetworkReply::NoError, true,
       false},
      {"failed", "https://pics.example.com/a.png", Png(8, 6), QNetworkReply::HostNotFoundError,
       true, false},
      {"http", "http://pics.example.com/a.png", Png(8, 6), QNetworkReply::NoError, false, false},
      {"file", "file:///etc/passwd", Png(8, 6), QNetworkReply::NoError, false, false},
      {"empty", "", Png(8, 6), QNetworkReply::NoError, false, false},
  };
  for (const Case& c : cases) {
    ScriptedManager manager;
    manager.body = c.body;
    manager.error = c.error;
    QObject context;
    std::optional<QImage> shown;
    FetchAvatarPicture(
        c.url, &context, [&](const QImage& picture) { shown = picture; }, &manager);
    // The request is made inside the call, so the count is final before the event loop runs.
    ASSERT_EQ(manager.requests.size(), c.asked ? 1u : 0u) << c.what;
    if (c.asked) {
      // A redirect may not leave https.
      EXPECT_EQ(manager.requests[0].attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                int(QNetworkRequest::NoLessSafeRedirectPolicy));
      // Every reply is released, whatever came of it.
      ASSERT_TRUE(zarn::test::RunQtUntil([&] { return manager.last.isNull(); })) << c.what;
    }
    EXPECT_EQ(shown.has_value(), c.shown) << c.what;
    if (shown) {
      EXPECT_EQ(shown->size(), QSize(8, 6));
    }
    // Only the size cap aborts. A failed or unreadable body runs to its end and is dropped in the
    // finished() handler.
    EXPECT_EQ(manager.aborted, std::string(c.what) == "over the cap") << c.what;
  }
}

TEST(AvatarDownloadTest, NothingArrivesOnceItsReceiverIsGone) {
  ScriptedManager manager;
  manager.body = Png(8, 6);
  auto context = std::make_unique<QObject>();
  bool shown = false;
  FetchAvatarPicture(
      "https://pics.example.com/a.png", context.get(), [&](const QImage&) { shown = true; },
      &manager);
  // Gone before the reply's first step: the download still runs to its end and is released, but
  // its picture is dropped.
  context.reset();
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return manager.last.isNull(); }));
  EXPECT_FALSE(shown);
}

}  // namespace
