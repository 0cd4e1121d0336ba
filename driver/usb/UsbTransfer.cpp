/*
 * Creates transfers, counts the references on them and ends them as failed. Ending and freeing are
 * separate: a failed transfer stays allocated until its last reference is released.
 */
#include "UsbTransfer.h"

#include <new>

namespace zarn::usbdriver {

UsbTransfer* UsbTransferCreate(USHORT channelId, ULONG deviceId, LONG transferId,
                               UCHAR endpointAddress, UsbTransferKind kind,
                               const UsbSetupValues* setup, const void* data, size_t size,
                               UsbTransferCompletion completion, void* completionContext) {
  void* block = PoolAlloc(sizeof(UsbTransfer));
  if (!block) return nullptr;
  // The empty braces zero what is not assigned below: ended starts false, request null, and setup
  // stays zero when no setup packet is given.
  auto* transfer = new (block) UsbTransfer{};
  transfer->references = 1;
  transfer->channelId = channelId;
  transfer->deviceId = deviceId;
  transfer->transferId = transferId;
  transfer->endpointAddress = endpointAddress;
  transfer->kind = kind;
  if (setup) transfer->setup = *setup;
  transfer->completion = completion;
  transfer->completionContext = completionContext;
  // On failure the completion does not run, so the caller has to end the URB itself.
  if (!PoolBufferInit(&transfer->data, size) || !PoolBufferCopyIn(&transfer->data, data, size)) {
    PoolBufferFree(&transfer->data);
    transfer->~UsbTransfer();
    PoolFree(block);
    return nullptr;
  }
  return transfer;
}

void UsbTransferAddRef(UsbTransfer* transfer) { ++transfer->references; }

void UsbTransferRelease(UsbTransfer* transfer) {
  // With two holders the first release goes from 2 to 1 and returns; the second reaches 0 and
  // frees.
  if (--transfer->references > 0) return;
  PoolBufferFree(&transfer->data);
  transfer->~UsbTransfer();
  PoolFree(transfer);
}

void UsbTransferFail(UsbTransfer* transfer, NTSTATUS status) {
  // exchange returns the old value, so of two racing callers just one sees false and goes on.
  if (transfer->ended.exchange(true)) return;
  if (transfer->completion) transfer->completion(transfer, status, transfer->completionContext);
}

}  // namespace zarn::usbdriver
