// The main of the test programs that show Qt widgets: an offscreen widgets application, with the
// Qt main runner made before any test runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/GuiPartsQt.h"

// Qt's offscreen platform plugin never frees its screen, not even in the application object's
// destructor.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Gui.so\nleak:libqoffscreen.so\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // The widgets come from this program, not from the module beside the core library.
  zarn::InstallGuiPartsQt();
  // Made here, so that a test's own thread never waits for a main loop that is not running.
  zarn::ThreadRunnerQt::Main();
  return RUN_ALL_TESTS();
}
