#pragma once

#include "zarn/display/guiparts/GuiParts.h"

namespace zarn {

// The widgets of this library as GUI parts (the agent's window comes from the module).
GuiParts MakeGuiPartsQt();

// Installs the widgets of this library as the process's GUI parts (see GuiParts.h): the module
// does it when the core opens it, and programs and tests that link this library directly call it
// before they use the parts.
void InstallGuiPartsQt();

}  // namespace zarn
