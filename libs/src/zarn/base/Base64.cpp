/*
 * Converts between bytes and base64 text. b64_pton and b64_ntop work on buffers the caller
 * supplies and report failure as -1; the string and stream functions wrap them, size the buffers
 * and log conversion failures. Decoding to a stream runs b64_pton twice, first to measure and then
 * to fill a buffer, so the output sees nothing until the whole text has proved valid. Both passes
 * can fail, as leftover bits are checked only when there is a target.
 */
#include "zarn/base/Base64.h"

#include <array>
#include <climits>
#include <memory>
#include <new>

#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/Logger.h"

namespace zarn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Reverse table entries from 0xF0 up are classes, not values.
constexpr uint8_t kEnd = 0xFD;   // NUL and "="
constexpr uint8_t kSkip = 0xFE;  // whitespace
constexpr uint8_t kInvalid = 0xFF;

// Computed at compile time, so each input byte costs one lookup. Everything starts as invalid and
// is then overwritten; the values 0 to 63 cannot collide with the classes.
constexpr std::array<uint8_t, 256> kReverse = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  table[0] = kEnd;
  table[static_cast<uint8_t>(kPad)] = kEnd;
  for (uint8_t c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[c] = kSkip;
  return table;
}();

Logger::LogComponent& UnknownLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const log =
      new LogComponentPtr(Logger::Instance()->CreateComponent("unknown", {}));
  return **log;
}

}  // namespace

int b64_pton(const char* src, uint8_t* target, size_t targsize) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  // `i` counts finished bytes and `state` the characters read in the current group of four. "QUJD"
  // has the values 16, 20, 9, 3: 16 << 2 | 20 >> 4 is 65, (20 & 15) << 4 | 9 >> 2 is 66, and (9 &
  // 3) << 6 | 3 is 67, which spells "ABC".
  size_t i = 0;
  int state = 0;
  unsigned char ch;
  for (;;) {
    ch = *p++;
    const uint8_t v = kReverse[ch];
    if (v == kSkip) continue;
    if (v == kInvalid) return -1;
    if (v == kEnd) break;
    switch (state) {
      case 0:
        if (target) {
          if (i >= targsize) return -1;
          target[i] = static_cast<uint8_t>(v << 2);
        }
        state = 1;
        break;
      case 1:
        if (target) {
          // This step also starts the next byte, so the target needs one byte more than a padded
          // result fills: "QQ==" yields 1 byte but needs room for 2.
          if (i + 1 >= targsize) return -1;
          target[i] |= v >> 4;
          target[i + 1] = static_cast<uint8_t>((v & 0x0f) << 4);
        }
        ++i;
        state = 2;
        break;
      case 2:
        if (target) {
          if (i + 1 >= targsize) return -1;
          target[i] |= v >> 2;
          target[i + 1] = static_cast<uint8_t>((v & 0x03) << 6);
        }
        ++i;
        state = 3;
        break;
      default:
        if (target) {
          if (i >= targsize) return -1;
          target[i] |= v;
        }
        ++i;
        state = 0;
        break;
    }
  }

  if (ch == kPad) {
    // Fewer than two characters carry less than a whole byte, so padding cannot complete the
    // group.
    if (state < 2) return -1;
    ch = *p++;
    if (state == 2) {
      // One "=" after two characters: a second one must follow.
      while (ch != '\0' && kReverse[ch] == kSkip) ch = *p++;
      if (ch != kPad) return -1;
      ch = *p++;
    }
    for (; ch != '\0'; ch = *p++) {
      if (kReverse[ch] != kSkip) return -1;
    }
    // The bits of the last character beyond the last whole byte must be zero.
    if (target && target[i] != 0) return -1;
  } else if (state != 0) {
    return -1;  // ends inside a group without padding
  }
  return i > INT_MAX ? -1 : static_cast<int>(i);
}

int b64_ntop(const uint8_t* src, size_t srclength, char* target, size_t targsize) {
  size_t pos = 0;
  for (; srclength > 2; srclength -= 3, src += 3) {
    // Checked before each group, so a failure can leave earlier groups in the target but never
    // writes past its end.
    if (pos + 4 > targsize) return -1;
    target[pos++] = kAlphabet[src[0] >> 2];
    target[pos++] = kAlphabet[((src[0] & 0x03) << 4) | (src[1] >> 4)];
    target[pos++] = kAlphabet[((src[1] & 0x0f) << 2) | (src[2] >> 6)];
    target[pos++] = kAlphabet[src[2] & 0x3f];
  }
  if (srclength != 0) {
    // Zeros replace the missing bytes, which makes the leftover bits zero as b64_pton demands. The
    // single byte 65 becomes the values 16 and 16, so "QQ==".
    const uint8_t in[3] = {src[0], srclength > 1 ? src[1] : uint8_t{0}, 0};
    if (pos + 4 > targsize) return -1;
    target[pos++] = kAlphabet[in[0] >> 2];
    target[pos++] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    target[pos++] = srclength > 1 ? kAlphabet[(in[1] & 0x0f) << 2] : kPad;
    target[pos++] = kPad;
  }
  if (pos >= targsize || pos > INT_MAX) return -1;
  target[pos] = '\0';
  return static_cast<int>(pos);
}

std::string Base64Encode(const void* bytes, size_t length) {
  // Always room for the 4 * ceil(n / 3) characters and the NUL.
  std::string text((4 * length + 16) / 3, '\0');
  const int written =
      b64_ntop(static_cast<const uint8_t*>(bytes), length, text.data(), text.size());
  if (written < 0) {
    UnknownLog().Log(Logger::Info, "b64_ntop failed");
    return {};
  }
  text.resize(static_cast<size_t>(written));
  return text;
}

void Base64DecodeToStream(const std::string& text, ByteOutputStream& out) {
  // Passing a C string means that decoding stops at the first NUL, even if `text` goes on after
  // it.
  const int measured = Base64Decode(text.c_str(), nullptr, 0);
  if (measured < 0) {
    UnknownLog().Log(Logger::Info, "b64_pton failed");
    return;
  }
  // The extra bytes hold the partial byte that b64_pton starts ahead of the finished ones.
  const size_t size = static_cast<size_t>(measured) + 4;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return;
  const int decoded = Base64Decode(text.c_str(), buffer.get(), size);
  if (decoded < 0) {
    UnknownLog().Log(Logger::Info, "b64_pton failed");
    return;
  }
  out.Write(buffer.get(), static_cast<uint64_t>(decoded));
}

std::string Base64DecodeToString(const std::string& text) {
  GrowableMemoryStream stream(GrowableMemoryStream::kDefaultMaximum);
  Base64DecodeToStream(text, stream);
  // Empty text, invalid text and a result the stream refused as too large look the same to the
  // caller.
  if (stream.Available() == 0) return {};
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Available());
}

}  // namespace zarn
