#pragma once

#include <string>

#include "zarn/base/Logger.h"
#include "zarn/net/core/ConnectTokens.h"

namespace zarn {

// The name of the archive of log folders that support asks for.
inline constexpr char kDiagnosticArchiveName[] = "ZarnConnectDiagLogs.zip";

// Builds the diagnostic archive: writes the header lines to the log, rewrites the performance
// trace, and packs the per-user log directory under "agent" and the service's log directory
// under "service" (a folder recursively, a file alone, a missing one not at all; links are not
// followed) into kDiagnosticArchiveName inside a new temporary folder of its own. The folder
// (mode 0700) and the archive (mode 0600) are readable by the process's user only.
//
// On success sets `outputPath` to the archive's path and returns true; the caller owns the folder
// from then on. On failure returns false and leaves nothing behind. Runs on the caller's thread,
// which it blocks for the header pause and the packing; builds on several threads at once use
// their own folders and pack one after the other.
bool CreateDiagnosticArchive(const std::string& deviceId, std::string& outputPath);

// What the service runs when the cloud asks for the device's logs: builds the archive, uploads
// it to the cloud under `nonce` with the device token, and removes the archive and its folder
// whatever the result. True only when the cloud accepted it (status 200-299). Logs on `log`
// "Uploading diagnostic archive: <path>", then "Diagnostic logs uploaded successfully" or
// "Diagnostic upload failed: <result>"; "Failed to generate diagnostic archive" when no archive
// could be built. Blocks the calling thread (a pool thread) for the whole upload, up to 300 s.
bool UploadDiagnosticArchive(const LogComponentPtr& log, const std::string& deviceId,
                             const ConnectToken& token, const std::string& nonce);

// Logs "Connect Version: <version>" and "Quelm Id: <deviceId>" at INFO on the component "diag"
// and returns once both lines are in the log files (after a pause of 100 ms).
void LogDiagnosticHeader(const std::string& deviceId);

// Writes the process's performance trace to "perf.trace" in the per-user log directory, a trace
// without events when none is being recorded. False when the file cannot be written.
bool SavePerfTraceFile();

}  // namespace zarn
