#pragma once

// The main of a benchmark of Qt windows: an offscreen widgets application with its main-thread
// runner, over a fresh stand-in root in which the windows' style calls reach the stand-in.

#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "win32/MessagesSim.h"
#include "zarn/base/qt/ThreadRunnerQt.h"

namespace zarn::bench {

// Runs `run` (which returns the exit code) inside the application; `name` names the temporary
// stand-in root, which is removed afterwards.
template <typename F>
int RunOffscreenQtBenchmarks(int argc, char** argv, const char* name, F run) {
  std::string root =
      (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int rc = 0;
  {
    QApplication app(argc, argv);
    zarn::ThreadRunnerQt::Main();
    win32::sim::AcceptForeignWindows(true);
    rc = run();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

}  // namespace zarn::bench
