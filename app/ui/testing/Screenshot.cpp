/*
 * Renders a widget to a picture and judges it against a stored PNG, or overwrites that PNG when
 * the environment asks for it. The comparison makes two masks of the picture: pixels that differ
 * from the reference, and pixels the reference draws in something other than its background. Each
 * mask becomes a summed-area table, so the number of set pixels in any rectangle costs four
 * lookups. The same tables then serve three checks in turn: the whole picture, each visible
 * child's rectangle and, when no child failed, a grid of tiles. Pictures of the grab and of the
 * difference are written only on failure.
 */
#include "Screenshot.h"

#include <QDir>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zarn::test {
namespace {

// Used twice: a pixel differs when it is more than 8 off the reference, and counts as drawn when
// the reference is more than 8 off its own background. A distance of exactly 8 is neither.
constexpr int kChannelTolerance = 8;
// Shares of the reference's drawn pixels that may differ: in the whole picture, and inside one
// widget's rectangle (with a floor, so that antialiasing noise on a nearly empty widget passes).
constexpr double kWholeShare = 0.01;
constexpr double kWidgetShare = 0.02;
// The whole-picture check can fail from 3 differing pixels on; a widget or tile fails only above
// its limit, which is never below 3.
constexpr int64_t kWidgetFloor = 3;
// The side of the squares the picture is also checked in, for widgets that went missing.
constexpr int kTile = 32;

// Only the exact value "1" switches to rewriting; unset or any other value compares.
bool UpdateReferences() {
  const char* value = std::getenv("ZARN_UI_UPDATE_REFERENCES");
  return value && std::strcmp(value, "1") == 0;
}

// Relative to the working directory of the test process. The directory is created here because
// QImage::save does not create missing ones.
QString OutputDir() {
  const QString dir = QDir::current().absoluteFilePath(QStringLiteral("screenshot-failures"));
  QDir().mkpath(dir);
  return dir;
}

// The largest single channel difference, not the sum: channels off by 6, 7 and 0 give 7, which is
// within the tolerance.
int ChannelDistance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// The reference's most frequent colour: what the window shows where nothing is drawn.
QRgb Background(const QImage& image) {
  QHash<QRgb, int64_t> counts;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) ++counts[row[x]];
  }
  QRgb best = 0;
  // Starts below any real count, so the first colour always replaces it; an empty image returns 0.
  int64_t bestCount = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > bestCount) {
      best = it.key();
      bestCount = it.value();
    }
  return best;
}

// Summed-area table of a 0/1 mask, for counts inside any rectangle.
class Counts {
 public:
  // One extra row and column of zeros at the top and left let rectangles touching those edges be
  // counted without a special case.
  Counts(int width, int height) : width_(width), sums_(size_t(width + 1) * (height + 1), 0) {}
  // Must run once before In(). Goes row by row, left to right, since each cell builds on the ones
  // above and to its left; the mask holds width times height entries in that same order.
  void Finish(const std::vector<uint8_t>& mask, int height) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width_; ++x)
        At(x + 1, y + 1) = mask[size_t(y) * width_ + x] + At(x, y + 1) + At(x + 1, y) - At(x, y);
  }
  // The rectangle must lie inside the picture, so callers intersect it first. QRect::right() is
  // the last column inside, hence the + 1. For a one-row mask 1,0,1 the sums are 0,1,1,2, and
  // columns 1 to 2 give 2 - 1 = 1.
  int64_t In(const QRect& r) const {
    return At(r.right() + 1, r.bottom() + 1) - At(r.left(), r.bottom() + 1) -
           At(r.right() + 1, r.top()) + At(r.left(), r.top());
  }

 private:
  int64_t& At(int x, int y) { return sums_[size_t(y) * (width_ + 1) + x]; }
  int64_t At(int x, int y) const { return sums_[size_t(y) * (width_ + 1) + x]; }
  int width_;
  std::vector<int64_t> sums_;
};

}  // namespace

