#include "Screenshot.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace zarn::test {
namespace {

constexpr int kChannelTolerance = 8;
constexpr double kDifferentShare = 0.005;

bool UpdateReferences() {
  const char* value = std::getenv("ZARN_UI_UPDATE_REFERENCES");
  return value && std::strcmp(value, "1") == 0;
}

QString OutputDir() {
  const QString dir = QDir::current().absoluteFilePath(QStringLiteral("screenshot-failures"));
  QDir().mkpath(dir);
  return dir;
}

int ChannelDistance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

}  // namespace

::testing::AssertionResult GrabAndCompare(QWidget* widget, const std::string& name) {
  const QImage actual = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QString reference =
      QStringLiteral(ZARN_UI_SCREENSHOT_DIR "/") + QString::fromStdString(name) + ".png";
  if (UpdateReferences()) {
    if (!actual.save(reference))
      return ::testing::AssertionFailure() << "could not write " << reference.toStdString();
    return ::testing::AssertionSuccess() << "rewrote " << reference.toStdString();
  }

  const QString actualPath = OutputDir() + "/" + QString::fromStdString(name) + ".actual.png";
  QImage expected(reference);
  if (expected.isNull()) {
    actual.save(actualPath);
    return ::testing::AssertionFailure()
           << "no reference " << reference.toStdString() << "; the grab is in "
           << actualPath.toStdString() << " (ZARN_UI_UPDATE_REFERENCES=1 writes it)";
  }
  expected = expected.convertToFormat(QImage::Format_ARGB32);
  if (expected.size() != actual.size()) {
    actual.save(actualPath);
    return ::testing::AssertionFailure()
           << name << ": size " << actual.width() << "x" << actual.height() << ", reference "
           << expected.width() << "x" << expected.height() << "; the grab is in "
           << actualPath.toStdString();
  }

  QImage diff(actual.size(), QImage::Format_ARGB32);
  int64_t different = 0;
  int worst = 0;
  for (int y = 0; y < actual.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const QRgb* e = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
    QRgb* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      const int distance = ChannelDistance(a[x], e[x]);
      worst = std::max(worst, distance);
      if (distance > kChannelTolerance) {
        ++different;
        d[x] = qRgb(255, 0, 0);
      } else {
        const int grey = 191 + qGray(e[x]) / 4;
        d[x] = qRgb(grey, grey, grey);
      }
    }
  }
  const int64_t pixels = int64_t(actual.width()) * actual.height();
  if (double(different) <= kDifferentShare * double(pixels)) return ::testing::AssertionSuccess();

  const QString diffPath = OutputDir() + "/" + QString::fromStdString(name) + ".diff.png";
  actual.save(actualPath);
  diff.save(diffPath);
  return ::testing::AssertionFailure()
         << name << ": " << different << " of " << pixels << " pixels differ by more than "
         << kChannelTolerance << " (largest " << worst << "); grab " << actualPath.toStdString()
         << ", difference " << diffPath.toStdString() << ", reference " << reference.toStdString();
}

}  // namespace zarn::test
