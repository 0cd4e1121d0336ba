#pragma once

namespace zarn {

// Brings the first top-level window of this process to the front, as a program switch rather
// than an alt-tab one. Does nothing when the process has no top-level window.
void BringProcessWindowToFront();

}  // namespace zarn
