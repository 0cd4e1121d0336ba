#include "WindowShape.h"

#include <QImage>
#include <QLayout>
#include <QRegion>
#include <QWidget>
#include <vector>

#include "win32/Dwm.h"

namespace {

// Alpha above this covers more than half of what lies below: shown as drawn.
constexpr int kShownAlpha = 128;

}  // namespace

bool DesktopComposes() {
  win32::BOOL enabled = win32::TRUE;
  return win32::DwmIsCompositionEnabled(&enabled) != win32::S_OK || enabled;
}

void ShapeToDrawnPixels(QWidget* window) {
  if (DesktopComposes()) {
    if (!window->mask().isEmpty()) window->clearMask();
    return;
  }
  const QSize size = window->size();
  if (size.isEmpty()) return;
  // A window not shown yet has its children laid out only now.
  window->ensurePolished();
  if (window->layout()) window->layout()->activate();
  // As a grab draws it (children with their effects, whatever shape it has now).
  QImage image = window->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // The mask is in the window's own pixels, on a scaled screen too.
  if (image.size() != size) image = image.scaled(size);
  // One band of rectangles per row, left to right: the order QRegion::setRects takes.
  std::vector<QRect> runs;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int start = -1;
    for (int x = 0; x <= image.width(); ++x) {
      const bool shown = x < image.width() && qAlpha(row[x]) > kShownAlpha;
      if (shown && start < 0) start = x;
      if (!shown && start >= 0) {
        runs.emplace_back(start, y, x - start, 1);
        start = -1;
      }
    }
  }
  QRegion region;
  region.setRects(runs.data(), static_cast<int>(runs.size()));
  // An empty mask would remove the shape and show the whole window: keep one pixel outside it.
  if (region.isEmpty()) region = QRegion(-1, -1, 1, 1);
  window->setMask(region);
}
