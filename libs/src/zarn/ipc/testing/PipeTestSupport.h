#pragma once

#include <functional>
#include <string>

#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn::test {

// Points the pipe folder ($ZARN_PIPE_DIR) at a fresh temporary folder for the scope's lifetime
// and removes it afterwards, so tests never meet each other's sockets.
class ScopedPipeDirectory {
 public:
  ScopedPipeDirectory();
  ~ScopedPipeDirectory();
  ScopedPipeDirectory(const ScopedPipeDirectory&) = delete;
  ScopedPipeDirectory& operator=(const ScopedPipeDirectory&) = delete;

 private:
  ScopedTempDir root_;
  std::string previous_;
  bool had_previous_ = false;
};

// Creates the process's QCoreApplication on first use (on the calling thread, which becomes the
// Qt main thread).
void EnsureQtApplication();

// Runs the Qt event loop until `done` is true or `timeout_ms` passed; true when done.
bool RunQtUntil(const std::function<bool()>& done, int timeout_ms = 20000);

// Runs the Qt event loop until every event posted so far (and those they post, for a few
// rounds) has been handled.
void DrainQtEvents();

}  // namespace zarn::test
