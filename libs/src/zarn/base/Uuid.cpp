/*
 * Makes UUID text through the Windows RPC calls and checks the form of such text position by
 * position.
 */
#include "zarn/base/Uuid.h"

#include <cctype>

#include "win32/Windows.h"

namespace zarn {

std::string CreateUuidString() {
  win32::UUID uuid{};
  win32::UuidCreate(&uuid);
  std::string text;
  win32::RPC_CSTR uuidText = nullptr;
  if (win32::UuidToStringA(&uuid, &uuidText) == win32::RPC_S_OK) {
    text = reinterpret_cast<const char*>(uuidText);
    // The RPC runtime allocated this string, so it is copied first and then released with the
    // matching call.
    win32::RpcStringFreeA(&uuidText);
  }
  return text;
}

bool IsUuidString(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace zarn
