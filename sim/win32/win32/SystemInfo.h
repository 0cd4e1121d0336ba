#pragma once

// Facts about the machine: its computer name and its processors. The computer name and a
// scripted processor layout are kept under the root, so every process sees the same machine;
// otherwise the processors are read from sysfs.

#include "win32/Types.h"

namespace win32 {

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// On success `size` is the length without the terminator; when the buffer is too small the call
// fails with ERROR_BUFFER_OVERFLOW and `size` is the length needed with the terminator.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);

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
// processors. `length` is the buffer's size in bytes on entry and the bytes written (or, with
// ERROR_INSUFFICIENT_BUFFER, needed) on return.
BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length);

}  // namespace win32
