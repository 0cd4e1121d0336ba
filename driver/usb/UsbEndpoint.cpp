/*
 * Serves the URBs of an emulated device's endpoints and carries their data to and from user mode.
 * RouteUrb receives a URB from the endpoint's queue and picks a handler by default flag, transfer
 * type and direction. Class and vendor control IN requests wait in transferRequests until
 * CompleteTransferRequest, a cancel, a failure or teardown ends them; OUT data is sent up and
 * completed at once. Interrupt IN works from two sides: CompleteInTransfer stores pushed data in
 * inData, URBs without data go to the deferred queue, and RunDeferredRequests pairs the two. The
 * endpoint's spin lock guards the table, the ring and the counters. An endpoint is created, given
 * its device, activated, and finally destroyed.
 */
#include "UsbEndpoint.h"

#include <cstring>

#include "Driver.h"
#include "UsbDeviceDefinition.h"
#include "UsbTransfer.h"
#include "UsbUserModeChannel.h"

namespace zarn::usbdriver {

namespace {

// These are the values of the low two bits of bmAttributes in a USB endpoint descriptor, so they
// must match what TypeOf returns.
constexpr UCHAR kTypeControl = 0;
constexpr UCHAR kTypeIsochronous = 1;
constexpr UCHAR kTypeBulk = 2;
constexpr UCHAR kTypeInterrupt = 3;
constexpr UCHAR kHidReportDescriptor = 0x22;

// The mask matters because the higher bits of bmAttributes carry other settings for some types: an
// isochronous endpoint may have 0x05, which still gives 1 here.
UCHAR TypeOf(const UsbEndpoint* endpoint) { return endpoint->bmAttributes & 0x03; }
// Bit 7 of the address is the direction: 0x81 is IN endpoint 1, while 0x04 is OUT endpoint 4.
bool IsIn(const UsbEndpoint* endpoint) { return endpoint->bEndpointAddress & 0x80; }

// One piece of IN data: its counted bytes right behind it in the same block, so that each
// report costs one allocation.
PoolBuffer* NewInData(const void* bytes, size_t size) {
  auto* data = static_cast<PoolBuffer*>(PoolAlloc(sizeof(PoolBuffer) + size));
  if (!data) return nullptr;
  // The bytes start right after the header, so data points into this same block and must not be
  // freed on its own. Release the item with FreeInData, which frees header and bytes together.
  data->data = reinterpret_cast<uint8_t*>(data + 1);
  data->size = data->capacity = size;
  if (size) std::memcpy(data->data, bytes, size);
  return data;
}

void FreeInData(void* value) { PoolFree(value); }

UsbEndpoint* Allocate() {
  // No constructor runs, and the flags, counters, table and queue handles are not set here, so the
  // code relies on PoolAlloc returning zeroed memory. The first transfer id being 1 depends on it
  // too.
  auto* endpoint = static_cast<UsbEndpoint*>(PoolAlloc(sizeof(UsbEndpoint)));
  if (!endpoint) return nullptr;
  // The steps run left to right and stop at the first failure. The cleanup below calls both frees
  // whichever step failed, so each must accept a member whose init did not succeed. The lock comes
  // last and therefore needs no cleanup.
  if (!RingQueueInit(&endpoint->inData) || !PoolBufferInit(&endpoint->descriptor, 7) ||
      !NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &endpoint->lock))) {
    RingQueueFree(&endpoint->inData);
    PoolBufferFree(&endpoint->descriptor);
    PoolFree(endpoint);
    return nullptr;
  }
  // UsbEndpointCreate copies straight into the buffer and does not touch size, so the seven bytes
  // are counted as content here.
  endpoint->descriptor.size = 7;
  return endpoint;
}

// A transfer for user mode from the URB's data (a copy); null when out of memory. Control
// transfers carry their setup packet.
UsbTransfer* NewTransfer(UsbEndpoint* endpoint, WDFREQUEST request,
                         const WDF_USB_CONTROL_SETUP_PACKET* setup, const UCHAR* data,
                         ULONG length, UsbTransferCompletion completion) {
  WdfSpinLockAcquire(endpoint->lock);
  // Ids are counted per endpoint, and OUT transfers use them up as well: after two control INs
  // with ids 1 and 2, a control OUT gets 3. The lock keeps two URBs handled at the same time from
  // getting the same id.
  const LONG id = static_cast<LONG>(++endpoint->transferCounter);
  WdfSpinLockRelease(endpoint->lock);
  const EmulatedUsbDevice* device = endpoint->device;
  UsbSetupValues values{};
  if (setup)
    values = {setup->bmRequestType, setup->bRequest, setup->wValue, setup->wIndex, setup->wLength};
  // The endpoint goes in last as the completion's context, which ControlTransferEnded casts back.
  // The presence of a setup packet alone decides between control and interrupt.
  UsbTransfer* transfer = UsbTransferCreate(
      static_cast<USHORT>(device->channelId), device->deviceId, id, endpoint->bEndpointAddress,
      setup ? UsbTransferKind::kControl : UsbTransferKind::kInterrupt, setup ? &values : nullptr,
      data, length, completion, endpoint);
  if (transfer) transfer->request = request;
  return transfer;
}

