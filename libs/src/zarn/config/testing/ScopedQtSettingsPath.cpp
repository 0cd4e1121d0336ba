#include "zarn/config/testing/ScopedQtSettingsPath.h"

#include <QSettings>
#include <QString>

#include "zarn/config/SecureStorage.h"

namespace zarn::test {
namespace {

void SetUserPath(const std::string& path) {
  for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(path));
}

}  // namespace

ScopedQtSettingsPath::ScopedQtSettingsPath() { SetUserPath(dir_.path()); }

// Qt cannot tell the path it had before; settings opened after the scope still stay out of the
// real home, in the removed folder's place.
ScopedQtSettingsPath::~ScopedQtSettingsPath() = default;

std::string ScopedQtSettingsPath::SettingsFile() const {
  return dir_.Join(std::string(kSettingsOrganization) + "/" + kSettingsApplication + ".conf");
}

}  // namespace zarn::test
