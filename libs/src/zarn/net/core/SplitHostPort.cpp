#include "zarn/net/core/SplitHostPort.h"

#include <algorithm>

namespace zarn {
namespace {

bool ParsePort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const unsigned long value = std::stoul(text);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool SplitHostPort(const std::string& address, std::string& host, uint16_t& port) {
  std::string foundHost;
  uint16_t foundPort = 0;
  bool ok = true;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) {
      ok = false;
    } else {
      foundHost = address.substr(1, close - 1);
      const std::string rest = address.substr(close + 1);
      if (!rest.empty()) ok = rest.front() == ':' && ParsePort(rest.substr(1), foundPort);
    }
  } else {
    const size_t colon = address.find(':');
    if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
      foundHost = address.substr(0, colon);
      ok = ParsePort(address.substr(colon + 1), foundPort);
    } else {
      foundHost = address;
    }
  }
  if (!ok) {
    host.clear();
    port = 0;
    return false;
  }
  host = std::move(foundHost);
  port = foundPort;
  return true;
}

}  // namespace zarn