UsbUserModeChannel* ChannelOf(const UsbEndpoint* endpoint) {
  // Null when the device has no manager or the manager has no channel; callers must check before
  // sending.
  return endpoint->device->manager ? endpoint->device->manager->channel : nullptr;
}

// Sends OUT data (or a control OUT transfer) to user mode and completes the URB at once.
void SendOut(UsbEndpoint* endpoint, WDFREQUEST request, const WDF_USB_CONTROL_SETUP_PACKET* setup,
             const UCHAR* data, ULONG length) {
  if (length > kMaxTransferData) {
    Log(kLevelErr, "Transfer of %d bytes is over the limit", static_cast<int>(length));
    UdecxUrbCompleteWithNtStatus(request, STATUS_INVALID_PARAMETER);
    return;
  }
  UsbTransfer* transfer = NewTransfer(endpoint, request, setup, data, length, nullptr);
  if (!transfer) {
    UdecxUrbCompleteWithNtStatus(request, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  transfer->request = nullptr;  // completed here, never by user mode
  UsbUserModeChannel* channel = ChannelOf(endpoint);
  if (channel) SendTransferToUserMode(channel, transfer);
  // This drops the creator's reference whether or not the transfer was queued, so a queue that
  // keeps it must hold a reference of its own.
  UsbTransferRelease(transfer);
  UdecxUrbSetBytesCompleted(request, 0);
  UdecxUrbCompleteWithNtStatus(request, STATUS_SUCCESS);
}

// Takes the waiting transfer of the id out of the table: one reference for the caller. Null
// when it is no longer there.
UsbTransfer* TakeWaiting(UsbEndpoint* endpoint, ULONG id) {
  WdfSpinLockAcquire(endpoint->lock);
  void* value = nullptr;
  UsbTransfer* transfer = nullptr;
  // Removing the entry decides who ends the transfer. An answer, a cancelled start and the
  // endpoint's teardown can compete for one id, and only the caller whose removal succeeds gets
  // the pointer. The table's reference passes to that caller, which is why none is added here.
  if (DriverHashRemove(&endpoint->transferRequests, id, &value)) {
    transfer = static_cast<UsbTransfer*>(value);
    Log(kLevelDbg, "transferRequests Remove %x", id);
  }
  WdfSpinLockRelease(endpoint->lock);
  if (transfer) transfer->ended = true;  // no later failure reaches this endpoint
  return transfer;
}

// The waiting URB of the transfer is the caller's to complete, unless its sender cancelled it
// (the cancel routine completes it then).
bool ClaimWaiting(UsbTransfer* transfer) {
  // The flag is tested first so that a request already completed by its cancel routine is not
  // touched again. If the cancel has begun but the flag is not yet set, unmarking fails and the
  // URB is left to the cancel routine. The request must have been marked cancelable before.
  if (transfer->urbCancelled || WdfRequestUnmarkCancelable(transfer->request) != STATUS_SUCCESS)
    return false;
  // Its cancel routine will not run: the reference it would have released goes here.
  REQUEST_CONTEXT* context = GetRequestContext(transfer->request);
  if (context->transfer) {
    context->transfer = nullptr;
    UsbTransferRelease(transfer);
  }
  return true;
}

// The sender cancelled a control URB waiting for user mode. The transfer stays recorded until
// user mode answers it or the endpoint goes; the URB ends here.
void ControlUrbCanceled(WDFREQUEST request) {
  Log(kLevelDbg, "Control URB cancelled");
  REQUEST_CONTEXT* context = GetRequestContext(request);
  // The pointer is taken out of the context before completion, because the request and its context
  // may be gone afterwards. The flag is also set first, so a late answer sees it. For example,
  // when id 2 is cancelled and then answered, TakeWaiting still finds it, ClaimWaiting returns
  // false, and only the table's reference is released.
  auto* transfer = static_cast<UsbTransfer*>(context->transfer);
  context->transfer = nullptr;
  if (transfer) transfer->urbCancelled = true;
  UdecxUrbCompleteWithNtStatus(request, STATUS_CANCELLED);
  if (transfer) UsbTransferRelease(transfer);
}

// A control transfer left user mode's queue unanswered (its handle went, or it could not be
// queued): its URB ends with the failure.
void ControlTransferEnded(UsbTransfer* transfer, NTSTATUS status, void* context) {
  auto* endpoint = static_cast<UsbEndpoint*>(context);
  WdfSpinLockAcquire(endpoint->lock);
  void* value = nullptr;
  const auto id = static_cast<ULONG>(transfer->transferId);
  DriverHashEntry* entry = DriverHashFind(&endpoint->transferRequests, id);
  // The entry must hold this very transfer, not just the same id. If it is missing, an answer or
  // the teardown has already taken over the URB and the table's reference, and nothing is left to
  // do here.
  const bool ours = entry && entry->value == transfer &&
                    DriverHashRemove(&endpoint->transferRequests, id, &value);
  WdfSpinLockRelease(endpoint->lock);
  if (!ours) return;
  // STATUS_UNSUCCESSFUL reaches the sender as STATUS_CANCELLED; other statuses pass through
  // unchanged. The release below is for the table's reference, due even when the URB was already
  // cancelled.
  if (ClaimWaiting(transfer))
    UdecxUrbCompleteWithNtStatus(transfer->request,
                                 status == STATUS_UNSUCCESSFUL ? STATUS_CANCELLED : status);
  UsbTransferRelease(transfer);
}

// A class or vendor control IN transfer: recorded before user mode can see it, then sent; the URB
// waits, cancelable, for the answer.
void QueueControlTransfer(UsbEndpoint* endpoint, WDFREQUEST request,
                          const WDF_USB_CONTROL_SETUP_PACKET& setup, const UCHAR* data,
                          ULONG length) {
  if (length > kMaxTransferData) {
    Log(kLevelErr, "Transfer of %d bytes is over the limit", static_cast<int>(length));
    UdecxUrbCompleteWithNtStatus(request, STATUS_INVALID_PARAMETER);
    return;
  }
  // Up to three references are held from here on: the creator's, dropped before returning; the
  // table's, dropped by whoever removes the entry; and the request context's, dropped by the
  // cancel routine or by ClaimWaiting. Each exit below must balance those taken so far.
  UsbTransfer* transfer = NewTransfer(endpoint, request, &setup, data, length, &ControlTransferEnded);
  if (!transfer) {
    UdecxUrbCompleteWithNtStatus(request, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  UsbTransferAddRef(transfer);  // the table's
  WdfSpinLockAcquire(endpoint->lock);
  Log(kLevelDbg, "transferRequests Add %x %x", transfer->transferId,
      static_cast<int>(transfer->data.size));
  const bool recorded = DriverHashInsert(&endpoint->transferRequests,
                                         static_cast<ULONG>(transfer->transferId), transfer);
  WdfSpinLockRelease(endpoint->lock);
  if (!recorded) {
    // Two releases: the one meant for the table, which did not take the transfer, and the
    // creator's.
    UsbTransferRelease(transfer);
    UsbTransferRelease(transfer);
    UdecxUrbCompleteWithNtStatus(request, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  // The context must be filled before the request is marked, since the cancel routine can run the
  // moment marking succeeds and looks for the transfer there.
  UsbTransferAddRef(transfer);  // the request context's, for its cancel routine
  GetRequestContext(request)->transfer = transfer;
  if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, &ControlUrbCanceled))) {
    // Cancelled before it could wait.
    GetRequestContext(request)->transfer = nullptr;
    // When marking fails the cancel routine does not run, so its reference is dropped here and
    // this function completes the URB. The table's reference is released only if TakeWaiting still
    // finds the entry; otherwise whoever removed it has that duty.
    UsbTransferRelease(transfer);
    if (UsbTransfer* taken = TakeWaiting(endpoint, static_cast<ULONG>(transfer->transferId)))
      UsbTransferRelease(taken);
    UsbTransferRelease(transfer);
    UdecxUrbCompleteWithNtStatus(request, STATUS_CANCELLED);
    return;
  }
  // Once the transfer is sent, an answer on another thread may complete the URB before the call
  // returns. The request is therefore not touched after this point, only the transfer, which the
  // creator's reference keeps alive.
  UsbUserModeChannel* channel = ChannelOf(endpoint);
  if (!channel || !SendTransferToUserMode(channel, transfer))
    UsbTransferFail(transfer, STATUS_CANCELLED);  // no handle takes it: it ends now
  UsbTransferRelease(transfer);
}

void AnswerReportDescriptor(UsbEndpoint* endpoint, WDFREQUEST request,
                            const WDF_USB_CONTROL_SETUP_PACKET& setup, UCHAR* buffer,
                            ULONG length) {
  Log(kLevelDbg, "HID REPORT DESCRIPTOR");
  const UsbDeviceDefinition* definition = DefinitionOf(endpoint->device);
  // The low byte of wIndex names the interface; if it has no report descriptor, index 0 is tried.
  // With 300 bytes stored for interface 0, a request for interface 1 with length 255 returns the
  // first 255 of them.
  const UsbGenericRecord* record =
      FindGeneric(definition, kHidReportDescriptor, static_cast<UCHAR>(setup.wIndex));
  if (!record) record = FindGeneric(definition, kHidReportDescriptor, 0);
  // Returning early sets no byte count. The caller completes the URB with success either way, so a
  // missing descriptor shows up as a success without data.
  if (!record || !record->data.size || !buffer) return;
  LogHexDump(kLevelVer, record->data.data, record->data.size);
  const ULONG copied = static_cast<ULONG>(record->data.size < length ? record->data.size : length);
  std::memcpy(buffer, record->data.data, copied);
  UdecxUrbSetBytesCompleted(request, copied);
}

void IoEvtControlUrb(UsbEndpoint* endpoint, WDFREQUEST request, ULONG code) {
  Log(kLevelDbg, "IoEvtControlUrb");
  UCHAR* buffer = nullptr;
  ULONG length = 0;
  // A control request without a data stage may have no buffer, so failure here is not an error.
  // Handlers get null and length 0 and must cope with both.
  if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &length))) {
    buffer = nullptr;
    length = 0;
  }
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    Log(kLevelDbg, "IoEvtControlUrb NO submit code is %x", code);
    UdecxUrbCompleteWithNtStatus(request, STATUS_NOT_SUPPORTED);
    return;
  }
  Log(kLevelDbg, "IoEvtControlUrb IOCTL_INTERNAL_USB_SUBMIT_URB");
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  const NTSTATUS status = UdecxUrbRetrieveControlSetupPacket(request, &setup);
  if (!NT_SUCCESS(status)) {
    Log(kLevelDbg, "WdfRequest %p is not a control URB? UdecxUrbRetrieveControlSetupPacket %d",
        static_cast<void*>(request), status);
    UdecxUrbCompleteWithNtStatus(request, status);
    return;
  }
  Log(kLevelDbg,
      "Setup Packet: EP=%x [type=%x dir=%x recip=%x] req=%x [wv = %x wi = %x wlen = %x]",
      endpoint->bEndpointAddress, (setup.bmRequestType >> 5) & 3, setup.bmRequestType >> 7,
      setup.bmRequestType & 3, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength);
  // Only the default endpoint serves control requests. Another endpoint whose descriptor says
  // control, such as 0x85 with attributes 0, gets here through RouteUrb and is refused.
  if (!endpoint->isDefault) {
    Log(kLevelDbg, "Non default control endpoint got control URB");
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  // Bit 7 of bmRequestType is the direction and bits 5 and 6 the request type. 0xA1 is therefore a
  // class request IN, which waits for user mode; 0x21 is class OUT, completed at once; 0xC0 is
  // vendor IN; and 0x81 is standard IN, answered here.
  const bool in = setup.bmRequestType & 0x80;
  switch ((setup.bmRequestType >> 5) & 3) {
    case 0:
      Log(kLevelVer, "IoEvtStandardControlUrb");
      if (in && setup.bRequest == 6) {
        Log(kLevelDbg, "IoEvtGetDescriptorUrb Params: %hhu Setup: %hhu", setup.bRequest,
            setup.bmRequestType);
        // The descriptor type is the high byte of wValue: 0x2200 asks for type 0x22. Other
        // standard requests fall through to a success without data and never go to user mode.
        if ((setup.wValue >> 8) == kHidReportDescriptor)
          AnswerReportDescriptor(endpoint, request, setup, buffer, length);
      }
      UdecxUrbCompleteWithNtStatus(request, STATUS_SUCCESS);
      return;
    case 1:
    case 2:
      Log(kLevelDbg,
          ((setup.bmRequestType >> 5) & 3) == 1 ? "IoEvtClassControlUrb request: %hhu type: %hhu"
                                                 : "IoEvtVendorControlUrb request: %hhu type: %hhu",
          setup.bRequest, setup.bmRequestType);
      Log(kLevelVer, "HID Default Control Transfer");
      if (in) {
        QueueControlTransfer(endpoint, request, setup, buffer, length);
      } else {
        SendOut(endpoint, request, &setup, buffer, length);
      }
      return;
    default:
      UdecxUrbCompleteWithNtStatus(request, STATUS_SUCCESS);
      return;
  }
}

