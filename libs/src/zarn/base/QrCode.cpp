#include "zarn/base/QrCode.h"

#include <cstdint>
#include <exception>
#include <string>

#include <qrcodegen.hpp>

#include "zarn/base/Logger.h"

namespace zarn {
namespace {

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const component =
      new LogComponentPtr(Logger::Instance()->CreateComponent("qrcode", {}));
  return **component;
}

qrcodegen::QrCode Encode(std::string_view text) {
  constexpr auto kLevel = qrcodegen::QrCode::Ecc::MEDIUM;
  // The library's text entry point stops at a NUL byte; such text goes in as bytes, whole.
  if (text.find('\0') != std::string_view::npos) {
    return qrcodegen::QrCode::encodeBinary(std::vector<uint8_t>(text.begin(), text.end()), kLevel);
  }
  return qrcodegen::QrCode::encodeText(std::string(text).c_str(), kLevel);
}

}  // namespace

std::optional<QrCodeMatrix> EncodeQrCode(std::string_view text) {
  try {
    const qrcodegen::QrCode code = Encode(text);
    QrCodeMatrix matrix;
    matrix.size = code.getSize();
    matrix.modules.resize(static_cast<size_t>(matrix.size) * matrix.size);
    for (int y = 0; y < matrix.size; ++y) {
      for (int x = 0; x < matrix.size; ++x) {
        matrix.modules[static_cast<size_t>(y) * matrix.size + x] = code.getModule(x, y);
      }
    }
    return matrix;
  } catch (const std::exception& error) {
    Log().Log(Logger::Error, "Could not encode QR code: {}", error.what());
  } catch (...) {
    Log().Log(Logger::Error, "Could not encode QR code: unknown error");
  }
  return std::nullopt;
}

}  // namespace zarn
