#include "UsbUserModeMessageQueue.h"

#include <pb_encode.h>

#include <cstring>

namespace zarn::usbdriver {

namespace {

constexpr WCHAR kBaseNamedObjects[] = u"\\BaseNamedObjects\\";
constexpr size_t kBaseNamedObjectsChars = sizeof(kBaseNamedObjects) / sizeof(WCHAR) - 1;

void FreePending(PendingKernelMessage* pending) {
  PoolBufferFree(&pending->encoded);
  PoolFree(pending);
}

// A message that leaves the queue without reaching user mode: its transfer fails.
void DropMessage(QueuedMessage* entry) {
  UsbTransferFail(entry->transfer, STATUS_UNSUCCESSFUL);
  QueuedMessageFree(entry);
}

// A record for the next message: the spare one, or a new one; null when the pool is out.
PendingKernelMessage* TakePending(UsbUserModeMessageQueue* queue) {
  PendingKernelMessage* pending = queue->spare;
  queue->spare = nullptr;
  if (!pending)
    pending = static_cast<PendingKernelMessage*>(PoolAlloc(sizeof(PendingKernelMessage)));
  return pending;
}

// A record done with (its entry already released or kept elsewhere): kept as the spare when
// there is none, freed otherwise.
void RecyclePending(UsbUserModeMessageQueue* queue, PendingKernelMessage* pending) {
  if (queue->spare) {
    FreePending(pending);
    return;
  }
  pending->entry = nullptr;
  pending->handedOut = 0;
  pending->inFlightId = 0;
  queue->spare = pending;
}

void DropPending(void* value) {
  auto* pending = static_cast<PendingKernelMessage*>(value);
  DropMessage(pending->entry);
  FreePending(pending);
}

void CloseEvent(UsbUserModeMessageQueue* queue) {
  if (queue->eventHandle) ZwClose(queue->eventHandle);
  queue->eventHandle = nullptr;
  queue->event = nullptr;
}

// The oldest message in flight (the smallest id: ids only grow), under the queue lock.
ULONG OldestInFlight(const DriverHashTable& table) {
  ULONG oldest = 0;
  bool found = false;
  for (const DriverHashEntry* head : table.buckets)
    for (const DriverHashEntry* e = head; e; e = e->next)
      if (!found || e->key < oldest) {
        oldest = e->key;
        found = true;
      }
  return oldest;
}

// One chunk as a GetFromKernelResponse with all four fields, written field by field straight
// from the encoded message (the bytes pb_encode writes for the structure, without first copying
// the chunk into one). False when it does not fit the stream.
bool EncodeChunk(pb_ostream_t* stream, int32_t id, int32_t offset, const uint8_t* data, size_t size,
                 int32_t remaining) {
  // An int32 is written as its 64-bit two's complement, as the encoder does.
  auto int32Field = [stream](uint32_t tag, int32_t value) {
    return pb_encode_tag(stream, PB_WT_VARINT, tag) &&
           pb_encode_varint(stream, static_cast<uint64_t>(static_cast<int64_t>(value)));
  };
  return int32Field(zarn_usb_proto_GetFromKernelResponse_messageId_tag, id) &&
         int32Field(zarn_usb_proto_GetFromKernelResponse_offset_tag, offset) &&
         pb_encode_tag(stream, PB_WT_STRING, zarn_usb_proto_GetFromKernelResponse_data_tag) &&
         pb_encode_string(stream, data, size) &&
         int32Field(zarn_usb_proto_GetFromKernelResponse_remaining_tag, remaining);
}

}  // namespace

void QueuedMessageFree(QueuedMessage* entry) {
  if (entry->transfer) UsbTransferRelease(entry->transfer);
  PoolFree(entry);
}

UsbUserModeMessageQueue* UsbUserModeMessageQueueCreate(WDFFILEOBJECT file, USHORT channelId) {
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  auto* queue = static_cast<UsbUserModeMessageQueue*>(PoolAlloc(sizeof(UsbUserModeMessageQueue)));
  if (queue) {
    queue->file = file;
    queue->channelId = channelId;
    queue->eventName.Buffer = static_cast<WCHAR*>(PoolAlloc(kEventNameBuffer));
    queue->eventName.MaximumLength = kEventNameMaximum;
    queue->scratch = static_cast<zarn_usb_proto_KernelToUserMessage*>(
        PoolAlloc(sizeof(zarn_usb_proto_KernelToUserMessage)));
    if (queue->eventName.Buffer && queue->scratch && RingQueueInit(&queue->ring)) {
      status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &queue->lock);
      if (NT_SUCCESS(status)) return queue;
    }
    RingQueueFree(&queue->ring);
    PoolFree(queue->scratch);
    PoolFree(queue->eventName.Buffer);
    PoolFree(queue);
  }
  Log(kLevelErr, "Failed to create UM message queue %x", status);
  return nullptr;
}

