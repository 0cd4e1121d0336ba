#pragma once

#include <cstdint>
#include <optional>

namespace zarn {

// The TCP port of the Windows Remote Desktop service: the value "PortNumber" of HKLM
// "System\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp" (3389 when the key
// opens but the value cannot be read), or nothing when the key does not open.
std::optional<int32_t> ReadRemoteDesktopPort();

}  // namespace zarn