void CompleteInInterruptRequest(WDFREQUEST request, const PoolBuffer* data) {
  Log(kLevelDbg, "CompleteInInterruptRequest");
  UCHAR* buffer = nullptr;
  ULONG length = 0;
  const NTSTATUS status = UdecxUrbRetrieveBuffer(request, &buffer, &length);
  if (NT_SUCCESS(status)) {
    // An item longer than the URB is cut and its rest is lost, because the callers free the item
    // afterwards: 3 bytes for a 2-byte URB complete 2. A longer URB gets a short transfer, not the
    // next item as well.
    const ULONG copied = static_cast<ULONG>(data->size < length ? data->size : length);
    if (copied) std::memcpy(buffer, data->data, copied);
    UdecxUrbSetBytesCompleted(request, copied);
    Log(kLevelDbg, "CompleteInInterruptRequest %d", static_cast<int>(copied));
  } else {
    Log(kLevelDbg, "CompleteInInterruptRequest Failed to retrieve buffer");
  }
  UdecxUrbCompleteWithNtStatus(request, status);
}

PoolBuffer* PopInData(UsbEndpoint* endpoint) {
  WdfSpinLockAcquire(endpoint->lock);
  // Gives the oldest item, or null when there is none. The caller owns it and must pass it to
  // FreeInData.
  auto* data = static_cast<PoolBuffer*>(RingQueuePop(&endpoint->inData));
  WdfSpinLockRelease(endpoint->lock);
  return data;
}

