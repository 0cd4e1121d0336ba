#include "UsbUserModeChannel.h"

#include "UsbDeviceDefinition.h"

#include <pb_decode.h>

#include <cstring>

namespace zarn::usbdriver {

namespace {

UsbUserModeMessageQueue* QueueOf(const RefHolder* holder) {
  return static_cast<UsbUserModeMessageQueue*>(holder->object);
}

void DestroyQueue(void* queue) {
  UsbUserModeMessageQueueFree(static_cast<UsbUserModeMessageQueue*>(queue));
}

// Under the channel lock.
DriverListEntry* FindEntry(UsbUserModeChannel* channel, WDFFILEOBJECT file) {
  for (DriverListEntry* e = channel->queues.head; e; e = e->next)
    if (QueueOf(static_cast<RefHolder*>(e->value))->file == file) return e;
  return nullptr;
}

bool ChannelIdInUse(UsbUserModeChannel* channel, USHORT id) {
  for (DriverListEntry* e = channel->queues.head; e; e = e->next)
    if (QueueOf(static_cast<RefHolder*>(e->value))->channelId == id) return true;
  return false;
}

// The next channel id: never 0, never one a connected handle has; 0 when all are taken.
USHORT TakeChannelId(UsbUserModeChannel* channel) {
  for (ULONG tries = 0; tries < 0x10000; ++tries) {
    const USHORT id = channel->nextChannelId++;
    if (id != 0 && !ChannelIdInUse(channel, id)) return id;
  }
  return 0;
}

// The request's reference on its queue goes; the queue goes with it when the handle was
// cleaned up meanwhile.
void ReleaseRequestReference(UsbUserModeChannel* channel, RefHolder* holder) {
  WdfSpinLockAcquire(channel->lock);
  const bool last = RefHolderRelease(holder);
  WdfSpinLockRelease(channel->lock);
  if (last) {
    RefHolderDestroy(holder);
    Log(kLevelDbg, "Queue released and destroyed");
  }
}

// The connect request's event name: the UTF-16 text of the input, which must end within the
// input (and within the name limit). Null when it does not.
const WCHAR* EventName(const void* input, size_t inputLength) {
  if (!input) return nullptr;
  const auto* name = static_cast<const WCHAR*>(input);
  const size_t chars = inputLength / sizeof(WCHAR);
  for (size_t i = 0; i < chars && i < kEventNameMaxChars; ++i)
    if (name[i] == 0) return name;
  return nullptr;
}

void HandleConnectMessage(UsbUserModeMessageQueue* queue, WDFREQUEST request, const void* input,
                          size_t inputLength) {
  const WCHAR* name = EventName(input, inputLength);
  Log(kLevelInf, "HandleConnectMessage, Event Handle: %ws", name ? name : u"");
  if (!NT_SUCCESS(CreateEventHandleForUserMode(queue, name, inputLength / sizeof(WCHAR))))
    Log(kLevelErr, "CreateEventHandleForUserMode failed");
  // The peer reads eight bytes; a shorter buffer gets none and says so.
  PVOID output = nullptr;
  const NTSTATUS status =
      WdfRequestRetrieveOutputBuffer(request, kConnectOutputSize, &output, nullptr);
  if (!NT_SUCCESS(status)) {
    WdfRequestCompleteWithInformation(request, status, 0);
    return;
  }
  std::memset(output, 0, kConnectOutputSize);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kConnectOutputSize);
}

void HandleGetFromKernel(UsbUserModeMessageQueue* queue, WDFREQUEST request, const void* input,
                         size_t inputLength, NTSTATUS status) {
  // A dozen bytes, zeroed on the stack: no pool taken per chunk. Zeroed is what the decoder
  // would set first (no field has a default of its own), so it does not set it again.
  zarn_usb_proto_GetFromKernelMessage message = zarn_usb_proto_GetFromKernelMessage_init_zero;
  pb_istream_t stream =
      pb_istream_from_buffer(static_cast<const pb_byte_t*>(input), input ? inputLength : 0);
  // The input shares the system buffer with the output: it is decoded before anything is
  // written.
  if (!pb_decode_ex(&stream, zarn_usb_proto_GetFromKernelMessage_fields, &message,
                    PB_DECODE_NOINIT)) {
    Log(kLevelDbg, "Failed to deserialize handle get len %d", static_cast<int>(inputLength));
    Log(kLevelDbg, "WdfRequestComplete");
    WdfRequestComplete(request, status);
    return;
  }
  PVOID output = nullptr;
  size_t outputLength = 0;
  const NTSTATUS retrieved = WdfRequestRetrieveOutputBuffer(request, 1, &output, &outputLength);
  if (!NT_SUCCESS(retrieved)) {
    Log(kLevelDbg, "WdfRequestComplete");
    WdfRequestComplete(request, retrieved);
    return;
  }
  size_t written = 0;
  const bool answered =
      UsbUserModeMessageQueueHandleMessage(queue, message, output, outputLength, &written, &status);
  if (answered) {
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? written : 0);
  } else {
    Log(kLevelDbg, "WdfRequestComplete");
    WdfRequestComplete(request, status);
  }
}

}  // namespace

