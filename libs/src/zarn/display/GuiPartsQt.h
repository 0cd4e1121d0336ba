#pragma once

namespace zarn {

// Installs the widgets of this library as the process's GUI parts (see GuiParts.h): the module
// does it when the core opens it, and programs and tests that link this library directly call it
// before they use the parts.
void InstallGuiPartsQt();

}  // namespace zarn
