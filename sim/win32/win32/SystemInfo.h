#pragma once

// Version and system facts of the machine. The computer's names live in machine.json under the
// root (default "ZARN-PC", no domain).

#include "win32/Types.h"

namespace win32 {

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// `size` counts characters: in, the buffer's capacity; out, the length without the terminator,
// or the capacity needed with it when the buffer is too small (ERROR_BUFFER_OVERFLOW).
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);
// As GetComputerNameW; a buffer too small fails with ERROR_MORE_DATA. The DNS domain of a
// machine outside a domain is the empty text.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size);

}  // namespace win32
