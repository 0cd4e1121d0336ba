#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zarn {

// Installing the virtual speaker driver, so that a computer without sound hardware still has a
// render device, while keeping the default render endpoints the user had: Windows tends to make
// a newly installed device the default, so the defaults of each role (console, multimedia,
// communications) are saved before and put back after. A computer with no default render
// endpoint (headless) keeps the new speaker as its default. Blocks the calling thread, at least
// for the settle wait when endpoints are restored. Logs on the component "audiodrv".

inline constexpr char kVirtualSpeakerHardwareId[] = "root\\ZarnDesktopVirtualSpeaker";
inline constexpr uint32_t kVirtualSpeakerSettleMs = 2000;

// "<directory of the executable>/drivers/audio/zarnaudio.inf"; the directory is empty when the
// path has no separator.
std::string VirtualSpeakerInfPath(const std::string& executablePath);

// Installs or updates the driver from the INF beside the running executable; the result is the
// driver installation's (true also when a reboot is needed). Restore failures are only logged.
bool InstallVirtualSpeaker();
// The same with the INF and the settle wait given (the wait gets the milliseconds to wait).
bool InstallVirtualSpeaker(const std::string& infPath,
                           const std::function<void(uint32_t milliseconds)>& wait);

}  // namespace zarn
