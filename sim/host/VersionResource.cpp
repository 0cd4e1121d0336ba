// The program's version resource: the build's version as a fixed file information in the ELF
// section ".zarn_version", where the version calls of sim/win32 (SystemInfo.h) read it, as Windows
// reads the version resource of an executable.

#include "ZarnConnectVersion.h"
#include "win32/SystemInfo.h"

namespace {

constexpr win32::DWORD kVersionMS = (ZARN_VERSION_MAJOR << 16) | ZARN_VERSION_MINOR;
constexpr win32::DWORD kVersionLS = (ZARN_VERSION_PATCH << 16) | ZARN_VERSION_TWEAK;

}  // namespace

extern "C" __attribute__((used, section(".zarn_version")))
const win32::VS_FIXEDFILEINFO kZarnConnectVersion = {
    win32::VS_FFI_SIGNATURE,
    win32::VS_FFI_STRUCVERSION,
    kVersionMS,
    kVersionLS,
    kVersionMS,
    kVersionLS,
    0x3F,
    0,
    win32::VOS_NT_WINDOWS32,
    win32::VFT_APP,
    0,
    0,
    0,
};
