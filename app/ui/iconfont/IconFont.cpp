/*
 * Turns a fontconfig family name into a font Qt can use: fontconfig lists the installed fonts of
 * that name, the first file found is registered with Qt, and the family name Qt reports for it is
 * returned. A missing or unloadable font is logged as an error and gives an empty result.
 * GetFontAwesome keeps the outcome in a static, so later calls just set the size.
 */
#include "IconFont.h"

#include <fontconfig/fontconfig.h>

#include <QFontDatabase>
#include <QStringList>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"

namespace {

// The file of the first installed font of `family` (exactly that family: fontconfig's matching
// would hand out a fallback font instead).
std::optional<std::string> FindFontFile(const char* family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  std::optional<std::string> file;
  for (int i = 0; fonts && i < fonts->nfont && !file; ++i) {
    FcChar8* path = nullptr;
    // The path belongs to the pattern, so it is copied into the string before the set is
    // destroyed.
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &path) == FcResultMatch)
      file = reinterpret_cast<const char*>(path);
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return file;
}

}  // namespace

std::optional<QString> RegisterIconFontFamily(const char* fontconfigFamily) {
  const auto log = zarn::Logger::Instance()->CreateComponent("iconfont", {});
  const std::optional<std::string> file = FindFontFile(fontconfigFamily);
  if (!file) {
    log->Log(zarn::Logger::Error, "Icon font {} is not installed; buttons keep their text",
             fontconfigFamily);
    return std::nullopt;
  }
  const int id = QFontDatabase::addApplicationFont(QString::fromStdString(*file));
  // A failed registration gives the id -1, for which Qt returns an empty list, so this may come
  // before the check.
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (id < 0 || families.isEmpty()) {
    log->Log(zarn::Logger::Error, "Icon font {} could not be loaded from {}", fontconfigFamily,
             *file);
    return std::nullopt;
  }
  return families.front();
}

std::optional<QFont> GetFontAwesome(int size) {
  // Once per process, also when it failed: the error is said once.
  static const std::optional<QString> family = RegisterIconFontFamily("FontAwesome");
  if (!family) return std::nullopt;
  QFont font(*family);
  font.setPointSize(size);
  return font;
}
