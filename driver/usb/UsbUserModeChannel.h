#pragma once

// The driver channel of one controller: the message queue of every connected handle, the
// dispatch of the channel's four I/O control codes, the routing of transfers to the queue of
// their channel id, and the cleanup of a closed handle.

#include "DriverSupport.h"
#include "UsbDeviceManager.h"
#include "UsbTransfer.h"
#include "UsbUserModeMessageQueue.h"

namespace zarn::usbdriver {

// Device type 0x40, buffered.
inline constexpr ULONG IOCTL_USBEMU_CONNECT = 0x406404;
inline constexpr ULONG IOCTL_USBEMU_RESERVED = 0x402408;
inline constexpr ULONG IOCTL_USBEMU_GET_FROM_KERNEL = 0x40240C;
inline constexpr ULONG IOCTL_USBEMU_USER_TO_KERNEL = 0x402410;
// The connect request's output.
inline constexpr size_t kConnectOutputSize = 8;

struct UserToKernelExchange;

struct UsbUserModeChannel {
  WDFDEVICE device;
  UsbDeviceManager* manager;  // detaches the devices of a closed handle
  WDFSPINLOCK lock;
  DriverList queues;  // of RefHolder* of UsbUserModeMessageQueue
  ULONG messageCounter;
  USHORT nextChannelId;
  // The decoded user-to-kernel message and its response, made at the first one: the sequential
  // default queue carries one such request at a time.
  UserToKernelExchange* exchange;
};

UsbUserModeChannel* UsbUserModeChannelCreate(WDFDEVICE device, UsbDeviceManager* manager);
void UsbUserModeChannelDestroy(UsbUserModeChannel* channel);

// True when the request was the channel's and is completed.
bool TryHandleIoctl(UsbUserModeChannel* channel, ULONG ioControlCode, WDFQUEUE queue,
                    WDFREQUEST request);
// With the channel lock held: the queue entry of the handle with one more reference, created
// (with a new channel id) when `create` says so; null when none.
RefHolder* FindQueueAddRef(UsbUserModeChannel* channel, WDFFILEOBJECT file, bool create);
// The handle is closed: its queue leaves the channel and its devices are detached.
void UnregisterFileHandle(UsbUserModeChannel* channel, WDFFILEOBJECT file);
// Queues the transfer for the handle of its channel id. False when no handle has that id, or
// when the handle has no room (the transfer then fails).
bool SendTransferToUserMode(UsbUserModeChannel* channel, UsbTransfer* transfer);
// Remembers that the handle of the queue registered the device (for its cleanup).
bool RegisterDeviceId(UsbUserModeChannel* channel, UsbUserModeMessageQueue* queue, ULONG deviceId);

}  // namespace zarn::usbdriver
