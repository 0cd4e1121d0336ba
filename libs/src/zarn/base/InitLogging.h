#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// Daily log files kept per process kind.
inline constexpr int32_t kLogFilesKept = 7;

// Sets up the process's logging once, early in start-up: records the kind of process, installs
// the daily-file sink ("<kind>_yyyy_mm_dd.log") and the rules-file watcher ("<kind>Logger.cfg")
// for the log directory of that kind into the process logger, replacing any earlier sinks. The
// rules are read at once, so components created afterwards get their thresholds. Nothing is
// created on disk until the first entry is written.
//
// Service-side processes pass service = true and the kind "Service"; every other role false and
// "Agent". The application start-up passes "Connect" as the application name.
void InitLogging(bool service, const std::string& applicationName, const std::string& kind);

// The log directory of either kind, whatever kind this process is ("/" separated, no trailing
// separator): for the service side the executable's folder followed by "/../Logs"; for the user
// side the user's data folder ($XDG_DATA_HOME, else ~/.local/share) followed by
// "/Zarn Desktop/<application name>/Logs". The temporary directory stands in when the
// executable's path or the data folder is unknown. The environment variable ZARN_LOG_DIR, when
// set, names the directory of both kinds instead (tests and local runs).
std::string GetLogDirectory(bool service);

// The log directory of the kind InitLogging recorded (the user side before it ran).
std::string GetCurrentLogDirectory();

}  // namespace zarn
