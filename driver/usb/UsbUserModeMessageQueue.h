#pragma once

// The messages waiting for one connected handle of the driver channel: transfers queued for user
// mode, announced through the handle's named event (set while anything is queued), and fetched
// in chunks of at most 512 bytes, a long message continued by its in-flight id. The queue also
// keeps the ids of the devices registered through its handle, for the handle's cleanup.

#include "DriverSupport.h"
#include "UsbTransfer.h"
#include "zarn/usb/zarn.usb.nanopb.h"

namespace zarn::usbdriver {

// A handle holds at most this many queued messages and messages in flight: a peer that stops
// fetching (or starts messages and never finishes them) cannot make the driver take pool without
// bound.
inline constexpr ULONG kMaxQueuedMessages = 1024;
inline constexpr ULONG kMaxMessagesInFlight = 64;
inline constexpr size_t kChunkSize = 512;
// The most bytes an encoded KernelToUserMessage may take.
inline constexpr size_t kEncodeBufferSize = 30000;
static_assert(zarn_usb_proto_KernelToUserMessage_size <= kEncodeBufferSize);
// Room for the event's name: 596 bytes of text in a 1192-byte buffer.
inline constexpr USHORT kEventNameMaximum = 596;
inline constexpr size_t kEventNameBuffer = 1192;
inline constexpr size_t kEventNameMaxChars = 260;

struct QueuedMessage {
  ULONG messageId;
  UsbTransfer* transfer;  // one reference
};

struct PendingKernelMessage {
  ULONG inFlightId;
  QueuedMessage* entry;
  PoolBuffer encoded;
  size_t handedOut;
};

struct UsbUserModeMessageQueue {
  PKEVENT event;
  HANDLE eventHandle;
  USHORT channelId;
  UNICODE_STRING eventName;
  WDFFILEOBJECT file;
  WDFSPINLOCK lock;
  RingQueue ring;                // of QueuedMessage*
  ULONG nextInFlightId;
  DriverHashTable inFlight;      // in-flight id -> PendingKernelMessage*
  DriverHashTable deviceIds;     // registered device ids; guarded by the channel's lock
  // Where a fetched message is put together before it is encoded: fetches of one handle are
  // serialised by the sequential queue, so one per handle serves them all without a kilobyte
  // taken from the pool and cleared for each message.
  zarn_usb_proto_KernelToUserMessage* scratch;
  // The record of the last message handed out in full, kept with its encoded buffer for the
  // next one (the same serialised fetches use it): a steady stream of messages takes no pool per
  // message for them.
  PendingKernelMessage* spare;
};

// Null (logged) when out of memory or the lock cannot be made.
UsbUserModeMessageQueue* UsbUserModeMessageQueueCreate(WDFFILEOBJECT file, USHORT channelId);
// Releases everything the queue still holds: queued and in-flight messages (their transfers
// fail), the event's handle.
void UsbUserModeMessageQueueFree(UsbUserModeMessageQueue* queue);

// Opens the event "\BaseNamedObjects\<name>" that announces this queue's messages.
NTSTATUS CreateEventHandleForUserMode(UsbUserModeMessageQueue* queue, const WCHAR* name,
                                      size_t maxChars);

// Queues the message (taking over the entry) and sets the event. False when the handle already
// holds the most it may or the pool is out: the entry is then the caller's.
bool UsbUserModeMessageQueuePush(UsbUserModeMessageQueue* queue, QueuedMessage* entry);

// Answers a fetch: the next chunk into `out`. False without a message id. True otherwise, with
// `*written` 0 when nothing was pending; `*status` becomes STATUS_BUFFER_TOO_SMALL when the chunk
// did not fit (it stays to be fetched again).
bool UsbUserModeMessageQueueHandleMessage(UsbUserModeMessageQueue* queue,
                                          const zarn_usb_proto_GetFromKernelMessage& request,
                                          void* out, size_t outLength, size_t* written,
                                          NTSTATUS* status);

// The KernelToUserMessage of a queued message, put together in `scratch`, into `encoded` (its
// buffer kept when large enough for any message); false when it cannot be encoded.
bool EncodeKernelToUserMessage(const QueuedMessage& entry,
                               zarn_usb_proto_KernelToUserMessage* scratch, PoolBuffer* encoded);

// Releases a queued message: its transfer reference and the entry.
void QueuedMessageFree(QueuedMessage* entry);

}  // namespace zarn::usbdriver
