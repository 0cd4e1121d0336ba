#pragma once

// Version and system facts of the machine. The computer's names and a scripted processor layout
// live in machine.json under the root (default "ZARN-PC", no domain, the machine's own
// processors).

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

constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;  // logical processors of the calling thread's group (at most 64)
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
void GetSystemInfo(SYSTEM_INFO* info);

enum LOGICAL_PROCESSOR_RELATIONSHIP {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
};
enum PROCESSOR_CACHE_TYPE { CacheUnified = 0, CacheInstruction = 1, CacheData = 2, CacheTrace = 3 };
struct CACHE_DESCRIPTOR {
  BYTE Level;
  BYTE Associativity;
  WORD LineSize;
  DWORD Size;
  PROCESSOR_CACHE_TYPE Type;
};
constexpr BYTE LTP_PC_SMT = 0x1;  // ProcessorCore.Flags: the core runs more than one thread

struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
  ULONG_PTR ProcessorMask;
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  union {
    struct {
      BYTE Flags;
    } ProcessorCore;
    struct {
      DWORD NodeNumber;
    } NumaNode;
    CACHE_DESCRIPTOR Cache;
    ULONGLONG Reserved[2];
  };
};
static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == 32);

// One record per core, then one per package and one NUMA node, for the first 64 logical
// processors: a layout set under the root, else the machine's own (sysfs). `length` is the
// buffer's size in bytes on entry and the bytes written (or, with ERROR_INSUFFICIENT_BUFFER,
// needed) on return.
BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length);

}  // namespace win32
