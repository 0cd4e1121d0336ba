#include "zarn/display/GuiPartsQt.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <cstring>

#include "zarn/display/DisplayShieldManagerQt.h"
#include "zarn/display/DisplayWatermarkManagerQt.h"
#include "zarn/display/guiparts/GuiParts.h"

namespace zarn {
namespace {

QCoreApplication* MakeApplication(int& argc, char** argv) {
  // Windows follow the screen's dots per inch as a whole: a screen of 120 or 144 dpi scales
  // every window by 1.25 or 1.5 and keeps their texts at 96 dpi within them. Rounded to whole
  // factors (Qt's default), 120 and 144 dpi would draw larger texts into the same pixels, and the
  // agent's forms, laid out in fixed pixels, would cut them.
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  // The host keeps running when its last window (a watermark, a shield) goes.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  return new QApplication(argc, argv);
}

std::shared_ptr<WatermarkOverlays> MakeWatermarkOverlays(
    const LogComponentPtr& logger, std::unique_ptr<WatermarkStrategy> strategy) {
  return std::make_shared<DisplayWatermarkManagerQt>(logger, std::move(strategy));
}

std::shared_ptr<ScreenShields> MakeScreenShields(const LogComponentPtr& logger) {
  return std::make_shared<DisplayShieldManagerQt>(logger);
}

GuiImage NotAllowedBadge(int side) {
  const QImage badge = QImage(":/res/notallowed.png")
                           .scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  GuiImage image;
  if (badge.isNull()) return image;
  image.width = badge.width();
  image.height = badge.height();
  image.bytesPerLine = static_cast<int32_t>(badge.bytesPerLine());
  image.pixels.resize(size_t(image.bytesPerLine) * size_t(image.height));
  std::memcpy(image.pixels.data(), badge.constBits(), image.pixels.size());
  return image;
}

}  // namespace

GuiParts MakeGuiPartsQt() {
  GuiParts parts;
  parts.makeApplication = &MakeApplication;
  parts.makeWatermarkOverlays = &MakeWatermarkOverlays;
  parts.makeScreenShields = &MakeScreenShields;
  parts.notAllowedBadge = &NotAllowedBadge;
  return parts;
}

void InstallGuiPartsQt() { SetGuiParts(MakeGuiPartsQt()); }

}  // namespace zarn
