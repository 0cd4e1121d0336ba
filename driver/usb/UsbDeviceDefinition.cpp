/*
 * Decodes the messages user mode sends to the driver, acts on them and writes back the response.
 * HandleUserToKernelMessage decodes into an exchange kept on the channel, while the bytes of
 * generic descriptors go to slots on its stack; it then adds a device, removes one or completes
 * one of two kinds of transfer. Adding turns the message into a definition: descriptors are
 * checked and copied, strings go into a table and generic descriptors into a list that FindGeneric
 * searches. A reference holder owns the definition and frees its parts after the last release.
 */
#include "UsbDeviceDefinition.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstring>

#include "UsbDeviceManager.h"
#include "UsbEndpoint.h"

namespace zarn::usbdriver {

namespace {

// The data of one GenericDescriptor of the definition, by its place among the five: a
// descriptor without data leaves its own slot empty and shifts nothing.
struct GenericSlot {
  PoolBuffer data;
  // Set by the callback, so that data of size 0 still counts as given.
  bool present;
};

void FreeString(void* value) {
  auto* record = static_cast<UsbStringRecord*>(value);
  PoolFree(record->text.Buffer);
  PoolFree(record);
}

// Also runs on a half-built definition: the pool's zero fill leaves buffers, chains and list
// empty, and freeing empty ones does nothing.
void FreeDefinition(void* object) {
  auto* definition = static_cast<UsbDeviceDefinition*>(object);
  PoolBufferFree(&definition->deviceDescriptor);
  PoolBufferFree(&definition->configuration);
  DriverHashClear(&definition->strings, &FreeString);
  while (DriverListEntry* e = definition->generics.head) {
    auto* record = static_cast<UsbGenericRecord*>(e->value);
    PoolBufferFree(&record->data);
    PoolFree(record);
    DriverListUnlink(&definition->generics, e);
  }
  PoolFree(definition);
}

// The decoder passes a stream limited to this one field, so `bytes_left` is the length of the
// data. It is checked before anything is allocated, and returning false fails the whole decode.
// Whatever the slot holds by then is freed by HandleUserToKernelMessage.
bool ProtoHashReadCallback(pb_istream_t* stream, const pb_field_iter_t*, void** arg) {
  auto* slot = static_cast<GenericSlot*>(*arg);
  Log(kLevelDbg, "ProtoHashReadCallback %d", static_cast<int>(stream->bytes_left));
  if (stream->bytes_left > kMaxGenericDescriptor) {
    Log(kLevelErr, "Generic descriptor of %d bytes is over the limit",
        static_cast<int>(stream->bytes_left));
    return false;
  }
  // A field repeated within one descriptor replaces the data before it.
  PoolBufferFree(&slot->data);
  if (!PoolBufferInit(&slot->data, stream->bytes_left)) return false;
  slot->data.size = stream->bytes_left;
  slot->present = true;
  return pb_read(stream, slot->data.data, stream->bytes_left);
}

// Every descriptor of the configuration lies within its bytes, none of length 0; wTotalLength
// is cut to the bytes received. False when the set cannot be walked.
bool CheckConfiguration(PoolBuffer* config) {
  UCHAR* bytes = config->data;
  // A configuration descriptor has type 2 and a header of nine bytes. The size is tested first
  // because an empty buffer has no bytes to look at.
  if (config->size < 9 || bytes[1] != 2 || bytes[0] < 9) return false;
  // wTotalLength is little-endian: 0x29 0x00 claims 41 bytes. If only 32 arrived, the field is
  // rewritten to 0x20 0x00, so that the stored bytes agree with `size`.
  size_t total = static_cast<size_t>(bytes[2] | bytes[3] << 8);
  if (total > config->size) {
    total = config->size;
    bytes[2] = static_cast<UCHAR>(total);
    bytes[3] = static_cast<UCHAR>(total >> 8);
  }
  if (total < bytes[0]) return false;
  config->size = total;
  for (size_t at = 0; at < total;) {
    // Length and type byte must both be there. Lengths 9, 9, 7 and 7 fill a total of 32 exactly; a
    // last length of 8 would pass the end and is refused. A zero length would keep the loop in
    // place forever.
    if (at + 2 > total) return false;
    const UCHAR length = bytes[at];
    if (length == 0 || at + length > total) return false;
    at += length;
  }
  return true;
}

// An entry that cannot be used is skipped and the rest go on, so a bad string does not fail the
// registration.
void AddStrings(UsbDeviceDefinition* definition, const zarn_usb_proto_DeviceDefinition& in) {
  Log(kLevelDbg, "GetStringDescriptorCount %d", static_cast<int>(in.stringDescriptors_count));
  if (in.stringDescriptors_count) Log(kLevelDbg, "Adding string desc");
  for (pb_size_t i = 0; i < in.stringDescriptors_count; ++i) {
    const zarn_usb_proto_StringDescriptor& s = in.stringDescriptors[i];
    if (!s.has_id || s.id < 0) {
      Log(kLevelDbg, "String Descriptor id not found");
      continue;
    }
    // Only the low byte of the id becomes the index, so an id of 256 counts as 0 here. USB
    // reserves string index 0 for the list of languages.
    if ((s.id & 0xFF) == 0) {
      Log(kLevelDbg, "0 %d", static_cast<int>(i));
      continue;
    }
    const size_t received = s.has_data ? s.data.size : 0;
    const UCHAR length = received ? s.data.bytes[0] : 0;
    Log(kLevelDbg, "String Descriptor id: %d descsize: %d sizeval: %d\n", static_cast<int>(i),
        length, received > 1 ? s.data.bytes[1] : 0);
    // The first byte is the descriptor's full length, its two header bytes included. It may be
    // less than what was received but not more, or the copy below would read past the data; under
    // 2, the subtraction below would go negative.
    if (length < 2 || length > received) {
      Log(kLevelErr, "String descriptor %d of %d bytes does not fit its %d bytes; skipped",
          static_cast<int>(s.id & 0xFF), length, static_cast<int>(received));
      continue;
    }
    const auto index = static_cast<UCHAR>(s.id);
    const ULONG key = (static_cast<ULONG>(kStringLanguage) << 16) | index;
    // The first string of an index wins. The table itself would accept the second one, so the test
    // has to be made here.
    if (DriverHashFind(&definition->strings, key)) {
      Log(kLevelErr, "String descriptor already exists");
      continue;
    }
    // The header is left out and an odd rest is rounded down to whole 16-bit characters: length 9
    // leaves 7, so 6 bytes or 3 characters are kept. The buffer gets twice that, 12 bytes, and its
    // zeroed second half ends the text.
    const USHORT bytes = static_cast<USHORT>((length - 2) & ~1u);
    auto* record = static_cast<UsbStringRecord*>(PoolAlloc(sizeof(UsbStringRecord)));
    WCHAR* text = bytes ? static_cast<WCHAR*>(PoolAlloc(bytes * 2u)) : nullptr;
    if (!record || (bytes && !text)) {
      PoolFree(record);
      PoolFree(text);
      continue;
    }
    if (bytes) std::memcpy(text, s.data.bytes + 2, bytes);
    *record = {index, kStringLanguage, {bytes, static_cast<USHORT>(bytes * 2u), text}};
    // Once inserted, the record belongs to the table and is freed with the definition; if
    // insertion fails it has no owner and is freed here.
    if (!DriverHashInsert(&definition->strings, key, record)) FreeString(record);
  }
}

void AddGenerics(UsbDeviceDefinition* definition, const zarn_usb_proto_DeviceDefinition& in,
                 GenericSlot* slots) {
  for (pb_size_t i = 0; i < in.genericDescriptors_count && i < kGenericSlots; ++i) {
    const zarn_usb_proto_GenericDescriptor& g = in.genericDescriptors[i];
    if (!slots[i].present) {
      Log(kLevelErr, "Generic descriptor buffer missing at %d; skipping", static_cast<int>(i));
      continue;
    }
    Log(kLevelDbg, "Add Generic Descriptor Channel idx: %d type: %d size: %d", g.index, g.type,
        static_cast<int>(slots[i].data.size));
    auto* record = static_cast<UsbGenericRecord*>(PoolAlloc(sizeof(UsbGenericRecord)));
    if (!record) continue;
    record->index = static_cast<UCHAR>(g.index);
    record->type = static_cast<UCHAR>(g.type);
    record->data = slots[i].data;  // the record takes the slot's bytes over
    // The slot is emptied so that HandleUserToKernelMessage, which frees the slots at its end,
    // does not free the same bytes again.
    slots[i] = {};
    if (!DriverListAppend(&definition->generics, record)) {
      PoolBufferFree(&record->data);
      PoolFree(record);
    }
  }
}

// Builds the definition, attaches it and plugs the device in, and records the device id only after
// the plug-in has succeeded. HandleUserToKernelMessage does not use the returned status: user mode
// learns the outcome from `response`, which is set to failure first so that every early return
// reports one.
NTSTATUS RegisterDevice(UsbUserModeChannel* channel, UsbUserModeMessageQueue* queue,
                        const zarn_usb_proto_AddDeviceMessage& message, GenericSlot* slots,
                        zarn_usb_proto_AddDeviceResponse* response) {
  Log(kLevelDbg, "Attempt to Register Device");
  *response = {};
  response->has_success = true;
  response->success = false;
  const zarn_usb_proto_DeviceDefinition& in = message.device.definition;
  if (!message.has_device || !message.device.has_definition || !in.has_deviceDescriptor ||
      in.configDescriptors_count == 0) {
    Log(kLevelDbg, "Invalid param");
    return STATUS_INVALID_PARAMETER;
  }
  // A definition comes from user mode: the descriptors must be what they claim to be before the
  // driver walks them.
  const auto& device = in.deviceDescriptor.data;
  const auto& config = in.configDescriptors[0].data;
  if (!in.deviceDescriptor.has_data || device.size != 18 || device.bytes[1] != 1) {
    Log(kLevelErr, "Device descriptor refused");
    return STATUS_INVALID_PARAMETER;
  }
  auto* definition = static_cast<UsbDeviceDefinition*>(PoolAlloc(sizeof(UsbDeviceDefinition)));
  RefHolder* holder = definition ? RefHolderCreate(definition, &FreeDefinition) : nullptr;
  // Until the holder exists nothing owns the definition, so it is freed directly; from here on it
  // is freed only through the holder.
  if (!holder) {
    PoolFree(definition);
    Log(kLevelDbg, "Could not create definition");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  definition->deviceId = static_cast<ULONG>(message.device.id);
  if (!PoolBufferInit(&definition->deviceDescriptor, 18) ||
      !PoolBufferCopyIn(&definition->deviceDescriptor, device.bytes, 18) ||
      !PoolBufferInit(&definition->configuration, config.size) ||
      !PoolBufferCopyIn(&definition->configuration, config.bytes, config.size)) {
    RefHolderRelease(holder);
    RefHolderDestroy(holder);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The check runs on the driver's copy, not on the message, because it may shorten the set and
  // rewrite its length.
  if (!in.configDescriptors[0].has_data || !CheckConfiguration(&definition->configuration)) {
    Log(kLevelErr, "Configuration descriptor refused");
    RefHolderRelease(holder);
    RefHolderDestroy(holder);
    return STATUS_INVALID_PARAMETER;
  }
  AddStrings(definition, in);
  AddGenerics(definition, in, slots);

  UsbDeviceManager* manager = channel->manager;
  const USHORT channelId = queue->channelId;
  EmulatedUsbDevice* attached = nullptr;
  NTSTATUS status = AttachUsbDevice(manager, holder, &attached, channelId);
  if (!NT_SUCCESS(status)) {
    Log(kLevelDbg, "Failed to attach device");
  } else {
    status = Usb_ReadDescriptorsAndPlugIn(attached);
    if (NT_SUCCESS(status)) {
      response->has_deviceId = true;
      response->deviceId = message.device.id;
      response->success = true;
      RegisterDeviceId(channel, queue, definition->deviceId);
    } else {
      // A device that cannot be plugged in is not kept: its port is free again.
      DetachUsbDevice(manager, channelId, definition->deviceId);
    }
  }
  // Drops the reference RefHolderCreate gave. It is held this long because the definition's id is
  // still read after attaching and even for the detach; if no one else holds a reference by now,
  // the definition is destroyed here.
  if (RefHolderRelease(holder)) RefHolderDestroy(holder);
  return status;
}

// Removes the first record of the id from the handle's set.
void ForgetDeviceId(UsbUserModeChannel* channel, UsbUserModeMessageQueue* queue, ULONG deviceId) {
  // The id table has no lock of its own, so the channel's lock guards it. An id that is not in the
  // table changes nothing.
  WdfSpinLockAcquire(channel->lock);
  DriverHashRemove(&queue->deviceIds, deviceId, nullptr);
  WdfSpinLockRelease(channel->lock);
}

// Both kinds of transfer message share these checks and differ only in `complete`. A message
// without a device id, an endpoint or a match for them is logged and dropped, and the caller is
// not told.
template <class Complete>
void RouteTransfer(UsbUserModeChannel* channel, UsbUserModeMessageQueue* queue,
                   const zarn_usb_proto_UsbTransferMessage& message, const char* name,
                   Complete complete) {
  if (!message.has_deviceId) {
    Log(kLevelDbg, "%s No DeviceId", name);
    if (!message.has_endpoint) Log(kLevelDbg, "%s No Endpoint", name);
    return;
  }
  if (!message.has_endpoint) {
    Log(kLevelDbg, "%s No Endpoint", name);
    return;
  }
  UsbEndpoint* endpoint = GetEndpoint(channel->manager, queue->channelId, message.deviceId,
                                      static_cast<UCHAR>(message.endpoint));
  if (!endpoint) {
    Log(kLevelDbg, "%s Endpoint not found: Device %d Endpoint %d", name,
        static_cast<int>(message.deviceId), message.endpoint);
    return;
  }
  complete(endpoint, message);
}

}  // namespace

// Returns the first match in the order the descriptors were added, or null. The record still
// belongs to the definition, so it may be used only while that is alive.
const UsbGenericRecord* FindGeneric(const UsbDeviceDefinition* definition, UCHAR type,
                                    UCHAR index) {
  for (const DriverListEntry* e = definition->generics.head; e; e = e->next) {
    const auto* record = static_cast<const UsbGenericRecord*>(e->value);
    if (record->type == type && record->index == index) return record;
  }
  return nullptr;
}

// True means the request has been completed here. False, after a failed allocation, a failed
// decode or a message of no known kind, means it is untouched and still has to be completed by the
// caller. The operation is carried out before the output buffer is looked at, so an error status
// does not mean that nothing was done.
bool HandleUserToKernelMessage(UsbUserModeChannel* channel, UsbUserModeMessageQueue* queue,
                               WDFREQUEST request, const void* input, size_t inputLength) {
  Log(kLevelVer, "HandleUserToKernelMessage");
  GenericSlot slots[kGenericSlots] = {};
  // The exchange is allocated on first use and then reused, so two calls for one channel must not
  // overlap: they would share message and response. After a failed allocation the next call tries
  // again.
  if (!channel->exchange)
    channel->exchange =
        static_cast<UserToKernelExchange*>(PoolAlloc(sizeof(UserToKernelExchange)));
  UserToKernelExchange* exchange = channel->exchange;
  zarn_usb_proto_UserToKernelMessage* message = exchange ? &exchange->message : nullptr;
  zarn_usb_proto_UserToKernelResponse* response = exchange ? &exchange->response : nullptr;
  bool handled = false;
  if (exchange) {
    // Every field starts absent.
    std::memset(exchange, 0, sizeof *exchange);
    // Clearing the exchange wiped the callbacks, and the slots live on this call's stack, so both
    // are tied together anew each time, descriptor i to slot i.
    for (ULONG i = 0; i < kGenericSlots; ++i) {
      pb_callback_t& callback =
          message->addDeviceMessage.device.definition.genericDescriptors[i].data;
      callback.funcs.decode = &ProtoHashReadCallback;
      callback.arg = &slots[i];
    }
    pb_istream_t stream =
        pb_istream_from_buffer(static_cast<const pb_byte_t*>(input), input ? inputLength : 0);
    // The message is already zeroed and holds the callbacks, so the decoder is told not to
    // initialise it again.
    if (!pb_decode_ex(&stream, zarn_usb_proto_UserToKernelMessage_fields, message,
                      PB_DECODE_NOINIT)) {
      Log(kLevelErr, "Failed to deserialize utk len %x", static_cast<int>(inputLength));
    } else {
      handled = true;
      // Of a message with several parts only one is acted on: adding comes before removing,
      // removing before a transfer response, and that before an IN transfer.
      if (message->has_addDeviceMessage) {
        response->has_addDeviceResponse = true;
        RegisterDevice(channel, queue, message->addDeviceMessage, slots,
                       &response->addDeviceResponse);
      } else if (message->has_removeDeviceMessage) {
        Log(kLevelDbg, "has_removeDeviceMessage");
        Log(kLevelDbg, "Attempt to Unregister Device");
        const int32_t id = message->removeDeviceMessage.has_deviceId
                               ? message->removeDeviceMessage.deviceId
                               : 0;
        const bool removed =
            NT_SUCCESS(DetachUsbDevice(channel->manager, queue->channelId, static_cast<ULONG>(id)));
        if (removed) ForgetDeviceId(channel, queue, static_cast<ULONG>(id));
        response->has_removeDeviceResponse = true;
        response->removeDeviceResponse = {true, id, true, removed};
      } else if (message->has_usbTransferResponseMessage) {
        Log(kLevelDbg, "has_usbTransferResponseMessage");
        RouteTransfer(channel, queue, message->usbTransferResponseMessage,
                      "CompleteTransferFromMessage", &CompleteTransferRequest);
      } else if (message->has_usbInTransferMessage) {
        RouteTransfer(channel, queue, message->usbInTransferMessage, "CompleteUsbInTransfer",
                      &CompleteInTransfer);
      } else {
        handled = false;
      }
      // The transfer branches fill in no response of their own, so it is done here. The last two
      // conditions repeat the precedence above: a message that also adds or removes a device gets
      // only that answer.
      if (handled && (message->has_usbTransferResponseMessage ||
                      message->has_usbInTransferMessage) &&
          !message->has_addDeviceMessage && !message->has_removeDeviceMessage) {
        response->has_usbTransferMessage = true;
        response->usbTransferMessage.has_errorCode = true;
        response->usbTransferMessage.errorCode = 0;
      }
    }
  }
  if (handled) {
    PVOID output = nullptr;
    size_t outputLength = 0;
    // At least one byte of output is asked for, so a request without room for any ends with the
    // error from this call. A buffer that is there but too small for the encoded response gives
    // STATUS_BUFFER_TOO_SMALL below.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &output, &outputLength);
    size_t written = 0;
    if (NT_SUCCESS(status)) {
      pb_ostream_t out = pb_ostream_from_buffer(static_cast<pb_byte_t*>(output), outputLength);
      if (pb_encode(&out, zarn_usb_proto_UserToKernelResponse_fields, response)) {
        written = out.bytes_written;
      } else {
        status = STATUS_BUFFER_TOO_SMALL;
      }
    }
    // The operation is done either way; a response that does not fit reports no bytes.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? written : 0);
  }
  // Slots still hold bytes after a failed decode, when the message was not acted on as an
  // addition, or when a descriptor was not taken over. Slots emptied by AddGenerics free nothing.
  for (GenericSlot& slot : slots) PoolBufferFree(&slot.data);
  return handled;
}

}  // namespace zarn::usbdriver