UsbUserModeChannel* UsbUserModeChannelCreate(WDFDEVICE device, UsbDeviceManager* manager) {
  auto* channel = static_cast<UsbUserModeChannel*>(PoolAlloc(sizeof(UsbUserModeChannel)));
  if (!channel) return nullptr;
  channel->device = device;
  channel->manager = manager;
  if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &channel->lock))) {
    PoolFree(channel);
    return nullptr;
  }
  return channel;
}

void UsbUserModeChannelDestroy(UsbUserModeChannel* channel) {
  Log(kLevelDbg, "UsbUserModeChannel::Destroy");
  // Queues whose last reference goes are freed after the lock is let go.
  DriverList released{};
  WdfSpinLockAcquire(channel->lock);
  while (DriverListEntry* e = channel->queues.head) {
    Log(kLevelDbg, "Releasing queue");
    auto* holder = static_cast<RefHolder*>(e->value);
    DriverListUnlink(&channel->queues, e);
    if (RefHolderRelease(holder) && !DriverListAppend(&released, holder)) {
      // Out of pool for the list: the queue is freed here instead.
      RefHolderDestroy(holder);
    }
  }
  WdfSpinLockRelease(channel->lock);
  while (DriverListEntry* e = released.head) {
    RefHolderDestroy(static_cast<RefHolder*>(e->value));
    DriverListUnlink(&released, e);
  }
  WdfObjectDelete(channel->lock);
  PoolFree(channel->exchange);
  PoolFree(channel);
}

RefHolder* FindQueueAddRef(UsbUserModeChannel* channel, WDFFILEOBJECT file, bool create) {
  if (DriverListEntry* e = FindEntry(channel, file)) {
    auto* holder = static_cast<RefHolder*>(e->value);
    RefHolderAddRef(holder);
    return holder;
  }
  if (!create) return nullptr;
  Log(kLevelDbg, "Create new Queue");
  Log(kLevelDbg, "Register File Handle");
  const USHORT id = TakeChannelId(channel);
  if (id == 0) {
    Log(kLevelErr, "No channel id left");
    return nullptr;
  }
  UsbUserModeMessageQueue* queue = UsbUserModeMessageQueueCreate(file, id);
  if (!queue) return nullptr;
  RefHolder* holder = RefHolderCreate(queue, &DestroyQueue);
  if (!holder || !DriverListAppend(&channel->queues, holder)) {
    PoolFree(holder);
    UsbUserModeMessageQueueFree(queue);
    return nullptr;
  }
  Log(kLevelDbg, "Control Queue Created");
  Log(kLevelDbg, "mFileObjectQueueList->Add, size now %d", channel->queues.count);
  RefHolderAddRef(holder);
  return holder;
}

