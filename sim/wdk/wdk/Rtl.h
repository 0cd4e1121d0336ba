#pragma once

// The kernel's run-time library beside the pool: the system's version and the driver run-time
// options a driver opts in to at its entry.

#include "wdk/WdfMemory.h"

namespace wdk {

struct RTL_OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;
constexpr ULONG VER_PLATFORM_WIN32_NT = 2;
// The version sim/win32 gives the machine (win32::sim::SetOsVersion); STATUS_INVALID_PARAMETER
// for a size other than the structure's.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW versionInformation);

// Opting in to no-execute non-paged pool: from then on the driver's default non-paged pool type
// is NonPagedPoolNx and its default MDL protection MdlMappingNoExecute.
constexpr ULONG DrvRtPoolNxOptIn = 0x00000001;
constexpr ULONG MdlMappingNoExecute = 0x40000000;
void ExInitializeDriverRuntime(ULONG runtimeFlags);
// The driver's defaults: NonPagedPool and 0 until it opts in.
POOL_TYPE ExDefaultNonPagedPoolType();
ULONG ExDefaultMdlProtection();

}  // namespace wdk
