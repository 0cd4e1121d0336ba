// The Qt GUI module's entry: the core calls it once, right after opening the module.

#include "zarn/display/GuiPartsQt.h"
#include "zarn/display/guiparts/GuiParts.h"

extern "C" __attribute__((visibility("default"))) void ZarnGui_Register() {
  zarn::InstallGuiPartsQt();
}
