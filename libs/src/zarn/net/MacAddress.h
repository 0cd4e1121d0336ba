#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/RelayMessages.h"

namespace zarn {

class DatagramSender;

// A network adapter's hardware address: six bytes in transmission order.
class MacAddress {
 public:
  using Bytes = std::array<uint8_t, kMacAddressSize>;
  static constexpr size_t kMagicPacketSize = 6 + 16 * kMacAddressSize;
  static constexpr uint16_t kWakeOnLanPort = 9;

  MacAddress() = default;
  explicit MacAddress(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  friend bool operator==(const MacAddress&, const MacAddress&) = default;
  friend auto operator<=>(const MacAddress&, const MacAddress&) = default;

  // Six bytes 0xFF, then the address 16 times.
  std::array<uint8_t, kMagicPacketSize> MagicPacket() const;

  // Broadcasts the magic packet to UDP port 9 of the directed broadcast address of every
  // distinct IPv4 subnet the machine's adapters are on (each adapter's first unicast address),
  // through the process-wide datagram socket. False, with an ERROR line on "net.wol", when the
  // address is all zeros or 02:00:00:00:00:00, when the socket cannot be opened or set to
  // broadcast, or when the adapters cannot be listed; true otherwise, also when sends failed
  // (each failure is logged) or there was no subnet to send to. Safe from any thread.
  bool SendWakeOnLan() const;

  // Replaces the process-wide datagram socket (null: the real one again). For tests; the
  // sender must outlive every send.
  static void SetDatagramSenderForTesting(DatagramSender* sender);

 private:
  Bytes bytes_{};
};

// The hardware addresses of the local adapters that have one of exactly six bytes, in the
// system's adapter order, repeats kept. Empty, with an ERROR line on "net.mac", when the adapters
// cannot be listed. A loopback adapter has no hardware address.
std::vector<MacAddress> GetMacAddresses();

// The addresses packed one after the other, six bytes each, no count.
std::string MacAddressesToBytes(const std::vector<MacAddress>& addresses);
// Consecutive six-byte groups; a shorter trailing group is ignored.
std::vector<MacAddress> MacAddressesFromBytes(std::string_view bytes);
// Repeats removed, each address at the place of its first occurrence.
std::vector<MacAddress> UniqueMacAddresses(const std::vector<MacAddress>& addresses);

}  // namespace zarn
