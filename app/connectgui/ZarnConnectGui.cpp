// The Qt GUI module's entry: the core calls it once, right after opening the module.

#include "MainWindow.h"
#include "zarn/display/GuiPartsQt.h"
#include "zarn/display/guiparts/GuiParts.h"

extern "C" __attribute__((visibility("default"))) void ZarnGui_Register() {
  zarn::GuiParts parts = zarn::MakeGuiPartsQt();
  parts.makeAgentWindow = &MakeAgentMainWindow;
  zarn::SetGuiParts(parts);
}
