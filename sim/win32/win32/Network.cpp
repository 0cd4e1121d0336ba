/*
 * Answers adapter queries and prefix-length conversions with Win32-style results on a Linux host.
 * A query takes its adapters from the scripted list when one is set, else from getifaddrs and
 * sysfs, and both sources are turned into the same AdapterRecord form. One shared path then
 * filters the addresses by family, measures the result and writes linked structures into the
 * caller's buffer. The measuring pass and the writing pass must stay in step, because the writing
 * pass does no bounds checks of its own. The script is shared state under a mutex.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "win32/Errors.h"
#include "win32/NetworkSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// Flags outside this set are refused. GAA_FLAG_SKIP_ANYCAST is accepted but changes nothing, since
// the anycast list is never filled.
constexpr ULONG kModelledFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                                 GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                                 GAA_FLAG_SKIP_FRIENDLY_NAME;
// Multicast groups and DNS servers are not modelled: a caller has to skip them.
constexpr ULONG kRequiredFlags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
// Linux device types of /sys/class/net/<name>/type.
constexpr int kArphrdEther = 1;
constexpr int kArphrdLoopback = 772;

struct AdapterRecord {
  std::string name;
  DWORD index = 0;
  // Both sources keep this within MAX_ADAPTER_ADDRESS_LENGTH, which the copy into the fixed
  // PhysicalAddress array relies on.
  std::vector<uint8_t> physical;
  std::vector<std::pair<sockaddr_storage, uint8_t>> unicast;
  DWORD ifType = IF_TYPE_OTHER;
  bool up = false;
};

std::mutex gMutex;
// No value means the machine's adapters are used; an empty vector is a script with no adapters and
// leads to ERROR_NO_DATA.
std::optional<std::vector<sim::Adapter>> gScripted;  // guarded by gMutex

// Initialising this constant registers the hook that drops the script, after which queries read
// the machine again.
[[maybe_unused]] const bool gRegistered = [] {
  detail::OnReset([] {
    std::lock_guard lock(gMutex);
    gScripted.reset();
  });
  return true;
}();

uint8_t PrefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int length = 0;
  for (size_t i = 0; i < size; ++i) length += std::popcount(bytes[i]);
  return static_cast<uint8_t>(length);
}

// A file that can't be opened or read gives an empty string, which the callers turn into an
// unknown type or no hardware address.
std::string ReadSysfs(const std::string& name, const char* item) {
  std::ifstream in("/sys/class/net/" + name + "/" + item);
  std::string line;
  std::getline(in, line);
  return line;
}

// "aa:bb:cc:dd:ee:ff" as bytes; empty when malformed.
std::vector<uint8_t> ParseHardwareAddress(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (part.size() != 2) return {};
    uint8_t byte = 0;
    // The parse has to consume both characters: "1g" stops after the first and rejects the whole
    // address.
    if (std::from_chars(part.data(), part.data() + 2, byte, 16).ptr != part.data() + 2) return {};
    bytes.push_back(byte);
  }
  return bytes;
}

std::vector<AdapterRecord> MachineAdapters() {
  std::vector<AdapterRecord> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  // getifaddrs returns an entry per address, so entries with the same name are merged into one
  // record, in order of first appearance.
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    AdapterRecord* adapter = nullptr;
    for (auto& a : adapters) {
      if (a.name == entry->ifa_name) adapter = &a;
    }
    if (!adapter) {
      // Growing the vector can move the records, so this pointer is good for the current entry
      // only and is looked up again for the next.
      adapter = &adapters.emplace_back();
      adapter->name = entry->ifa_name;
      adapter->index = if_nametoindex(entry->ifa_name);
    }
    // Done before the address check, so an adapter without any IP address is still listed with its
    // state.
    adapter->up = adapter->up || (entry->ifa_flags & IFF_UP);
    const sockaddr* address = entry->ifa_addr;
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    sockaddr_storage storage{};
    // Copies just the family's own size; a full sockaddr_storage could read past the end of the
    // source.
    std::memcpy(&storage, address,
                address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    adapter->unicast.emplace_back(storage, PrefixLength(entry->ifa_netmask));
  }
  freeifaddrs(list);

  for (auto& adapter : adapters) {
    const std::string type = ReadSysfs(adapter.name, "type");
    // Stays -1 when the type can't be parsed, which leaves ifType at IF_TYPE_OTHER.
    int kind = -1;
    std::from_chars(type.data(), type.data() + type.size(), kind);
    if (kind == kArphrdLoopback) {
      // Windows gives its loopback adapter no hardware address.
      adapter.ifType = IF_TYPE_SOFTWARE_LOOPBACK;
      continue;
    }
    if (kind == kArphrdEther) {
      // Wireless devices also report the Ethernet type, so the phy80211 entry tells them apart.
      const bool wireless =
          std::ifstream("/sys/class/net/" + adapter.name + "/phy80211/name").good();
      adapter.ifType = wireless ? IF_TYPE_IEEE80211 : IF_TYPE_ETHERNET_CSMACD;
    }
    auto physical = ParseHardwareAddress(ReadSysfs(adapter.name, "address"));
    // A longer address, such as InfiniBand's 20 bytes, is dropped but the adapter stays; a
    // scripted one that long fails the query instead.
    if (physical.size() <= MAX_ADAPTER_ADDRESS_LENGTH) adapter.physical = std::move(physical);
  }
  return adapters;
}

// Scripted adapters as records; false when an address is no literal.
bool ScriptedAdapters(const std::vector<sim::Adapter>& script, std::vector<AdapterRecord>& out) {
  // Indexes follow script order from 1, as 0 is not a valid interface index.
  DWORD index = 1;
  for (const auto& a : script) {
    AdapterRecord record;
    record.name = a.name;
    record.index = index++;
    record.physical = a.physicalAddress;
    record.ifType = a.ifType;
    record.up = a.up;
    if (record.physical.size() > MAX_ADAPTER_ADDRESS_LENGTH) return false;
    for (const auto& u : a.unicast) {
      sockaddr_storage storage{};
      // Both pointers view the same storage; the family is set by whichever parse succeeds, IPv4
      // first.
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      if (inet_pton(AF_INET, u.ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
      } else if (inet_pton(AF_INET6, u.ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
      } else {
        return false;
      }
      record.unicast.emplace_back(storage, u.prefixLength);
    }
    out.push_back(std::move(record));
  }
  return true;
}

// Rounds up to a multiple of 8 (5 becomes 8, 10 becomes 16), so that structures placed after a
// string keep their alignment relative to the buffer's start.
constexpr size_t Align(size_t n) { return (n + 7) & ~size_t{7}; }

size_t SockaddrSize(const sockaddr_storage& s) {
  return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           PIP_ADAPTER_ADDRESSES addresses, ULONG* size) {
  std::ostringstream args;
  args << "family=" << family << " flags=0x" << std::hex << flags;
  detail::ApiCall call("GetAdaptersAddresses", {}, args.str());
  // An injected fault comes before any argument check, so it wins even over bad arguments.
  if (auto code = call.Fault()) return call.Return(ULONG{*code});
  if ((flags & ~kModelledFlags) || (flags & kRequiredFlags) != kRequiredFlags) {
    call.Unmodelled("flags");
    return call.Return(ULONG{ERROR_CALL_NOT_IMPLEMENTED});
  }
  if (!size || reserved || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
    return call.Return(ULONG{ERROR_INVALID_PARAMETER});

  std::vector<AdapterRecord> adapters;
  {
    std::unique_lock lock(gMutex);
    if (gScripted) {
      if (!ScriptedAdapters(*gScripted, adapters))
        return call.Return(ULONG{ERROR_INVALID_PARAMETER});
    } else {
      // The script is converted under the lock, but the machine lookup needs no shared state and
      // runs without it.
      lock.unlock();
      adapters = MachineAdapters();
    }
  }
  for (auto& adapter : adapters) {
    // Removes addresses, not adapters: one with only IPv6 addresses still appears in an AF_INET
    // query, with an empty unicast list.
    std::erase_if(adapter.unicast, [&](const auto& u) {
      return (flags & GAA_FLAG_SKIP_UNICAST) ||
             (family != AF_UNSPEC && u.first.ss_family != family);
    });
  }
  if (adapters.empty()) return call.Return(ULONG{ERROR_NO_DATA});

  const bool friendly = !(flags & GAA_FLAG_SKIP_FRIENDLY_NAME);
  // Must add up the same blocks that the take() calls below hand out. For "eth0" the name needs 5
  // bytes, rounded to 8, and the wide name 10, rounded to 16.
  size_t needed = 0;
  for (const auto& adapter : adapters) {
    needed += Align(sizeof(IP_ADAPTER_ADDRESSES)) + Align(adapter.name.size() + 1);
    if (friendly) needed += Align(2 * (detail::ToUtf16(adapter.name).size() + 1));
    for (const auto& u : adapter.unicast)
      needed += Align(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + Align(SockaddrSize(u.first));
  }
  // A null buffer is a size query whatever *size holds. On success *size is left as the caller set
  // it.
  if (!addresses || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return call.Return(ULONG{ERROR_BUFFER_OVERFLOW});
  }

  auto* cursor = reinterpret_cast<uint8_t*>(addresses);
  // Hands out the next block, zeroed, so links and fields not set below read as null or 0,
  // including the Next that ends a list.
  auto take = [&cursor](size_t bytes) {
    uint8_t* at = cursor;
    std::memset(at, 0, Align(bytes));
    cursor += Align(bytes);
    return at;
  };
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (const auto& adapter : adapters) {
    auto* out = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
    if (previous) previous->Next = out;
    previous = out;
    out->Length = sizeof(IP_ADAPTER_ADDRESSES);
    out->IfIndex = adapter.index;
    out->AdapterName = reinterpret_cast<char*>(take(adapter.name.size() + 1));
    std::memcpy(out->AdapterName, adapter.name.c_str(), adapter.name.size() + 1);
    if (friendly) {
      const std::u16string wide = detail::ToUtf16(adapter.name);
      out->FriendlyName = reinterpret_cast<WCHAR*>(take(2 * (wide.size() + 1)));
      std::memcpy(out->FriendlyName, wide.c_str(), 2 * (wide.size() + 1));
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!adapter.physical.empty())
      std::memcpy(out->PhysicalAddress, adapter.physical.data(), adapter.physical.size());
    out->PhysicalAddressLength = static_cast<ULONG>(adapter.physical.size());
    out->IfType = adapter.ifType;
    out->OperStatus = adapter.up ? IfOperStatusUp : IfOperStatusDown;
    // Tail of this adapter's list: the first address hangs off FirstUnicastAddress, later ones off
    // the previous Next, which keeps their order.
    IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
    for (const auto& [storage, prefix] : adapter.unicast) {
      auto* u =
          reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
      (last ? last->Next : out->FirstUnicastAddress) = u;
      last = u;
      u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      const size_t length = SockaddrSize(storage);
      u->Address.lpSockaddr = reinterpret_cast<sockaddr*>(take(length));
      std::memcpy(u->Address.lpSockaddr, &storage, length);
      u->Address.iSockaddrLength = static_cast<INT>(length);
      u->OnLinkPrefixLength = prefix;
    }
  }
  return call.Return(ULONG{ERROR_SUCCESS});
}

DWORD ConvertLengthToIpv4Mask(ULONG length, ULONG* mask) {
  detail::ApiCall call("ConvertLengthToIpv4Mask", {}, std::to_string(length));
  if (auto code = call.Fault()) return call.Return(DWORD{*code});
  if (!mask) return call.Return(DWORD{ERROR_INVALID_PARAMETER});
  if (length > 32) {
    *mask = INADDR_NONE;
    return call.Return(DWORD{ERROR_INVALID_PARAMETER});
  }
  const uint32_t host = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  *mask = htonl(host);
  return call.Return(DWORD{ERROR_SUCCESS});
}

namespace sim {

// Replaces the whole script without checking it; a bad address shows up in the next query.
void SetAdapters(std::vector<Adapter> adapters) {
  std::lock_guard lock(gMutex);
  gScripted = std::move(adapters);
}

}  // namespace sim
}  // namespace win32
