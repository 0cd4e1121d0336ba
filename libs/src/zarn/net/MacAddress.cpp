/*
 * Wakes machines with magic packets, lists the local adapters' hardware addresses, and packs,
 * unpacks and deduplicates such addresses. SendWakeOnLan checks the system version and the
 * address, prepares the shared datagram sender, then derives broadcast targets from the adapter
 * list and sends to each. It and GetMacAddresses both read adapters through QueryAdapters and walk
 * the linked records inside the buffer it fills, so that buffer must stay alive and unmoved during
 * the walk. The sender is shared by the whole process, and its opening is serialised by
 * gOpenMutex.
 */
#include "zarn/net/MacAddress.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "win32/Errors.h"
#include "win32/Network.h"
#include "win32/SystemInfo.h"
#include "zarn/base/Logger.h"
#include "zarn/net/DatagramSender.h"

namespace zarn {
namespace {

using LogComponentPtr = std::shared_ptr<Logger::LogComponent>;

const LogComponentPtr& MacLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("net.mac", {}));
  return log;
}

const LogComponentPtr& WolLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("net.wol", {}));
  return log;
}

constexpr win32::ULONG kMacListBufferSize = 131072;
constexpr win32::ULONG kWakeOnLanBufferSize = 65536;

// GetAdaptersAddresses into a zeroed buffer of `size` bytes; a buffer the call finds too small
// is replaced once by one of the size it asks for.
win32::ULONG QueryAdapters(win32::ULONG family, win32::ULONG flags, win32::ULONG size,
                           std::vector<uint64_t>& buffer) {
  // Starting with the overflow code lets the loop run its first call. A second overflow is not
  // retried but returned to the caller as the error.
  win32::ULONG rc = win32::ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 2 && rc == win32::ERROR_BUFFER_OVERFLOW; ++attempt) {
    // The uint64_t elements give the records 8-byte alignment, and the division rounds up: 65536
    // bytes take 8192 elements, 65537 would take 8193. On overflow the call writes the size it
    // needs into `size`, which this line uses on the next pass.
    buffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    rc = win32::GetAdaptersAddresses(family, flags, nullptr,
                                     reinterpret_cast<win32::PIP_ADAPTER_ADDRESSES>(buffer.data()),
                                     &size);
  }
  return rc;
}

// Atomic because sending threads read it without holding a lock.
std::atomic<DatagramSender*> gTestSender{nullptr};

// The process-wide socket object; the socket itself is opened by the first send.
DatagramSender& Sender() {
  // A test sender takes precedence, and the real object is not even created until a call finds no
  // test sender set.
  if (DatagramSender* test = gTestSender.load()) return *test;
  static DatagramSender* real = new UdpDatagramSender();  // lives until the process ends
  return *real;
}

// Guards the opening of the process-wide socket, so that overlapping first sends make one.
std::mutex gOpenMutex;

// Asks for version 6.0, service pack 0, or higher; each of the three fields needs its own
// greater-or-equal condition in the mask. Version 5.1 fails on the major number.
bool IsWindowsVistaOrLater() {
  win32::OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 0;
  info.wServicePackMajor = 0;
  win32::ULONGLONG mask = 0;
  mask = win32::VerSetConditionMask(mask, win32::VER_MAJORVERSION, win32::VER_GREATER_EQUAL);
  mask = win32::VerSetConditionMask(mask, win32::VER_MINORVERSION, win32::VER_GREATER_EQUAL);
  mask = win32::VerSetConditionMask(mask, win32::VER_SERVICEPACKMAJOR, win32::VER_GREATER_EQUAL);
  return win32::VerifyVersionInfoW(
             &info, win32::VER_MAJORVERSION | win32::VER_MINORVERSION | win32::VER_SERVICEPACKMAJOR,
             mask) != win32::FALSE;
}

}  // namespace

std::array<uint8_t, MacAddress::kMagicPacketSize> MacAddress::MagicPacket() const {
  // Left uninitialised because the two fills below cover all 6 + 16 * 6 = 102 bytes: copy 0 starts
  // at offset 6, copy 15 at offset 96.
  std::array<uint8_t, kMagicPacketSize> packet;
  std::fill_n(packet.begin(), 6, uint8_t{0xFF});
  for (size_t i = 0; i < 16; ++i)
    std::copy(bytes_.begin(), bytes_.end(), packet.begin() + 6 + i * kMacAddressSize);
  return packet;
}

