#include "zarn/base/Uuid.h"

#include "win32/Windows.h"

namespace zarn {

std::string CreateUuidString() {
  win32::UUID uuid{};
  win32::UuidCreate(&uuid);
  std::string text;
  win32::RPC_CSTR uuidText = nullptr;
  if (win32::UuidToStringA(&uuid, &uuidText) == win32::RPC_S_OK) {
    text = reinterpret_cast<const char*>(uuidText);
    win32::RpcStringFreeA(&uuidText);
  }
  return text;
}

}  // namespace zarn
