#include "UsbDeviceManager.h"

namespace zarn::usbdriver {

namespace {

void Record(UsbDeviceManager* manager, UsbDeviceManagerCall call, USHORT channelId,
            ULONG deviceId) {
  auto* record = static_cast<UsbDeviceManagerRecord*>(PoolAlloc(sizeof(UsbDeviceManagerRecord)));
  if (!record) return;
  *record = {call, channelId, deviceId};
  WdfSpinLockAcquire(manager->lock);
  const bool added = DriverListAppend(&manager->records, record);
  WdfSpinLockRelease(manager->lock);
  if (!added) PoolFree(record);
}

void FreeRecords(UsbDeviceManager* manager) {
  while (DriverListEntry* entry = manager->records.head) {
    PoolFree(entry->value);
    DriverListUnlink(&manager->records, entry);
  }
}

}  // namespace

UsbDeviceManager* UsbDeviceManagerCreate() {
  auto* manager = static_cast<UsbDeviceManager*>(PoolAlloc(sizeof(UsbDeviceManager)));
  if (!manager) return nullptr;
  if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &manager->lock))) {
    PoolFree(manager);
    return nullptr;
  }
  return manager;
}

void PluginAll(UsbDeviceManager* manager) {
  Record(manager, UsbDeviceManagerCall::kPluginAll, 0, 0);
}

void Usb_Disconnect(UsbDeviceManager* manager) {
  Record(manager, UsbDeviceManagerCall::kDisconnect, 0, 0);
}

NTSTATUS DetachUsbDevice(UsbDeviceManager* manager, USHORT channelId, ULONG deviceId) {
  Record(manager, UsbDeviceManagerCall::kDetach, channelId, deviceId);
  return STATUS_SUCCESS;
}

void Usb_Destroy(UsbDeviceManager* manager) {
  WdfSpinLockAcquire(manager->lock);
  FreeRecords(manager);
  WdfSpinLockRelease(manager->lock);
}

void UsbDeviceManagerFree(UsbDeviceManager* manager) {
  FreeRecords(manager);
  WdfObjectDelete(manager->lock);
  PoolFree(manager);
}

}  // namespace zarn::usbdriver