// Puts the interrupt IN request in the deferred queue until data comes; false (the request
// completed) when it cannot wait there.
bool Defer(UsbEndpoint* endpoint, WDFREQUEST request) {
  // The deferred queue is missing when its creation failed, which does not stop the endpoint from
  // starting. Such an endpoint can serve only data that is already there.
  if (!endpoint->deferred) {
    UdecxUrbCompleteWithNtStatus(request, STATUS_INSUFFICIENT_RESOURCES);
    return false;
  }
  // Counted first: a push running meanwhile must see it.
  WdfSpinLockAcquire(endpoint->lock);
  ++endpoint->deferredCount;
  WdfSpinLockRelease(endpoint->lock);
  // After a successful forward the request belongs to the queue and may be cancelled or served at
  // once, so the caller must not touch it again.
  const NTSTATUS status = WdfRequestForwardToIoQueue(request, endpoint->deferred);
  if (NT_SUCCESS(status)) return true;
  WdfSpinLockAcquire(endpoint->lock);
  --endpoint->deferredCount;
  WdfSpinLockRelease(endpoint->lock);
  UdecxUrbCompleteWithNtStatus(request, status);
  return false;
}

void RunDeferredRequests(UsbEndpoint* endpoint) {
  Log(kLevelVer, "RunDeferredRequests");
  while (endpoint->deferred) {
    // Each round pairs one stored item with one waiting request. Both a push and a newly deferred
    // URB start this loop, possibly at the same time, so the two counts only tell whether a try is
    // worthwhile; the retrieve and the pop decide.
    WdfSpinLockAcquire(endpoint->lock);
    const ULONG count = endpoint->inData.count;
    const ULONG waiting = endpoint->deferredCount;
    WdfSpinLockRelease(endpoint->lock);
    Log(kLevelVer, "TryRunDeferredRequest %02x", endpoint->bEndpointAddress);
    if (!count || !waiting) return;
    WDFREQUEST request = nullptr;
    // Cancelling a deferred request does not lower deferredCount, so the count may exceed what the
    // queue holds. With two waiting and one cancelled it still says 2; after one is served it says
    // 1, and the next retrieve finds nothing.
    if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(endpoint->deferred, &request))) {
      WdfSpinLockAcquire(endpoint->lock);
      endpoint->deferredCount = 0;  // the waiting ones were cancelled
      WdfSpinLockRelease(endpoint->lock);
      return;
    }
    WdfSpinLockAcquire(endpoint->lock);
    --endpoint->deferredCount;
    WdfSpinLockRelease(endpoint->lock);
    PoolBuffer* data = PopInData(endpoint);
    // Another thread may have taken the item since the counts were read. The request has already
    // left the queue and been uncounted, so it goes back through Defer, which counts it again.
    if (!data) {
      Log(kLevelDbg, "reDeferring");
      Defer(endpoint, request);
      return;
    }
    CompleteInInterruptRequest(request, data);
    FreeInData(data);
  }
}

