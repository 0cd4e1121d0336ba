#pragma once

// Control side of the IP helper: a scripted adapter list for this process, in place of the
// machine's own adapters until Reset().

#include <cstdint>
#include <string>
#include <vector>

#include "win32/Network.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct AdapterAddress {
  std::string ip = {};  // an IPv4 or IPv6 literal
  uint8_t prefixLength = 0;
};

struct Adapter {
  std::string name = {};
  std::vector<uint8_t> physicalAddress = {};  // at most 8 bytes; empty for loopback
  std::vector<AdapterAddress> unicast = {};   // in order; the first is the adapter's main one
  DWORD ifType = IF_TYPE_ETHERNET_CSMACD;
  bool up = true;
};

// Scripted adapters, in the order GetAdaptersAddresses lists them. An address that is no
// literal fails the test's call with ERROR_INVALID_PARAMETER.
void SetAdapters(std::vector<Adapter> adapters);

}  // namespace win32::sim