void UsbUserModeMessageQueueFree(UsbUserModeMessageQueue* queue) {
  Log(kLevelDbg, "Freeing message queue");
  while (auto* entry = static_cast<QueuedMessage*>(RingQueuePop(&queue->ring))) DropMessage(entry);
  RingQueueFree(&queue->ring);
  DriverHashClear(&queue->inFlight, &DropPending);
  DriverHashClear(&queue->deviceIds, nullptr);
  if (queue->spare) FreePending(queue->spare);
  CloseEvent(queue);
  WdfObjectDelete(queue->lock);
  PoolFree(queue->scratch);
  PoolFree(queue->eventName.Buffer);
  PoolFree(queue);
}

NTSTATUS CreateEventHandleForUserMode(UsbUserModeMessageQueue* queue, const WCHAR* name,
                                      size_t maxChars) {
  Log(kLevelDbg, "Creating handle");
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  size_t length = 0;
  const size_t limit = maxChars < kEventNameMaxChars ? maxChars : kEventNameMaxChars;
  while (name && length < limit && name[length]) ++length;
  if (!name || length == limit || length == 0) {
    Log(kLevelDbg, "Failed to get path length %x", status);
  } else {
    WCHAR* buffer = queue->eventName.Buffer;
    std::memcpy(buffer, kBaseNamedObjects, kBaseNamedObjectsChars * sizeof(WCHAR));
    std::memcpy(buffer + kBaseNamedObjectsChars, name, length * sizeof(WCHAR));
    buffer[kBaseNamedObjectsChars + length] = 0;
    queue->eventName.Length = static_cast<USHORT>((kBaseNamedObjectsChars + length) * 2);
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateSynchronizationEvent(&queue->eventName, &handle);
    if (event) {
      // A repeated connect replaces the event; the handle of the earlier one is closed.
      WdfSpinLockAcquire(queue->lock);
      HANDLE previous = queue->eventHandle;
      queue->event = event;
      queue->eventHandle = handle;
      if (queue->ring.count > 0) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      WdfSpinLockRelease(queue->lock);
      if (previous) ZwClose(previous);
      Log(kLevelDbg, "Event created");
      return STATUS_SUCCESS;
    }
    Log(kLevelDbg, "Failed to create Event");
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  Log(kLevelDbg, "Failed to create event: %08x", status);
  return status;
}

bool UsbUserModeMessageQueuePush(UsbUserModeMessageQueue* queue, QueuedMessage* entry) {
  WdfSpinLockAcquire(queue->lock);
  const bool room = queue->ring.count < kMaxQueuedMessages;
  const bool pushed = room && RingQueuePush(&queue->ring, entry);
  if (pushed && queue->event) KeSetEvent(queue->event, IO_NO_INCREMENT, FALSE);
  const ULONG count = queue->ring.count;
  WdfSpinLockRelease(queue->lock);
  if (!room) Log(kLevelErr, "Message queue full (%d messages), transfer dropped", count);
  return pushed;
}

bool EncodeKernelToUserMessage(const QueuedMessage& entry,
                               zarn_usb_proto_KernelToUserMessage* scratch, PoolBuffer* encoded) {
  const UsbTransfer& transfer = *entry.transfer;
  if (transfer.data.size > sizeof(zarn_usb_proto_UsbTransferMessage_data_t::bytes)) return false;
  zarn_usb_proto_KernelToUserMessage* message = scratch;
  *message = zarn_usb_proto_KernelToUserMessage_init_zero;
  message->has_id = true;
  message->id = static_cast<int32_t>(entry.messageId);
  message->has_usbTransferMessage = true;
  zarn_usb_proto_UsbTransferMessage& t = message->usbTransferMessage;
  t.has_requestId = true;
  t.requestId = transfer.transferId;
  t.has_deviceId = true;
  t.deviceId = transfer.deviceId;
  t.has_transferType = true;
  t.transferType = zarn_usb_proto_TransferType_control;
  t.has_endpoint = true;
  t.endpoint = transfer.endpointAddress;
  t.has_data = true;
  t.data.size = static_cast<pb_size_t>(transfer.data.size);
  if (transfer.data.size) std::memcpy(t.data.bytes, transfer.data.data, transfer.data.size);
  if (transfer.kind == UsbTransferKind::kControl) {
    t.has_setupPacket = true;
    t.setupPacket = {true, transfer.setup.bmRequestType, true, transfer.setup.bRequest,
                     true, transfer.setup.wValue,        true, transfer.setup.wIndex,
                     true, transfer.setup.wLength};
  }
  // Encoded once, into a buffer of the largest size the message can take (about a kilobyte):
  // measuring it first would walk the message twice.
  if (encoded->capacity < zarn_usb_proto_KernelToUserMessage_size) {
    PoolBufferFree(encoded);
    if (!PoolBufferInit(encoded, zarn_usb_proto_KernelToUserMessage_size)) return false;
  }
  encoded->size = 0;
  pb_ostream_t stream = pb_ostream_from_buffer(encoded->data, encoded->capacity);
  if (!pb_encode(&stream, zarn_usb_proto_KernelToUserMessage_fields, message)) {
    PoolBufferFree(encoded);
    return false;
  }
  encoded->size = stream.bytes_written;
  return true;
}

bool UsbUserModeMessageQueueHandleMessage(UsbUserModeMessageQueue* queue,
                                          const zarn_usb_proto_GetFromKernelMessage& request,
                                          void* out, size_t outLength, size_t* written,
                                          NTSTATUS* status) {
  *written = 0;
  if (!request.has_messageId) {
    Log(kLevelErr, "UsbUserModeMessageQueue HandleMessage No Message Id");
    return false;
  }
  PendingKernelMessage* pending = nullptr;
  // A new message is taken off the ring only once its first chunk has been handed out, so that
  // an output buffer too small for it leaves it queued. Fetches of one handle are serialised by
  // the sequential queue, so the head stays the same meanwhile.
  bool fresh = false;
  if (request.messageId != 0) {
    WdfSpinLockAcquire(queue->lock);
    if (DriverHashEntry* e =
            DriverHashFind(&queue->inFlight, static_cast<ULONG>(request.messageId)))
      pending = static_cast<PendingKernelMessage*>(e->value);
    WdfSpinLockRelease(queue->lock);
    if (!pending) return true;
  } else {
    for (;;) {
      WdfSpinLockAcquire(queue->lock);
      auto* entry = queue->ring.count
                        ? static_cast<QueuedMessage*>(queue->ring.slots[queue->ring.head])
                        : nullptr;
      WdfSpinLockRelease(queue->lock);
      if (!entry) return true;
      pending = TakePending(queue);
      if (pending && EncodeKernelToUserMessage(*entry, queue->scratch, &pending->encoded)) {
        pending->entry = entry;
        pending->handedOut = 0;
        fresh = true;
        break;
      }
      // An entry that cannot be encoded never reaches user mode: it goes, its transfer fails,
      // and the next one is tried.
      Log(kLevelErr, "Failed to encode kernel message %d", entry->messageId);
      if (pending) RecyclePending(queue, pending);
      pending = nullptr;
      WdfSpinLockAcquire(queue->lock);
      RingQueuePop(&queue->ring);
      if (queue->ring.count == 0 && queue->event) KeClearEvent(queue->event);
      WdfSpinLockRelease(queue->lock);
      DropMessage(entry);
    }
  }

  const size_t total = pending->encoded.size;
  const size_t offset = pending->handedOut;
  const size_t chunk = total - offset < kChunkSize ? total - offset : kChunkSize;
  const ULONG id =
      fresh ? queue->nextInFlightId + 1 + (queue->nextInFlightId + 1 == 0) : pending->inFlightId;
  pb_ostream_t stream = pb_ostream_from_buffer(static_cast<pb_byte_t*>(out), outLength);
  const bool fits = out && EncodeChunk(&stream, static_cast<int32_t>(id),
                                       static_cast<int32_t>(offset), pending->encoded.data + offset,
                                       chunk, static_cast<int32_t>(total - offset - chunk));
  if (!fits) {
    // Nothing was handed out: the chunk (and a new message) stays to be fetched again.
    if (fresh) RecyclePending(queue, pending);
    *status = STATUS_BUFFER_TOO_SMALL;
    return true;
  }
  *written = stream.bytes_written;
  pending->handedOut += chunk;
  const bool finished = pending->handedOut == total;

  PendingKernelMessage* evicted = nullptr;
  WdfSpinLockAcquire(queue->lock);
  if (fresh) {
    RingQueuePop(&queue->ring);
    if (queue->ring.count == 0 && queue->event) KeClearEvent(queue->event);
    queue->nextInFlightId = id;
    pending->inFlightId = id;
    if (!finished) {
      if (queue->inFlight.count >= kMaxMessagesInFlight) {
        void* value = nullptr;
        DriverHashRemove(&queue->inFlight, OldestInFlight(queue->inFlight), &value);
        evicted = static_cast<PendingKernelMessage*>(value);
      }
      if (!DriverHashInsert(&queue->inFlight, id, pending)) {
        // Out of pool: the rest of the message cannot be kept.
        WdfSpinLockRelease(queue->lock);
        Log(kLevelErr, "Cannot keep kernel message %d in flight", id);
        DropPending(pending);
        if (evicted) DropPending(evicted);
        return true;
      }
    }
  } else if (finished) {
    DriverHashRemove(&queue->inFlight, id, nullptr);
  }
  WdfSpinLockRelease(queue->lock);
  if (evicted) {
    Log(kLevelErr, "Too many messages in flight, dropped %d", evicted->inFlightId);
    DropPending(evicted);
  }
  if (finished) {
    QueuedMessageFree(pending->entry);
    RecyclePending(queue, pending);
  }
  return true;
}

}  // namespace zarn::usbdriver