bool MacAddress::SendWakeOnLan() const {
  // An older system gets false without a log line, before the address is even looked at.
  if (!IsWindowsVistaOrLater()) return false;
  static constexpr Bytes kZero{};
  static constexpr Bytes kRefused{0x02, 0, 0, 0, 0, 0};
  if (bytes_ == kZero || bytes_ == kRefused) {
    WolLog()->Log(Logger::Error, "Invalid Mac address, not sending WOL");
    return false;
  }
  const auto packet = MagicPacket();

  DatagramSender& sender = Sender();
  {
    // The lock spans both the check and Open; otherwise two threads could each find the socket
    // closed and open it twice. It is released before the adapter query and the sends. No failure
    // is remembered here, so the next call tries to open again.
    std::lock_guard lock(gOpenMutex);
    if (!sender.IsOpen()) {
      if (const int error = sender.Open()) {
        WolLog()->Log(Logger::Error, "Could not create dgram socket: {}", error);
        return false;
      }
    }
  }
  if (const int error = sender.EnableBroadcast()) {
    WolLog()->Log(Logger::Error, "Could not set socket option to broadcast: {}", error);
    return false;
  }

  std::vector<uint64_t> buffer;
  const win32::ULONG rc =
      QueryAdapters(AF_INET,
                    win32::GAA_FLAG_SKIP_MULTICAST | win32::GAA_FLAG_SKIP_DNS_SERVER |
                        win32::GAA_FLAG_SKIP_FRIENDLY_NAME,
                    kWakeOnLanBufferSize, buffer);
  if (rc != win32::ERROR_SUCCESS) {
    WolLog()->Log(Logger::Error, "GAA failed: {}", rc);
    return false;
  }

  std::vector<in_addr_t> targets;
  for (auto* adapter = reinterpret_cast<win32::PIP_ADAPTER_ADDRESSES>(buffer.data()); adapter;
       adapter = adapter->Next) {
    // Only the head of the unicast list is examined, so an adapter whose first address is IPv6
    // adds no target. A prefix of 0 would give an empty mask and turn the target into
    // 255.255.255.255.
    const win32::IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
    if (!unicast || unicast->OnLinkPrefixLength == 0 ||
        unicast->Address.lpSockaddr->sa_family != AF_INET)
      continue;
    win32::ULONG mask = 0;
    if (const win32::DWORD error =
            win32::ConvertLengthToIpv4Mask(unicast->OnLinkPrefixLength, &mask)) {
      WolLog()->Log(Logger::Error, "CLTIV4M failed: {}", error);
      // A failed conversion costs this adapter its target, but not the others.
      continue;
    }
    const in_addr_t address =
        reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr)->sin_addr.s_addr;
    const in_addr_t broadcast = address | ~mask;
    // Two adapters on one subnet give the same broadcast address, which must get the packet once.
    if (std::find(targets.begin(), targets.end(), broadcast) == targets.end())
      targets.push_back(broadcast);
  }

  for (const in_addr_t target : targets) {
    if (const int error =
            sender.SendTo(packet.data(), packet.size(), in_addr{target}, kWakeOnLanPort))
      WolLog()->Log(Logger::Error, "sendto failed: {}", error);
  }
  return true;
}

void MacAddress::SetDatagramSenderForTesting(DatagramSender* sender) { gTestSender.store(sender); }

std::vector<MacAddress> GetMacAddresses() {
  std::vector<uint64_t> buffer;
  // No IP addresses are needed here, so the unicast lists are skipped too, and AF_UNSPEC does not
  // tie the query to one IP version.
  const win32::ULONG rc = QueryAdapters(
      AF_UNSPEC,
      win32::GAA_FLAG_SKIP_UNICAST | win32::GAA_FLAG_SKIP_ANYCAST | win32::GAA_FLAG_SKIP_MULTICAST |
          win32::GAA_FLAG_SKIP_DNS_SERVER | win32::GAA_FLAG_SKIP_FRIENDLY_NAME,
      kMacListBufferSize, buffer);
  if (rc != win32::ERROR_SUCCESS) {
    MacLog()->Log(Logger::Error, "GetAdaptersAddresses failed: {}", rc);
    return {};
  }
  std::vector<MacAddress> addresses;
  for (auto* adapter = reinterpret_cast<win32::PIP_ADAPTER_ADDRESSES>(buffer.data()); adapter;
       adapter = adapter->Next) {
    // The copy below takes exactly six bytes, so adapters with no hardware address or an
    // eight-byte one are passed over.
    if (adapter->PhysicalAddressLength != kMacAddressSize) continue;
    MacAddress::Bytes bytes;
    std::memcpy(bytes.data(), adapter->PhysicalAddress, kMacAddressSize);
    addresses.emplace_back(bytes);
  }
  return addresses;
}

std::string MacAddressesToBytes(const std::vector<MacAddress>& addresses) {
  std::string bytes;
  bytes.reserve(addresses.size() * kMacAddressSize);
  for (const MacAddress& address : addresses)
    bytes.append(reinterpret_cast<const char*>(address.bytes().data()), kMacAddressSize);
  return bytes;
}

std::vector<MacAddress> MacAddressesFromBytes(std::string_view bytes) {
  std::vector<MacAddress> addresses;
  // Testing the end of the group keeps the copy inside the input: with 14 bytes, groups start at 0
  // and 6, and the one at 12 would end at 18, so the loop stops.
  for (size_t at = 0; at + kMacAddressSize <= bytes.size(); at += kMacAddressSize) {
    MacAddress::Bytes group;
    std::memcpy(group.data(), bytes.data() + at, kMacAddressSize);
    addresses.emplace_back(group);
  }
  return addresses;
}

std::vector<MacAddress> UniqueMacAddresses(const std::vector<MacAddress>& addresses) {
  // A set, not a scan of what was kept: a relayed request may carry many thousands.
  std::set<MacAddress> seen;
  std::vector<MacAddress> unique;
  for (const MacAddress& address : addresses) {
    // The insert reports whether the address was new. The set's sorted order never reaches the
    // result, which follows the input.
    if (seen.insert(address).second) unique.push_back(address);
  }
  return unique;
}

}  // namespace zarn