void IoEvtInInterruptUrb(UsbEndpoint* endpoint, WDFREQUEST request, ULONG code) {
  Log(kLevelDbg, "IoEvtInInterruptUrb");
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    Log(kLevelDbg, "Not IOCTL_INTERNAL_USB_SUBMIT_URB");
    UdecxUrbCompleteWithNtStatus(request, STATUS_NOT_SUPPORTED);
    return;
  }
  // Stored data goes first, oldest item to the earliest reader: reports of 1, 2 and 3 bytes pushed
  // beforehand complete the next three URBs in that order.
  if (PoolBuffer* data = PopInData(endpoint)) {
    CompleteInInterruptRequest(request, data);
    FreeInData(data);
    return;
  }
  Log(kLevelDbg, "Deferring In Interrupt Request");
  if (!Defer(endpoint, request)) return;
  // Data pushed while this request was on its way to the deferred queue serves it now.
  RunDeferredRequests(endpoint);
}

void IoEvtOutInterruptUrb(UsbEndpoint* endpoint, WDFREQUEST request, ULONG code) {
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    Log(kLevelDbg, "Not IOCTL_INTERNAL_USB_SUBMIT_URB");
    UdecxUrbCompleteWithNtStatus(request, STATUS_SUCCESS);
    return;
  }
  UCHAR* buffer = nullptr;
  ULONG length = 0;
  const NTSTATUS status = UdecxUrbRetrieveBuffer(request, &buffer, &length);
  if (!NT_SUCCESS(status)) {
    Log(kLevelErr, "IoEvtOutInterruptUrb UdecxUrbRetrieveBuffer failed");
    UdecxUrbCompleteWithNtStatus(request, status);
    return;
  }
  // The null setup packet makes NewTransfer mark this as an interrupt transfer, and the message
  // carries no setup packet.
  SendOut(endpoint, request, nullptr, buffer, length);
}

