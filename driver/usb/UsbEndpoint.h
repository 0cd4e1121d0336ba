#pragma once

// One endpoint of an emulated device: its queue of URBs from the USB stack and how each kind of
// URB is served. HID report descriptors are answered here; class and vendor control transfers
// and interrupt OUT data go to user mode; control IN transfers wait for user mode's answer;
// interrupt IN URBs take the data user mode pushed ahead, or wait for it.

#include "DriverSupport.h"
#include "UsbDeviceManager.h"
#include "zarn/usb/zarn.usb.nanopb.h"

namespace zarn::usbdriver {

// The most IN data items an endpoint keeps for URBs to come: a peer pushing without end drops
// its oldest ones.
inline constexpr ULONG kMaxInData = 64;
// The most bytes of data one transfer carries to user mode (the message's bound).
inline constexpr size_t kMaxTransferData = 1024;

struct UsbEndpoint {
  PoolBuffer descriptor;  // 7 bytes; zero for the default endpoint
  ULONG isDefault;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
  WDFQUEUE queue;
  WDFQUEUE deferred;  // interrupt IN endpoints
  UDECXUSBENDPOINT endpoint;
  UsbInterface* iface;
  EmulatedUsbDevice* device;
  RingQueue inData;                 // of PoolBuffer*
  DriverHashTable transferRequests; // transfer id -> UsbTransfer* (one reference)
  WDFSPINLOCK lock;
  ULONG transferCounter;
  // Requests forwarded to the deferred queue and not taken back: 0 means none waits there (a
  // cancelled one may leave it above the truth, never below).
  ULONG deferredCount;
};

// From a 7-byte endpoint descriptor; null when out of memory.
UsbEndpoint* UsbEndpointCreate(const UCHAR* descriptor);
UsbEndpoint* UsbEndpointCreateDefault();
// Its queues and the class extension's endpoint on its device.
NTSTATUS UsbEndpointActivate(UsbEndpoint* endpoint);
// Completes every URB it still holds with STATUS_CANCELLED, deletes its queues and frees it.
void UsbEndpointDestroy(UsbEndpoint* endpoint);

// User mode answers a control transfer of the endpoint.
void CompleteTransferRequest(UsbEndpoint* endpoint, const zarn_usb_proto_UsbTransferMessage& message);
// User mode pushes IN data for the endpoint's URBs.
void CompleteInTransfer(UsbEndpoint* endpoint, const zarn_usb_proto_UsbTransferMessage& message);

}  // namespace zarn::usbdriver
