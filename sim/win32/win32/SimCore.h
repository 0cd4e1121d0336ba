#pragma once

// Control side of the stand-in, for tests and the simulated host only: the call journal,
// injected faults, unmodelled calls, open handles, the shared root and the process identity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "win32/Types.h"

namespace win32::sim {

// ---- Journal ------------------------------------------------------------------------------
// Every modelled call except the clock and last-error calls is recorded. With ZARN_SIM_JOURNAL=1
// in the environment (as the process had it at its first call) each record is also appended to
// <root>/journal/<pid>.log; with ZARN_SIM_JOURNAL=0 none is kept in memory (as by
// KeepCallJournal(false)), which the host program sets for itself and its children.
struct CallRecord {
  std::string api = {};
  std::string subject = {};  // the key, value, file, object or device the call was about
  std::string args = {};
  int64_t result = 0;
  DWORD lastError = 0;
  std::thread::id thread = {};
};
// The records of one call (all records when `api` is empty), oldest first.
std::vector<CallRecord> Calls(std::string_view api = {});
void ClearCalls();
// Whether calls are recorded in memory; on unless turned off (or ZARN_SIM_JOURNAL=0), and again
// after Reset(). A benchmark, which reads no journal, turns it off to measure what the calls cost
// without it (ZARN_SIM_JOURNAL=1 still writes each record to the file).
void KeepCallJournal(bool keep);

// ---- Faults -------------------------------------------------------------------------------
// A fault makes the named call fail the way that call reports failure (FALSE/null with the
// last error, or the code as its result). `subject` narrows it to calls about one object.
// Children started by the stand-in read faults from ZARN_SIM_FAULTS, a list
// "api=code[*count][@subject];..." (no count: every call fails).
struct FaultOptions {
  int count = 1;
  std::string subject = {};
};
void FailNext(std::string_view api, uint32_t code, FaultOptions options = {});
void FailAlways(std::string_view api, uint32_t code, std::string subject = {});
void ClearFaults();

// ---- Unmodelled calls ---------------------------------------------------------------------
// Calls and flag combinations the stand-in does not model fail with ERROR_CALL_NOT_IMPLEMENTED
// (or E_NOTIMPL, STATUS_NOT_IMPLEMENTED) and are listed here; ScopedSimRoot fails a test that
// leaves any behind.
std::vector<std::string> Unmodelled();
void ClearUnmodelled();

// ---- Handles ------------------------------------------------------------------------------
struct OpenHandle {
  uintptr_t value = 0;
  std::string kind = {};  // "file", "process", "token", "key", ...
  std::string api = {};   // the call that made it
  std::string subject = {};
};
// Open handles, then memory the stand-in handed out and not yet got back (SIDs, environment
// blocks, views, LocalAlloc and WTS buffers).
std::vector<OpenHandle> OpenHandles();

// ---- Shared root --------------------------------------------------------------------------
// $ZARN_SIM_ROOT, else $XDG_RUNTIME_DIR/zarn-sim, else zarn-sim-<uid> in the temp directory.
// Created owner-only on first use.
std::filesystem::path Root();

// Clears this process's stand-in state: handles, scripts, faults (then reads ZARN_SIM_FAULTS
// again), journal, unmodelled list and the identity set by SetIdentity. Files under the root
// stay.
void Reset();

// For a test's lifetime: ZARN_SIM_ROOT points at a fresh owner-only temporary folder, the
// stand-in is Reset(); at the end any unmodelled call fails the test, the stand-in is reset
// again, the variable restored and the folder removed. Defined in zarn_sim_win32_testing.
class ScopedSimRoot {
 public:
  ScopedSimRoot();
  ~ScopedSimRoot();
  ScopedSimRoot(const ScopedSimRoot&) = delete;
  ScopedSimRoot& operator=(const ScopedSimRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_ = {};
  std::optional<std::string> previous_ = {};
};

// ---- Identity -----------------------------------------------------------------------------
// Who this process runs as. A process the stand-in starts gets its identity through
// ZARN_SIM_IDENTITY; otherwise the process is the console session's user at medium integrity.
constexpr DWORD kIntegrityUntrusted = 0x0000;
constexpr DWORD kIntegrityLow = 0x1000;
constexpr DWORD kIntegrityMedium = 0x2000;
constexpr DWORD kIntegrityHigh = 0x3000;
constexpr DWORD kIntegritySystem = 0x4000;

struct Identity {
  std::string sid = {};  // account SID, "S-1-5-18" for LocalSystem
  std::string user = {};
  std::string domain = {};
  DWORD session = 1;
  DWORD integrity = kIntegrityMedium;  // mandatory label RID
  bool uiAccess = false;
  bool service = false;  // the token holds the SERVICE group (else INTERACTIVE)
  bool elevated = false;
  // A token filtered by user account control: an administrator's account whose Administrators
  // group is left out; its linked token (TokenLinkedToken) is the elevated one.
  bool uacFiltered = false;
  // Group SIDs of the token in order; empty: derived from `service` (SERVICE or INTERACTIVE,
  // then Everyone and Authenticated Users).
  std::vector<std::string> groups = {};
  // Privileges the token holds ("SeTcbPrivilege", ...); empty: LocalSystem holds all.
  std::vector<std::string> privileges = {};

  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity CurrentIdentity();
void SetIdentity(const Identity& identity);
// LocalSystem in session `session`, as the service runs.
Identity LocalSystem(DWORD session = 0);
// The text ZARN_SIM_IDENTITY carries, and back (nullopt when malformed).
std::string EncodeIdentity(const Identity& identity);
std::optional<Identity> DecodeIdentity(std::string_view text);

}  // namespace win32::sim
