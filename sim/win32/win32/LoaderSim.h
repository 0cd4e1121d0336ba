#pragma once

#include <map>
#include <string>

#include "win32/Loader.h"
#include "win32/SimCore.h"

namespace win32::sim {

// Makes a module loadable by name (case-insensitive, "nvEncodeAPI64.dll") with these exports.
void RegisterModule(const std::string& name, std::map<std::string, FARPROC> exports);
// Backs a module name by a real shared object, opened with dlopen by its bare soname (so only
// from the system library directories). The module lives in `folder` (a load by path finds it
// there only), else in the system directory.
void MapRealLibrary(const std::string& name, const std::string& soname,
                    const std::string& folder = {});
// As on systems that lack the DLL or one of its exports. Reset() shows them again.
void HideModule(const std::string& name);
void HideExport(const std::string& module, const std::string& procName);
// Modules loaded and not freed, by name.
std::map<std::string, int> LoadedModules();

}  // namespace win32::sim
