#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/display/WatermarkStrategy.h"
#include "zarn/display/guiparts/WatermarkOverlays.h"
#include "zarn/platform/win/ScreenBlanker.h"

class QCoreApplication;
class SingleInstance;

namespace zarn {

class LocalEndpoint;

// The agent's main window, as the agent role drives it; destroying it closes the window.
class AgentWindow {
 public:
  virtual ~AgentWindow() = default;
  // Opens the pipe to the service; the window's client reconnects by itself from then on.
  virtual void ConnectToService() = 0;
  // Opens an application link ("zdc") as the platform would hand it to the application.
  virtual void OpenLink(const std::string& link) = 0;
};

// Pixels of an image, rows of `width` 32-bit pixels `bytesPerLine` apart.
struct GuiImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerLine = 0;
  std::vector<uint8_t> pixels;
};

// What only the Qt GUI libraries can make. They live in a module of their own beside the core
// library, so that the processes that show no window never load Qt's GUI libraries (and their
// graphics, font and image libraries) at start; the paths that do need them ask here.
struct GuiParts {
  // The widget application (with the quit-on-last-window-closed default turned off).
  QCoreApplication* (*makeApplication)(int& argc, char** argv) = nullptr;
  // The watermark windows over every screen; may be made on any thread once the application
  // exists.
  std::shared_ptr<WatermarkOverlays> (*makeWatermarkOverlays)(
      const LogComponentPtr& logger, std::unique_ptr<WatermarkStrategy> strategy) = nullptr;
  // The black shields of privacy mode, on the Qt main thread.
  std::shared_ptr<ScreenShields> (*makeScreenShields)(const LogComponentPtr& logger) = nullptr;
  // The not-allowed badge scaled to fit a square of `side` pixels, premultiplied RGBA; empty when
  // it cannot be read.
  GuiImage (*notAllowedBadge)(int side) = nullptr;
  // The agent's main window on the Qt main thread, talking to the service at `serviceEndpoint`
  // (not connected yet) and holding the session's single-instance `guard` (already locked) for
  // as long as it lives. Shown at once unless `startMinimized`.
  std::unique_ptr<AgentWindow> (*makeAgentWindow)(const LogComponentPtr& log,
                                                  std::unique_ptr<LocalEndpoint> serviceEndpoint,
                                                  std::unique_ptr<SingleInstance> guard,
                                                  bool startMinimized) = nullptr;
};

// Installs the parts (the module does it when it is opened; programs and tests that link the
// widgets directly do it themselves). The parts stay until the process ends.
void SetGuiParts(const GuiParts& parts);

// The parts; the first call without any installed opens the module "libZarnConnectGui.so" from
// the core library's own folder. Null when the module cannot be opened (said once on stderr with
// the loader's reason): the caller then goes on without windows.
const GuiParts* GetGuiParts();

}  // namespace zarn

// The module's one export: installs its parts with SetGuiParts.
extern "C" void ZarnGui_Register();
