#pragma once

#include <string>

#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn::test {

// Points the user-scope Qt settings of this process at a fresh temporary folder for the scope's
// lifetime, so tests never touch the settings in the real home. The service's settings file is
// SettingsFile() there.
class ScopedQtSettingsPath {
 public:
  ScopedQtSettingsPath();
  ~ScopedQtSettingsPath();
  ScopedQtSettingsPath(const ScopedQtSettingsPath&) = delete;
  ScopedQtSettingsPath& operator=(const ScopedQtSettingsPath&) = delete;

  const std::string& path() const { return dir_.path(); }
  // The file the service's settings (organisation "Zarn Desktop", application "Connect") use.
  std::string SettingsFile() const;

 private:
  ScopedTempDir dir_;
};

}  // namespace zarn::test
