/*
 * Answers version queries from the simulated system and keeps one process-wide no-execute choice
 * for the driver. ExInitializeDriverRuntime switches it on, the two ExDefault functions derive
 * their answers from it, and ResetDriverRuntime clears it. A driver must opt in before asking for
 * defaults, since values already returned do not change.
 */
#include "wdk/Rtl.h"

#include <mutex>

#include "win32/SystemInfoSim.h"
#include "win32/internal/Call.h"

namespace wdk {

namespace {

struct RuntimeState {
  std::mutex mutex;
  bool poolNx = false;
};

// Never deleted, so the state stays usable while other static objects are destroyed at exit.
RuntimeState& R() {
  static auto* state = new RuntimeState;
  return *state;
}

}  // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW versionInformation) {
  win32::detail::ApiCall call("RtlGetVersion");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  // The caller must set the size field beforehand; a zeroed or longer structure is refused and
  // left unwritten.
  if (!versionInformation || versionInformation->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW))
    return call.Return(STATUS_INVALID_PARAMETER);
  const win32::sim::OsVersion version = win32::sim::GetOsVersion();
  versionInformation->dwMajorVersion = version.major;
  versionInformation->dwMinorVersion = version.minor;
  versionInformation->dwBuildNumber = version.build;
  versionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  versionInformation->szCSDVersion[0] = 0;
  return call.Return(STATUS_SUCCESS);
}

void ExInitializeDriverRuntime(ULONG runtimeFlags) {
  win32::detail::ApiCall call("ExInitializeDriverRuntime");
  std::lock_guard lock(R().mutex);
  // Only ever switches on: a later call without the flag keeps the opt-in.
  if (runtimeFlags & DrvRtPoolNxOptIn) R().poolNx = true;
  call.Return(0);
}

POOL_TYPE ExDefaultNonPagedPoolType() {
  std::lock_guard lock(R().mutex);
  return R().poolNx ? NonPagedPoolNx : NonPagedPool;
}

ULONG ExDefaultMdlProtection() {
  std::lock_guard lock(R().mutex);
  return R().poolNx ? MdlMappingNoExecute : 0;
}

namespace sim::detail {
// A new driver starts without its opt-ins.
void ResetDriverRuntime() {
  std::lock_guard lock(R().mutex);
  R().poolNx = false;
}
}  // namespace sim::detail

}  // namespace wdk