void IoEvtCanceledOnQueue(WDFQUEUE, WDFREQUEST request) {
  Log(kLevelDbg, "IoEvtCanceledOnQueue");
  // The framework hands over a request cancelled while it sat in a queue, and the driver must
  // complete it or it never ends. This runs for the deferred queue as well as the IN endpoint's
  // own queue.
  UdecxUrbCompleteWithNtStatus(request, STATUS_CANCELLED);
}

void UsbEndpointReset(UDECXUSBENDPOINT, WDFREQUEST request) {
  Log(kLevelDbg, "UsbEndpointReset");
  // The request must be completed for the reset to finish. Stored IN data and waiting URBs are
  // left as they are.
  WdfRequestComplete(request, STATUS_SUCCESS);
}

// The URB entry point of every endpoint queue.
void RouteUrb(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
  // The queue's context is the only link from a URB back to its endpoint. InitializeWdfQueue fills
  // it just after creating the queue, and until then it names no endpoint.
  ENDPOINTQUEUE_CONTEXT* context = GetEndpointQueueContext(queue);
  auto* endpoint = context ? static_cast<UsbEndpoint*>(context->endpoint) : nullptr;
  if (!endpoint) {
    Log(kLevelDbg, "Fail to route");
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  const UCHAR address = endpoint->bEndpointAddress;
  // This test comes before the type because the default endpoint is not built from a descriptor;
  // its flag, not bmAttributes, marks it as control.
  if (endpoint->isDefault) {
    Log(kLevelDbg, "Route Default %02x %x", address, code);
    IoEvtControlUrb(endpoint, request, code);
    return;
  }
  switch (TypeOf(endpoint)) {
    case kTypeControl:
      Log(kLevelDbg, "Route Control %02x %x", address, code);
      IoEvtControlUrb(endpoint, request, code);
      return;
    case kTypeIsochronous:
      Log(kLevelDbg, "Route Isochronous %02x %x", address, code);
      UdecxUrbCompleteWithNtStatus(request, STATUS_NOT_SUPPORTED);
      return;
    case kTypeBulk:
      Log(kLevelDbg, "Route Bulk %02x %x", address, code);
      UdecxUrbCompleteWithNtStatus(request, STATUS_NOT_SUPPORTED);
      return;
    // TypeOf yields 0 to 3 and the other three are handled above, so this is the interrupt type.
    default:
      if (IsIn(endpoint)) {
        Log(kLevelDbg, "Route In Interrupt %02x %x", address, code);
        IoEvtInInterruptUrb(endpoint, request, code);
      } else {
        Log(kLevelDbg, "Route Out Interrupt %02x %x", address, code);
        IoEvtOutInterruptUrb(endpoint, request, code);
      }
  }
}

NTSTATUS InitializeWdfQueue(UsbEndpoint* endpoint) {
  Log(kLevelDbg, "Attempt Init Endpoint Queue ep %d", endpoint->bEndpointAddress);
  if (!endpoint->device) {
    Log(kLevelDbg, "InitializeWdfQueue no parent");
    return STATUS_UNSUCCESSFUL;
  }
  // Both queues are created on the controller, not on the USB device or endpoint. They would
  // outlive the endpoint if UsbEndpointDestroy did not delete them.
  WDFDEVICE controller = endpoint->device->controller;
  const bool inInterrupt = IsIn(endpoint) && TypeOf(endpoint) == kTypeInterrupt;
  if (inInterrupt) {
    Log(kLevelDbg, "Creating Deferred Queue %d", endpoint->bEndpointAddress);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    // A power-managed queue can refuse to hand out requests while the device is out of its working
    // state, and RunDeferredRequests would take that refusal for an empty queue.
    config.PowerManaged = WdfFalse;
    config.EvtIoCanceledOnQueue = &IoEvtCanceledOnQueue;
    if (!NT_SUCCESS(WdfIoQueueCreate(controller, &config, WDF_NO_OBJECT_ATTRIBUTES,
                                     &endpoint->deferred))) {
      Log(kLevelDbg, "Failed to Create Deferred Queue");
      // Not fatal: the endpoint still comes up, and Defer fails URBs that would have to wait.
      endpoint->deferred = nullptr;
    }
  }
  WDF_IO_QUEUE_CONFIG config;
  // Parallel dispatch lets further URBs in while earlier control requests wait for user mode; a
  // sequential queue would hold them back until the first completed. It also means handlers of one
  // endpoint can run at the same time, hence the lock.
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
  config.EvtIoInternalDeviceControl = &RouteUrb;
  if (inInterrupt) config.EvtIoCanceledOnQueue = &IoEvtCanceledOnQueue;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ENDPOINTQUEUE_CONTEXT);
  const NTSTATUS status = WdfIoQueueCreate(controller, &config, &attributes, &endpoint->queue);
  if (!NT_SUCCESS(status)) {
    Log(kLevelDbg, "WdfIoQueueCreate failed for queue of ep %x %d", endpoint->bEndpointAddress,
        status);
    endpoint->queue = nullptr;
    return status;
  }
  GetEndpointQueueContext(endpoint->queue)->endpoint = endpoint;
  Log(kLevelDbg, "InitializeWdfQueue (endpoint) success");
  return STATUS_SUCCESS;
}

}  // namespace

