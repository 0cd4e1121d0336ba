#pragma once

// The framework's memory objects and what a request carries beside its buffers: its
// parameters, its output as a memory object and the system's request packet (IRP) under it.

#include "wdk/Io.h"
#include "wdk/Wdf.h"

namespace wdk {

ZARN_WDK_DECLARE_HANDLE(WDFMEMORY);
using win32::LONGLONG;
using PUCHAR = UCHAR*;

enum POOL_TYPE : uint32_t {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512,
};

// A block of `size` bytes owned by the memory object (zero-filled), freed with it. Without a
// parent in the attributes it belongs to the driver. STATUS_INVALID_PARAMETER for a size of 0.
NTSTATUS WdfMemoryCreate(const WDF_OBJECT_ATTRIBUTES* attributes, POOL_TYPE poolType, ULONG tag,
                         size_t size, WDFMEMORY* memory, PVOID* buffer);
// The memory's buffer and its size.
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* size);
// STATUS_BUFFER_TOO_SMALL when `length` bytes at `offset` run past the memory.
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destination, size_t offset, const void* source,
                                 size_t length);
NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY source, size_t offset, void* destination, size_t length);

// The request's output buffer (for an internal request, the buffer the class driver above
// gave) as a memory object that lives as long as the request; STATUS_BUFFER_TOO_SMALL when
// the request has no output buffer.
NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory);

enum WDF_REQUEST_TYPE : uint32_t {
  WdfRequestTypeCreate = 0x0,
  WdfRequestTypeDeviceControl = 0xE,
  WdfRequestTypeDeviceControlInternal = 0xF,
};
struct WDF_REQUEST_PARAMETERS {
  ULONG Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  union {
    struct {
      size_t OutputBufferLength;
      size_t InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
};
inline void WDF_REQUEST_PARAMETERS_INIT(WDF_REQUEST_PARAMETERS* parameters) {
  *parameters = {};
  parameters->Size = sizeof(WDF_REQUEST_PARAMETERS);
}
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters);

// The system's request packet (Io.h).
PIRP WdfRequestWdmGetIrp(WDFREQUEST request);

}  // namespace wdk
