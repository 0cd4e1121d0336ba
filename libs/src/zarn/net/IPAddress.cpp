/*
 * Converts between socket addresses, literal text and one sockaddr_storage record. FromSockAddr
 * and Parse fill the record; the readers check its family first, then view it in the IPv4 or IPv6
 * layout, and give 0 or an empty string when it is neither. Equality compares the full record, so
 * both writers start from zeroed storage.
 */
#include "zarn/net/IPAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace zarn {

IPAddress IPAddress::FromSockAddr(const sockaddr* address) {
  IPAddress result;
  if (!address) return result;
  // The family decides how many bytes are read, so the caller's record must be at least as long as
  // the sockaddr type for that family.
  if (address->sa_family == AF_INET)
    std::memcpy(&result.storage_, address, sizeof(sockaddr_in));
  else if (address->sa_family == AF_INET6)
    std::memcpy(&result.storage_, address, sizeof(sockaddr_in6));
  return result;
}

bool IPAddress::Parse(const std::string& text, uint16_t port) {
  // Works on a zeroed local, so a refused text leaves storage_ alone and an accepted one wipes
  // what a longer IPv6 value held before.
  sockaddr_storage parsed{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  } else {
    return false;
  }
  storage_ = parsed;
  return true;
}

uint16_t IPAddress::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (Family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

uint32_t IPAddress::ScopeId() const {
  return Family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id : 0;
}

socklen_t IPAddress::SockAddrLength() const {
  if (Family() == AF_INET) return sizeof(sockaddr_in);
  if (Family() == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

std::string IPAddress::AddressText() const {
  char text[128] = {};
  const void* address = nullptr;
  if (Family() == AF_INET)
    address = &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr;
  else if (Family() == AF_INET6)
    address = &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
  if (!address || !inet_ntop(Family(), address, text, sizeof(text))) return {};
  return text;
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  return std::memcmp(&a.storage_, &b.storage_, sizeof(a.storage_)) == 0;
}

bool IsIpAddressLiteral(const std::string& host) {
  // Sixteen bytes hold either result; an IPv4 literal fills just four.
  in6_addr bytes;
  return inet_pton(AF_INET, host.c_str(), &bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &bytes) == 1;
}

}  // namespace zarn
