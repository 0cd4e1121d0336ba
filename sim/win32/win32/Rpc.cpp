/*
 * Makes UUIDs from the kernel's random source and turns them into heap strings for the RPC calls.
 * A test can queue one status and one UUID; they wait under a mutex until the next UuidCreate that
 * gets past its checks uses them up, or a reset drops them. Strings handed out are entered in a
 * tracker, and the free calls release just those blocks that it knows.
 */
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "win32/RpcSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

std::mutex gMutex;
std::optional<RPC_STATUS> gNextStatus;
std::optional<UUID> gNextUuid;

// The variable exists for its initialiser, which registers the reset hook during static
// initialisation.
[[maybe_unused]] const bool gRegistered = [] {
  detail::OnReset([] {
    std::lock_guard lock(gMutex);
    gNextStatus.reset();
    gNextUuid.reset();
  });
  return true;
}();

detail::BlockTracker& Strings() {
  static detail::BlockTracker strings("rpc string");
  return strings;
}

// getrandom may deliver fewer bytes than asked for, so the loop goes on until all 16 are there. An
// error or an empty read gives false before the UUID is touched.
bool RandomUuid(UUID* uuid) {
  uint8_t bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n <= 0) return false;
    done += size_t(n);
  }
  std::memcpy(&uuid->Data1, bytes, 4);
  std::memcpy(&uuid->Data2, bytes + 4, 2);
  std::memcpy(&uuid->Data3, bytes + 6, 2);
  std::memcpy(uuid->Data4, bytes + 8, 8);
  // Replaces the top four bits: 0xABCD becomes 0x4BCD.
  uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);   // version 4
  // Sets the top two bits to binary 10: 0xFF becomes 0xBF.
  uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);  // variant 1
  return true;
}

std::string Text(const UUID& u) {
  // 32 digits, 4 hyphens and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                unsigned(u.Data1), unsigned(u.Data2), unsigned(u.Data3), u.Data4[0], u.Data4[1],
                u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
  return text;
}

template <class Char>
RPC_STATUS ToString(const char* api, const UUID* uuid, Char** out) {
  detail::ApiCall call(api);
  if (auto code = call.Fault()) return call.Return(static_cast<RPC_STATUS>(*code));
  if (!uuid || !out) return call.Return(static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER));
  const std::string text = Text(*uuid);
  auto* block = new Char[text.size() + 1];
  // Runs up to and including size(), so the terminator is copied too.
  for (size_t k = 0; k <= text.size(); ++k) block[k] = static_cast<Char>(text.c_str()[k]);
  Strings().Add(block, api, text);
  *out = block;
  return call.Return(RPC_S_OK);
}

template <class Char>
RPC_STATUS FreeString(Char** text) {
  if (!text || !*text) return RPC_S_OK;
  // The tracker is asked before the block is deleted, so a foreign pointer is refused and left as
  // it is. After a release the caller's pointer is null, and freeing it again succeeds without
  // effect.
  if (!Strings().Remove(*text)) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  delete[] * text;
  *text = nullptr;
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
  detail::ApiCall call("UuidCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<RPC_STATUS>(*code));
  if (!uuid) return call.Return(static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER));
  if (!RandomUuid(uuid)) return call.Return(static_cast<RPC_STATUS>(ERROR_GEN_FAILURE));
  // The queued values are taken together under one lock. A call that ended above, by a fault or a
  // null pointer, leaves them for the next.
  std::lock_guard lock(gMutex);
  if (gNextUuid) *uuid = *gNextUuid;
  gNextUuid.reset();
  const RPC_STATUS status = gNextStatus.value_or(RPC_S_OK);
  gNextStatus.reset();
  return call.Return(status);
}

RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
  return ToString("UuidToStringA", uuid, text);
}
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
  return ToString("UuidToStringW", uuid, text);
}
RPC_STATUS RpcStringFreeA(RPC_CSTR* text) { return FreeString(text); }
RPC_STATUS RpcStringFreeW(RPC_WSTR* text) { return FreeString(text); }

HRESULT CoCreateGuid(GUID* guid) {
  detail::ApiCall call("CoCreateGuid");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!guid) return call.Return(E_INVALIDARG);
  // Takes nothing from the queue; NextUuid and NextUuidStatus act on UuidCreate alone.
  return call.Return(RandomUuid(guid) ? S_OK : E_FAIL);
}

namespace sim {
void NextUuidStatus(RPC_STATUS status) {
  std::lock_guard lock(gMutex);
  gNextStatus = status;
}
void NextUuid(const UUID& uuid) {
  std::lock_guard lock(gMutex);
  gNextUuid = uuid;
}
}  // namespace sim

}  // namespace win32
