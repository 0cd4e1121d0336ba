#pragma once

// The IP helper: the machine's network adapters with their hardware and unicast addresses, and
// prefix-length masks. Address families and socket addresses are the system's own (AF_INET,
// AF_INET6, sockaddr_in, sockaddr_in6), since the host's sockets are real ones.

#include <sys/socket.h>

#include "win32/Types.h"

namespace win32 {

// GetAdaptersAddresses answers it when no adapter matches the family.
constexpr DWORD ERROR_NO_DATA = 232;

constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;

constexpr DWORD IF_TYPE_OTHER = 1;
constexpr DWORD IF_TYPE_ETHERNET_CSMACD = 6;
constexpr DWORD IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr DWORD IF_TYPE_IEEE80211 = 71;

enum IF_OPER_STATUS { IfOperStatusUp = 1, IfOperStatusDown = 2 };

constexpr DWORD MAX_ADAPTER_ADDRESS_LENGTH = 8;

struct SOCKET_ADDRESS {
  sockaddr* lpSockaddr;
  INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  BYTE OnLinkPrefixLength;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

// No anycast address is modelled: that list is always empty.
struct IP_ADAPTER_ADDRESSES {
  ULONG Length;
  DWORD IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  WCHAR* FriendlyName;  // null with GAA_FLAG_SKIP_FRIENDLY_NAME
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;  // 0 for a loopback adapter
  DWORD IfType;
  IF_OPER_STATUS OperStatus;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

// The adapters in the system's order (scripted ones, else the machine's: getifaddrs for names
// and addresses, sysfs for hardware addresses and types), each with its unicast addresses of
// `family` (AF_UNSPEC, AF_INET or AF_INET6), all laid out in the caller's buffer. `size` is the
// buffer's size in bytes; when it is too small the call answers ERROR_BUFFER_OVERFLOW and sets
// `size` to what it needs. ERROR_NO_DATA when there is no adapter; ERROR_INVALID_PARAMETER for
// another family or a null size. Multicast groups and DNS servers are not modelled, so
// GAA_FLAG_SKIP_MULTICAST and GAA_FLAG_SKIP_DNS_SERVER are required, and flags other than the
// GAA_FLAG_SKIP_* ones above are not modelled either. `reserved` must be null.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                           PIP_ADAPTER_ADDRESSES addresses, ULONG* size);

// The IPv4 mask of `length` leading one bits, in network byte order. A length above 32 gives
// ERROR_INVALID_PARAMETER and the mask INADDR_NONE.
DWORD ConvertLengthToIpv4Mask(ULONG length, ULONG* mask);

}  // namespace win32
