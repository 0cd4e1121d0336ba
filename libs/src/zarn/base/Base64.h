#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarn/base/ByteStream.h"

namespace zarn {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).

// Decodes zero-terminated text. With a null `target` only measures: returns the number of bytes
// the text decodes to. With a target, decodes into it and returns the bytes written. -1 for a
// byte outside the alphabet, misplaced or missing padding, anything but whitespace after the
// padding, non-zero leftover bits of the last character (decoding only) or a target too small.
// Whitespace is skipped anywhere. Callers size the target as the measured count plus 4.
int b64_pton(const char* src, uint8_t* target, size_t targsize);
// Writes the base64 text of the bytes and a NUL; returns the text length, or -1 when the
// target cannot hold the text and the NUL.
int b64_ntop(const uint8_t* src, size_t srclength, char* target, size_t targsize);

inline int32_t Base64Decode(const char* text, uint8_t* target, size_t targsize) {
  return b64_pton(text, target, targsize);
}

// The base64 text of the bytes; empty for no bytes, and on failure ("b64_ntop failed" logged).
std::string Base64Encode(const void* bytes, size_t length);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

// Decodes the text and hands all its bytes to one Write of the stream. Invalid text writes
// nothing and logs "b64_pton failed" at INFO on the component "unknown".
void Base64DecodeToStream(const std::string& text, ByteOutputStream& out);
// The decoded bytes; empty for invalid text or a result over 2 MiB.
std::string Base64DecodeToString(const std::string& text);

}  // namespace zarn
