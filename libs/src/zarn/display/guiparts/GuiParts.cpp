#include "zarn/display/guiparts/GuiParts.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "LazyLibrary.h"

namespace zarn {
namespace {

constexpr const char* kModuleName = "libZarnConnectGui.so";

std::atomic<const GuiParts*> g_parts{nullptr};

// Beside the core, which holds this code.
void OpenModule() {
  void* module = lazy::OpenBeside(reinterpret_cast<const void*>(&OpenModule), kModuleName);
  if (!module) return;
  auto* registerParts = lazy::Resolve<void (*)()>(module, "ZarnGui_Register");
  if (!registerParts) {
    std::fprintf(stderr, "Cannot load %s: no ZarnGui_Register\n", kModuleName);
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