// Needs at least 7 readable bytes at descriptor and copies just those, even if the descriptor is
// longer. Returns null when out of memory. The result has no device yet; the caller must set it
// before UsbEndpointActivate, which otherwise fails.
UsbEndpoint* UsbEndpointCreate(const UCHAR* descriptor) {
  UsbEndpoint* endpoint = Allocate();
  if (!endpoint) return nullptr;
  std::memcpy(endpoint->descriptor.data, descriptor, 7);
  endpoint->bEndpointAddress = descriptor[2];
  endpoint->bmAttributes = descriptor[3];
  // The two bytes come low first: 0x00 then 0x02 gives 512.
  endpoint->wMaxPacketSize = static_cast<USHORT>(descriptor[4] | descriptor[5] << 8);
  endpoint->bInterval = descriptor[6];
  Log(kLevelDbg, "Parse from Create UCHAR *");
  Log(kLevelDbg, "Parse Endpoint %02x %d %s", endpoint->bEndpointAddress,
      endpoint->bEndpointAddress & 0x0F, IsIn(endpoint) ? "In" : "Out");
  return endpoint;
}

UsbEndpoint* UsbEndpointCreateDefault() {
  UsbEndpoint* endpoint = Allocate();
  // Address and attributes keep their initial values, since the default control endpoint has no
  // descriptor of its own; it is listed as address 0x00.
  if (endpoint) endpoint->isDefault = 1;
  return endpoint;
}

NTSTATUS UsbEndpointActivate(UsbEndpoint* endpoint) {
  Log(kLevelDbg, "Creating Endpoint %d", endpoint->bEndpointAddress);
  // The queue comes first because the new endpoint is bound to it below. If a later step fails,
  // the queue stays with the endpoint until UsbEndpointDestroy deletes it.
  NTSTATUS status = InitializeWdfQueue(endpoint);
  if (!NT_SUCCESS(status)) return status;
  PUDECXUSBENDPOINT_INIT init = UdecxUsbSimpleEndpointInitAllocate(endpoint->device->device);
  if (!init) {
    Log(kLevelDbg, "Failed to allocate endpoint init %d", endpoint->bEndpointAddress);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UdecxUsbEndpointInitSetEndpointAddress(init, endpoint->bEndpointAddress);
  UDECX_USB_ENDPOINT_CALLBACKS callbacks;
  UDECX_USB_ENDPOINT_CALLBACKS_INIT(&callbacks, &UsbEndpointReset);
  UdecxUsbEndpointInitSetCallbacks(init, &callbacks);
  status = UdecxUsbEndpointCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &endpoint->endpoint);
  if (!NT_SUCCESS(status)) {
    Log(kLevelErr, "UdecxUsbEndpointCreate failed for endpoint %x, %d\n",
        endpoint->bEndpointAddress, status);
  } else {
    Log(kLevelDbg, "UdecxUsbEndpointCreate success for endpoint %x\n", endpoint->bEndpointAddress);
    UdecxUsbEndpointSetWdfIoQueue(endpoint->endpoint, endpoint->queue);
  }
  // Creation takes init by address and clears it once the framework owns it. One that is still set
  // here was not consumed and must be freed.
  if (init) UdecxUsbEndpointInitFree(init);
  return status;
}

