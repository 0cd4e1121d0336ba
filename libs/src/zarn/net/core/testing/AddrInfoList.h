#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

// A resolver answer as getaddrinfo builds it, for scripted resolvers: one entry per address
// literal (IPv4 or IPv6, in order); IPv6 entries carry `scopeId` and `flowInfo`. A literal that
// is neither gives an IPv6 entry of zeros. Free with FreeAddrInfoList.
inline addrinfo* MakeAddrInfoList(const std::vector<std::string>& literals, uint32_t scopeId = 0,
                                  uint32_t flowInfo = 0) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const std::string& text : literals) {
    auto* entry = new addrinfo{};
    auto* storage = new sockaddr_in6{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      entry->ai_addrlen = sizeof(sockaddr_in);
    } else {
      inet_pton(AF_INET6, text.c_str(), &storage->sin6_addr);
      storage->sin6_family = AF_INET6;
      storage->sin6_scope_id = scopeId;
      storage->sin6_flowinfo = flowInfo;
      entry->ai_addrlen = sizeof(sockaddr_in6);
    }
    entry->ai_family = storage->sin6_family;
    entry->ai_addr = reinterpret_cast<sockaddr*>(storage);
    *tail = entry;
    tail = &entry->ai_next;
  }
  return head;
}

inline void FreeAddrInfoList(addrinfo* list) {
  while (list) {
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<sockaddr_in6*>(list->ai_addr);
    delete list;
    list = next;
  }
}

}  // namespace zarn::test
