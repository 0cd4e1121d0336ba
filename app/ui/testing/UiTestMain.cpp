// The main of the agent windows' tests: the widgets application the agent itself makes (its
// scaling by the screen's dots per inch), with the style and font the agent gets on an X display
// without a desktop (Fusion, "Sans Serif" 9 points: DejaVu Sans), offscreen unless
// QT_QPA_PLATFORM names a platform. The screen has 96 dpi unless QT_FONT_DPI says otherwise
// (the texts-fit tests run again at 100, 120 and 144). On "xcb" it first starts a private X
// server, so the same tests run against a real X display.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "testing/UiTestDesktop.h"
#include "testing/XvfbDesktop.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/GuiPartsQt.h"

namespace {
win32::sim::XvfbDesktop* uiTestDesktop = nullptr;
}  // namespace

win32::sim::XvfbDesktop* zarn::test::UiTestDesktop() { return uiTestDesktop; }

// Qt's platform plugins and the font libraries keep their caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Gui.so\nleak:libqoffscreen.so\nleak:libQt5XcbQpa.so\nleak:libfontconfig.so"
         "\nleak:libxcb\nleak:libX11.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  std::unique_ptr<win32::sim::XvfbDesktop> xvfb;
  if (!platform || !*platform) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else if (std::string(platform) == "xcb") {
    std::string why;
    xvfb = win32::sim::XvfbDesktop::Start(1280, 800, &why);
    if (!xvfb) {
      std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
      // Under CI the X run must not pass by skipping.
      return win32::sim::XvfbRequired() ? 1 : 77;
    }
    uiTestDesktop = xvfb.get();
    // The windows paint with the raster engine. Left to itself, the X platform plugin probes GLX,
    // which loads Mesa's software driver; that driver keeps a block it never frees and is
    // unloaded before the leak check, which then reports a leak it cannot name or suppress.
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  }
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  ::setenv("QT_FONT_DPI", "96", 0);
  std::unique_ptr<QCoreApplication> app(zarn::MakeGuiPartsQt().makeApplication(argc, argv));
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSize(9);
  QApplication::setFont(font);
  zarn::ThreadRunnerQt::Main();
  const int result = RUN_ALL_TESTS();
  return result;
}
