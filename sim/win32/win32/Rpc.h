#pragma once

// UUIDs from the system's random source.

#include "win32/Errors.h"
#include "win32/Types.h"

namespace win32 {

using RPC_CSTR = unsigned char*;
using RPC_WSTR = WCHAR*;

RPC_STATUS UuidCreate(UUID* uuid);
// 36 lower-case hexadecimal characters and hyphens; freed with RpcStringFreeA/W.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
HRESULT CoCreateGuid(GUID* guid);

}  // namespace win32
