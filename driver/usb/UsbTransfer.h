#pragma once

// A transfer that user mode has to serve: what the endpoint received from the USB stack (OUT
// data, a control transfer's setup packet) and how it ends. Reference-counted: the endpoint and
// the message queue of its channel each hold one; the last release frees it. Ending it (with
// data or a failure) happens once; later ends are ignored.

#include <atomic>

#include "DriverSupport.h"

namespace zarn::usbdriver {

enum class UsbTransferKind : UCHAR { kControl = 0, kBulk = 1, kInterrupt = 2 };

struct UsbSetupValues {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};

struct UsbTransfer;
using UsbTransferCompletion = void (*)(UsbTransfer* transfer, NTSTATUS status, void* context);

struct UsbTransfer {
  std::atomic<LONG> references;
  std::atomic<bool> ended;
  USHORT channelId;
  ULONG deviceId;
  LONG transferId;         // running number of its endpoint, from 1
  UCHAR endpointAddress;   // with the direction bit
  UsbTransferKind kind;
  UsbSetupValues setup;    // control transfers only
  PoolBuffer data;         // OUT data (may be empty)
  UsbTransferCompletion completion;
  void* completionContext;
  WDFREQUEST request;      // the URB of a control IN transfer waiting for user mode
  std::atomic<bool> urbCancelled;  // its sender cancelled that URB: it is completed
};

// A transfer with one reference and a copy of the data; null when out of memory.
UsbTransfer* UsbTransferCreate(USHORT channelId, ULONG deviceId, LONG transferId,
                               UCHAR endpointAddress, UsbTransferKind kind,
                               const UsbSetupValues* setup, const void* data, size_t size,
                               UsbTransferCompletion completion, void* completionContext);
void UsbTransferAddRef(UsbTransfer* transfer);
void UsbTransferRelease(UsbTransfer* transfer);
// Ends the transfer with a failure status (its completion runs once).
void UsbTransferFail(UsbTransfer* transfer, NTSTATUS status);

}  // namespace zarn::usbdriver
