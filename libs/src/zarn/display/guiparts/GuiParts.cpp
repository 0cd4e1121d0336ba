#include "zarn/display/guiparts/GuiParts.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "LazyLibrary.h"

namespace zarn {
namespace {

constexpr const char* kModuleName = "libZarnConnectGui.so";

std::atomic<const GuiParts*> g_parts{nullptr};

// The folder of the shared object (or program) that holds this code, with its final slash.
std::string OwnFolder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return {};
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void OpenModule() {
  const std::string path = OwnFolder() + kModuleName;
  void* module = lazy::Open(path.c_str());
  if (!module) return;
  auto* registerParts = lazy::Resolve<void (*)()>(module, "ZarnGui_Register");
  if (!registerParts) {
    std::fprintf(stderr, "Cannot load %s: no ZarnGui_Register\n", path.c_str());
    return;
  }
  registerParts();
}

}  // namespace

void SetGuiParts(const GuiParts& parts) {
  // Installed once, before any use (a program or test installing again gives the same parts).
  static GuiParts installed;
  installed = parts;
  g_parts.store(&installed, std::memory_order_release);
}

const GuiParts* GetGuiParts() {
  if (const GuiParts* parts = g_parts.load(std::memory_order_acquire)) return parts;
  static std::once_flag opened;
  std::call_once(opened, OpenModule);
  return g_parts.load(std::memory_order_acquire);
}

}  // namespace zarn
