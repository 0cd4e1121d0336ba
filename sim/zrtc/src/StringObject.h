/*
 * Defines the objects behind the string, error and data buffer handles, each tagged with its own
 * Kind and owning its value, and declares the helpers that wrap a text or an engine error in a new
 * handle.
 */
#pragma once

#include <string>

#include "Object.h"
#include "api/rtc_error.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

// A string with a 64-bit length; keeps embedded NUL bytes.
class StringObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::String;
  explicit StringObject(std::string text) : Object(kKind), text(std::move(text)) {}
  std::string text;
};

// Also holds a successful result: ZRTC_IsError asks the error itself, so having a handle does not
// mean failure.
class ErrorObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::Error;
  explicit ErrorObject(webrtc::RTCError error) : Object(kKind), error(std::move(error)) {}
  webrtc::RTCError error;
};

class DataBufferObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::DataBuffer;
  explicit DataBufferObject(rtc::CopyOnWriteBuffer buffer)
      : Object(kKind), buffer(std::move(buffer)) {}
  rtc::CopyOnWriteBuffer buffer;
};

ZRTC_StringOpaque* MakeString(std::string text);
ZRTC_ErrorRefOpaque* MakeError(webrtc::RTCError error);
// Writes an error text to an optional out-pointer.
void SetError(ZRTC_StringOpaque** out, std::string text);

}  // namespace zrtcimpl