::testing::AssertionResult GrabAndCompare(QWidget* widget, const std::string& name) {
  const QPixmap grabbed = widget->grab();
  // Widget geometry is in logical pixels but the grab is in device pixels; this factor converts
  // the children's rectangles below.
  const qreal ratio = grabbed.devicePixelRatio();
  // Both pictures are brought to this 32-bit format so that their rows can be read as QRgb and
  // compared channel by channel.
  const QImage actual = grabbed.toImage().convertToFormat(QImage::Format_ARGB32);
  const QString reference =
      QStringLiteral(ZARN_UI_SCREENSHOT_DIR "/") + QString::fromStdString(name) + ".png";
  if (UpdateReferences()) {
    if (!actual.save(reference))
      return ::testing::AssertionFailure() << "could not write " << reference.toStdString();
    return ::testing::AssertionSuccess() << "rewrote " << reference.toStdString();
  }

  const QString actualPath = OutputDir() + "/" + QString::fromStdString(name) + ".actual.png";
  QImage expected(reference);
  // Null when the file is missing or cannot be decoded. The grab is kept so that it can be looked
  // at.
  if (expected.isNull()) {
    actual.save(actualPath);
    return ::testing::AssertionFailure()
           << "no reference " << reference.toStdString() << "; the grab is in "
           << actualPath.toStdString() << " (ZARN_UI_UPDATE_REFERENCES=1 writes it)";
  }
  expected = expected.convertToFormat(QImage::Format_ARGB32);
  // The loops below use one index for both pictures, so equal sizes are a precondition and not
  // just a check.
  if (expected.size() != actual.size()) {
    actual.save(actualPath);
    return ::testing::AssertionFailure()
           << name << ": size " << actual.width() << "x" << actual.height() << ", reference "
           << expected.width() << "x" << expected.height() << "; the grab is in "
           << actualPath.toStdString();
  }

  const int width = actual.width();
  const int height = actual.height();
  // Taken from the reference, so the drawn counts, and with them the limits, do not depend on what
  // the grab shows.
  const QRgb background = Background(expected);
  std::vector<uint8_t> differs(size_t(width) * height, 0);
  std::vector<uint8_t> drawn(size_t(width) * height, 0);
  QImage diff(actual.size(), QImage::Format_ARGB32);
  int worst = 0;
  for (int y = 0; y < height; ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const QRgb* e = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
    QRgb* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      drawn[i] = ChannelDistance(e[x], background) > kChannelTolerance;
      const int distance = ChannelDistance(a[x], e[x]);
      worst = std::max(worst, distance);
      if (distance > kChannelTolerance) {
        differs[i] = 1;
        d[x] = qRgb(255, 0, 0);
      } else {
        // Squeezes the reference into light greys, 191 for black up to 254 for white, so that the
        // red pixels stand out.
        const int grey = 191 + qGray(e[x]) / 4;
        d[x] = qRgb(grey, grey, grey);
      }
    }
  }
  Counts different(width, height), ink(width, height);
  different.Finish(differs, height);
  ink.Finish(drawn, height);
  const QRect whole(0, 0, width, height);

  std::string failure;
  const int64_t allDifferent = different.In(whole);
  const int64_t allDrawn = ink.In(whole);
  // With 5000 drawn pixels the limit is 50: 49 differing pass, 51 fail.
  if (double(allDifferent) > kWholeShare * double(allDrawn) && allDifferent >= kWidgetFloor)
    failure =
        std::to_string(allDifferent) + " of " + std::to_string(allDrawn) + " drawn pixels differ";
  // The widget whose rectangle holds the largest excess over its own limit.
  std::string worstWidget;
  double worstExcess = 0;
  for (QWidget* child : widget->findChildren<QWidget*>()) {
    // isVisibleTo() also accepts children of a widget that was never shown. Child windows are
    // skipped because a grab does not draw them.
    if (!child->isVisibleTo(widget) || child->isWindow()) continue;
    const QPoint origin = child->mapTo(widget, QPoint(0, 0));
    // Clipped to the picture because the tables hold nothing outside it.
    const QRect r = QRect(QPoint(int(origin.x() * ratio), int(origin.y() * ratio)),
                          QSize(int(child->width() * ratio), int(child->height() * ratio)))
                        .intersected(whole);
    if (r.isEmpty()) continue;
    const int64_t count = different.In(r);
    const int64_t limit =
        std::max<int64_t>(kWidgetFloor, int64_t(kWidgetShare * double(ink.In(r))));
    // Ranked by ratio, so a small broken widget beats a large one: 9 over a limit of 3 gives 3.0,
    // 30 over a limit of 20 gives 1.5. On a tie the earlier child stays.
    const double excess = double(count) / double(limit);
    if (count <= limit || excess <= worstExcess) continue;
    worstExcess = excess;
    worstWidget = std::to_string(count) + " pixels differ in " + child->objectName().toStdString() +
                  " (" + child->metaObject()->className() + ", " + std::to_string(ink.In(r)) +
                  " drawn there)";
  }
  // A widget the grab no longer shows has no rectangle to look in: tiles of the picture catch it.
  if (worstWidget.empty()) {
    // Both loops stop at the first tile over its limit, so the message names one tile only.
    for (int y = 0; y < height && worstWidget.empty(); y += kTile)
      for (int x = 0; x < width && worstWidget.empty(); x += kTile) {
        // Tiles at the right and bottom edges are cut: in a picture 100 wide the last one covers 4
        // columns.
        const QRect tile = QRect(x, y, kTile, kTile).intersected(whole);
        const int64_t count = different.In(tile);
        if (count > std::max<int64_t>(kWidgetFloor, int64_t(kWidgetShare * double(ink.In(tile)))))
          worstWidget = std::to_string(count) + " pixels differ in the " + std::to_string(kTile) +
                        " pixel square at " + std::to_string(x) + "," + std::to_string(y) + " (" +
                        std::to_string(ink.In(tile)) + " drawn there)";
      }
  }
  if (!worstWidget.empty()) failure += (failure.empty() ? "" : "; ") + worstWidget;
  if (failure.empty()) return ::testing::AssertionSuccess();

  // Reached only on failure; a passing comparison leaves no pictures behind.
  const QString diffPath = OutputDir() + "/" + QString::fromStdString(name) + ".diff.png";
  actual.save(actualPath);
  diff.save(diffPath);
  return ::testing::AssertionFailure()
         << name << ": " << failure << " (by more than " << kChannelTolerance << ", largest "
         << worst << "); grab " << actualPath.toStdString() << ", difference "
         << diffPath.toStdString() << ", reference " << reference.toStdString();
}

}  // namespace zarn::test