bool TryHandleIoctl(UsbUserModeChannel* channel, ULONG ioControlCode, WDFQUEUE,
                    WDFREQUEST request) {
  const bool ours =
      ioControlCode == IOCTL_USBEMU_CONNECT || ioControlCode == IOCTL_USBEMU_RESERVED ||
      ioControlCode == IOCTL_USBEMU_GET_FROM_KERNEL || ioControlCode == IOCTL_USBEMU_USER_TO_KERNEL;
  RefHolder* holder = nullptr;
  if (ours) {
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    WdfSpinLockAcquire(channel->lock);
    holder = FindQueueAddRef(channel, file, ioControlCode == IOCTL_USBEMU_CONNECT);
    WdfSpinLockRelease(channel->lock);
  }
  if (!holder) {
    Log(kLevelErr, "No control queue");
    return false;
  }
  UsbUserModeMessageQueue* queue = QueueOf(holder);
  PVOID input = nullptr;
  size_t inputLength = 0;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &input, &inputLength);
  if (!NT_SUCCESS(status)) {
    Log(kLevelErr, "TryHandleIoctl Failed to retrieve input buffer");
    input = nullptr;
    inputLength = 0;
  }
  bool handled = true;
  switch (ioControlCode) {
    case IOCTL_USBEMU_CONNECT:
      HandleConnectMessage(queue, request, input, inputLength);
      break;
    case IOCTL_USBEMU_GET_FROM_KERNEL:
      // An empty input is a request without a message id, which protobuf encodes as no bytes at
      // all: it succeeds with nothing, as one that carries other fields does.
      HandleGetFromKernel(queue, request, input, inputLength, STATUS_SUCCESS);
      break;
    case IOCTL_USBEMU_RESERVED:
      // No operation of its own; completed at once so that the sequential queue moves on.
      WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
      break;
    default:
      handled = HandleUserToKernelMessage(channel, queue, request, input, inputLength);
      break;
  }
  ReleaseRequestReference(channel, holder);
  return handled;
}

void UnregisterFileHandle(UsbUserModeChannel* channel, WDFFILEOBJECT file) {
  Log(kLevelDbg, "UnregisterFileHandle");
  WdfSpinLockAcquire(channel->lock);
  DriverListEntry* entry = FindEntry(channel, file);
  if (!entry) {
    WdfSpinLockRelease(channel->lock);
    return;
  }
  Log(kLevelDbg, "Found queue to unregister");
  auto* holder = static_cast<RefHolder*>(entry->value);
  UsbUserModeMessageQueue* queue = QueueOf(holder);
  const USHORT channelId = queue->channelId;
  const ULONG count = queue->deviceIds.count;
  auto* ids = count ? static_cast<ULONG*>(PoolAlloc(count * sizeof(ULONG))) : nullptr;
  ULONG copied = 0;
  if (ids) {
    for (const DriverHashEntry* head : queue->deviceIds.buckets)
      for (const DriverHashEntry* e = head; e; e = e->next) ids[copied++] = e->key;
  }
  DriverListUnlink(&channel->queues, entry);
  const bool last = RefHolderRelease(holder);
  Log(kLevelDbg, "mFileObjectQueueList->Remove, size now %d", channel->queues.count);
  WdfSpinLockRelease(channel->lock);
  if (last) RefHolderDestroy(holder);
  if (count && !ids) Log(kLevelErr, "Cannot detach the devices of channel %d", channelId);
  for (ULONG i = 0; i < copied; ++i) DetachUsbDevice(channel->manager, channelId, ids[i]);
  PoolFree(ids);
}

bool SendTransferToUserMode(UsbUserModeChannel* channel, UsbTransfer* transfer) {
  QueuedMessage* rejected = nullptr;
  bool found = false;
  bool outOfPool = false;
  WdfSpinLockAcquire(channel->lock);
  for (DriverListEntry* e = channel->queues.head; e; e = e->next) {
    UsbUserModeMessageQueue* queue = QueueOf(static_cast<RefHolder*>(e->value));
    if (queue->channelId != transfer->channelId) continue;
    found = true;
    auto* entry = static_cast<QueuedMessage*>(PoolAlloc(sizeof(QueuedMessage)));
    if (!entry) {
      outOfPool = true;
      break;
    }
    entry->messageId = ++channel->messageCounter;
    entry->transfer = transfer;
    UsbTransferAddRef(transfer);
    if (!UsbUserModeMessageQueuePush(queue, entry)) rejected = entry;
    break;
  }
  WdfSpinLockRelease(channel->lock);
  if (!found) return false;
  if (rejected || outOfPool) {
    if (rejected) QueuedMessageFree(rejected);
    UsbTransferFail(transfer, STATUS_INSUFFICIENT_RESOURCES);
    return false;
  }
  return true;
}

bool RegisterDeviceId(UsbUserModeChannel* channel, UsbUserModeMessageQueue* queue, ULONG deviceId) {
  WdfSpinLockAcquire(channel->lock);
  const bool ok = DriverHashFind(&queue->deviceIds, deviceId) ||
                  DriverHashInsert(&queue->deviceIds, deviceId, nullptr);
  WdfSpinLockRelease(channel->lock);
  return ok;
}

}  // namespace zarn::usbdriver
