/*
 * Implements the C calls for strings, errors and byte buffers, each a handle on one object. Calls
 * that take a handle turn it back with As and answer null, zero or false when that yields nothing.
 * A data buffer is filled in order: create it with a capacity, write through its pointer, then set
 * the size.
 */
#include "StringObject.h"

#include "Export.h"
#include "Journal.h"

namespace zrtcimpl {

ZRTC_StringOpaque* MakeString(std::string text) {
  return Give<ZRTC_StringOpaque>(new StringObject(std::move(text)));
}

ZRTC_ErrorRefOpaque* MakeError(webrtc::RTCError error) {
  return Give<ZRTC_ErrorRefOpaque>(new ErrorObject(std::move(error)));
}

void SetError(ZRTC_StringOpaque** out, std::string text) {
  // Without an out-pointer no string is made, so no handle is left without an owner.
  if (out != nullptr) {
    *out = MakeString(std::move(text));
  }
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_String_Create(const char* data, uint64_t length) {
  // Null data with length 0 makes an empty string; null with any other length is refused, as there
  // is nothing to copy.
  if (data == nullptr && length != 0) {
    JournalLine("ZRTC_String_Create refused: no data");
    return nullptr;
  }
  return MakeString(data == nullptr ? std::string() : std::string(data, length));
}

ZRTC_EXPORT const char* ZRTC_String_GetData(const ZRTC_StringOpaque* string) {
  auto* s = As<StringObject>(string, "ZRTC_String_GetData");
  // The pointer is into the object's own text and ends with it. The text may hold NUL bytes, so
  // callers need ZRTC_String_Length for the real end.
  return s == nullptr ? nullptr : s->text.c_str();
}

ZRTC_EXPORT uint64_t ZRTC_String_Length(const ZRTC_StringOpaque* string) {
  auto* s = As<StringObject>(string, "ZRTC_String_Length");
  return s == nullptr ? 0 : s->text.size();
}

ZRTC_EXPORT bool ZRTC_IsError(const ZRTC_ErrorRefOpaque* result) {
  // A null result counts as no error and is answered before As sees it.
  if (result == nullptr) {
    return false;
  }
  auto* e = As<ErrorObject>(result, "ZRTC_IsError");
  return e != nullptr && !e->error.ok();
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Error_ToString(const ZRTC_ErrorRefOpaque* error) {
  auto* e = As<ErrorObject>(error, "ZRTC_Error_ToString");
  if (e == nullptr) {
    return nullptr;
  }
  return MakeString(std::string(webrtc::ToString(e->error.type())) + ": " + e->error.message());
}

ZRTC_EXPORT ZRTC_DataBufferOpaque* ZRTC_DataBuffer_Create(uint64_t capacity) {
  rtc::CopyOnWriteBuffer buffer(0, capacity);
  return Give<ZRTC_DataBufferOpaque>(new DataBufferObject(std::move(buffer)));
}

ZRTC_EXPORT uint8_t* ZRTC_DataBuffer_GetData(ZRTC_DataBufferOpaque* buffer) {
  auto* b = As<DataBufferObject>(buffer, "ZRTC_DataBuffer_GetData");
  if (b == nullptr) {
    return nullptr;
  }
  // Writable room up to the capacity; the size follows with SetSize.
  const size_t size = b->buffer.size();
  // Raising the size first makes the whole capacity part of the writable contents. With capacity
  // 1500 and size 0, the size goes to 1500 and back to 0.
  b->buffer.SetSize(b->buffer.capacity());
  uint8_t* data = b->buffer.MutableData();
  b->buffer.SetSize(size);
  return data;
}

ZRTC_EXPORT uint64_t ZRTC_DataBuffer_GetSize(const ZRTC_DataBufferOpaque* buffer) {
  auto* b = As<DataBufferObject>(buffer, "ZRTC_DataBuffer_GetSize");
  return b == nullptr ? 0 : b->buffer.size();
}

ZRTC_EXPORT bool ZRTC_DataBuffer_SetSize(ZRTC_DataBufferOpaque* buffer, uint64_t size) {
  auto* b = As<DataBufferObject>(buffer, "ZRTC_DataBuffer_SetSize");
  if (b == nullptr) {
    return false;
  }
  // Growing past the capacity would reallocate the storage and leave pointers from
  // ZRTC_DataBuffer_GetData dangling.
  if (size > b->buffer.capacity()) {
    JournalLine("ZRTC_DataBuffer_SetSize refused: size " + std::to_string(size) +
                " exceeds capacity " + std::to_string(b->buffer.capacity()));
    return false;
  }
  b->buffer.SetSize(size);
  return true;
}
