// What the Qt GUI module calls in the core that no path of the core calls itself. The core's link
// keeps only the objects its own code reaches, so these are reached from here; the module's link
// (--no-undefined) names any that is still missing.

#include "win32/Processes.h"
#include "zarn/net/SharingUrl.h"

namespace {

// The agent window's share link.
[[gnu::used]] constexpr void (zarn::SharingUrl::*kSharingUrl)() = &zarn::SharingUrl::Reset;
// The settings dialog's configuration wizard.
[[gnu::used]] constexpr win32::BOOL (*kShellExecute)(win32::SHELLEXECUTEINFOW*) =
    &win32::ShellExecuteExW;

}  // namespace
