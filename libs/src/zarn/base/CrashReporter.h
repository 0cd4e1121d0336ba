#pragma once

#include <string>

#include "zarn/base/TimeVal.h"

namespace zarn {

struct CrashReportOptions {
  // Where reports would be uploaded. Reports stay on this machine, so it is kept but not used.
  std::string dsn;
  // "connect@" followed by the application's version.
  std::string release;
  // The crash database: the directory the reports are written to. It must exist.
  std::string databasePath;
};

// Crash reporting of the process. While started, a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) writes one report into the database directory (the signal, the crashing
// thread and its backtrace) before the signal takes its usual course. Nothing is sent anywhere.
class CrashReporter {
 public:
  static CrashReporter& Instance();

  // Starts reporting, replacing an earlier start; logs "Could not initialize crash reporting"
  // at ERROR on the component "cr_sentry" when the database cannot be used.
  void Init(const CrashReportOptions& options);
  // Reports never leave the machine, so there is no upload for consent to allow; the call keeps
  // the start-up sequence of an uploading client.
  void GiveUserConsent();
  // Reports are written when the crash happens; nothing waits to be sent. Always true.
  bool Flush(TimeVal timeout);
  // Stops reporting and puts the earlier signal handlers back. Safe when never started.
  void Close();
};

// The application's start-up step, after InitLogging: only when `sendFeedback` (the shared
// value "SendFeedback") is true, creates the database "crashdumps" in the current log directory
// (owner-only, with its parents), starts the reporter with the release "connect@" + `version`
// and gives consent. Returns whether reporting runs.
bool StartCrashReporting(bool sendFeedback, const std::string& version);

}  // namespace zarn