void UsbEndpointDestroy(UsbEndpoint* endpoint) {
  if (!endpoint) return;
  Log(kLevelDbg, "Destroy Endpoint %d", endpoint->bEndpointAddress);
  // Control URBs still waiting for user mode end here.
  for (;;) {
    UsbTransfer* transfer = nullptr;
    WdfSpinLockAcquire(endpoint->lock);
    // One entry per round is enough: it is taken out of the table and the search starts again,
    // until all bucket heads are null. The lock is not held while URBs are completed.
    for (DriverHashEntry* head : endpoint->transferRequests.buckets)
      if (head && !transfer) transfer = static_cast<UsbTransfer*>(head->value);
    WdfSpinLockRelease(endpoint->lock);
    if (!transfer) break;
    transfer = TakeWaiting(endpoint, static_cast<ULONG>(transfer->transferId));
    if (!transfer) continue;
    if (ClaimWaiting(transfer)) UdecxUrbCompleteWithNtStatus(transfer->request, STATUS_CANCELLED);
    UsbTransferRelease(transfer);
  }
  // Deleting the queues cancels the interrupt URBs still waiting in them.
  if (endpoint->deferred) WdfObjectDelete(endpoint->deferred);
  // The queues go before the ring, the lock and the endpoint's memory, because handlers running
  // from them use all three.
  if (endpoint->queue) WdfObjectDelete(endpoint->queue);
  while (void* data = RingQueuePop(&endpoint->inData)) FreeInData(data);
  RingQueueFree(&endpoint->inData);
  PoolBufferFree(&endpoint->descriptor);
  WdfObjectDelete(endpoint->lock);
  PoolFree(endpoint);
}

void CompleteTransferRequest(UsbEndpoint* endpoint,
                             const zarn_usb_proto_UsbTransferMessage& message) {
  Log(kLevelDbg, "CompleteTransferRequest %x data size %zx", message.requestId,
      static_cast<size_t>(message.has_data ? message.data.size : 0));
  // An unknown id is ignored, for example a second answer to a request already completed. A found
  // transfer comes with the table's reference, released at the end even when the sender has
  // cancelled the URB.
  UsbTransfer* transfer = TakeWaiting(endpoint, static_cast<ULONG>(message.requestId));
  if (!transfer) {
    Log(kLevelDbg, "CompleteTransferRequest request not found");
    return;
  }
  WDFREQUEST request = transfer->request;
  if (ClaimWaiting(transfer)) {
    if (message.has_errorCode && message.errorCode != 0) {
      // The device refused the request: the USB stack sees a stall.
      UdecxUrbComplete(request, USBD_STATUS_STALL_PID);
    } else {
      UCHAR* buffer = nullptr;
      ULONG length = 0;
      ULONG copied = 0;
      if (NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &length))) {
        const ULONG size = message.has_data ? message.data.size : 0;
        // The answer is cut to the URB's buffer, and a shorter one completes with its own size: 4
        // bytes for a request of 8 report 4.
        copied = size < length ? size : length;
        if (copied) std::memcpy(buffer, message.data.bytes, copied);
      } else {
        Log(kLevelDbg, "CompleteTransferRequest Failed to retrieve buffer");
      }
      UdecxUrbSetBytesCompleted(request, copied);
      UdecxUrbCompleteWithNtStatus(request, STATUS_SUCCESS);
    }
  }
  UsbTransferRelease(transfer);
}

void CompleteInTransfer(UsbEndpoint* endpoint, const zarn_usb_proto_UsbTransferMessage& message) {
  Log(kLevelVer, "CompleteInTransfer");
  // The copy is made before the lock is taken, so the lock covers only the ring. A message without
  // data becomes an item of size 0, which completes a URB with 0 bytes.
  PoolBuffer* data = NewInData(message.data.bytes, message.has_data ? message.data.size : 0);
  if (!data) {
    Log(kLevelErr, "IN data dropped: out of memory");
    return;
  }
  PoolBuffer* dropped = nullptr;
  WdfSpinLockAcquire(endpoint->lock);
  // Room is made before the push, so the ring never grows past kMaxInData. With a limit of 64,
  // pushing the values 0 to 69 drops 0 to 5, and the next read gets 6.
  if (endpoint->inData.count >= kMaxInData)
    dropped = static_cast<PoolBuffer*>(RingQueuePop(&endpoint->inData));
  const bool pushed = RingQueuePush(&endpoint->inData, data);
  WdfSpinLockRelease(endpoint->lock);
  if (dropped) {
    Log(kLevelErr, "IN data of endpoint %02x over %d items: oldest dropped",
        endpoint->bEndpointAddress, static_cast<int>(kMaxInData));
    FreeInData(dropped);
  }
  if (!pushed) {
    Log(kLevelErr, "IN data dropped: out of memory");
    FreeInData(data);
    return;
  }
  // Called after the lock is released, since it takes the same spin lock, which cannot be acquired
  // twice by one thread. It hands the new item to a URB that is already waiting.
  RunDeferredRequests(endpoint);
}

}  // namespace zarn::usbdriver
