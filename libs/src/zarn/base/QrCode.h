#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarn {

// A QR code as a square of modules, without quiet zone: module (x, y) is
// modules[y * size + x], true for a dark module.
struct QrCodeMatrix {
  int32_t size = 0;
  std::vector<bool> modules;

  bool Dark(int32_t x, int32_t y) const { return modules[static_cast<size_t>(y) * size + x]; }
};

// Encodes UTF-8 text at error-correction level medium in the smallest version that fits.
// Logs at ERROR on the component "qrcode" and returns nothing when the text cannot be encoded.
std::optional<QrCodeMatrix> EncodeQrCode(std::string_view text);

}  // namespace zarn
