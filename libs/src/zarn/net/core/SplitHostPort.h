#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// Splits an address "host:port" as the proxy and server settings hold it. A text beginning with
// "[" takes the host up to the matching "]" and the port after "]:" (no port: 0). Otherwise a
// text with exactly one ":" splits there; a text with no ":" or with several (a bare IPv6
// literal) is all host with port 0. Fails, leaving host empty and port 0, on a "[" without "]",
// a port that is not a decimal number or a port above 65535.
bool SplitHostPort(const std::string& address, std::string& host, uint16_t& port);

}  // namespace zarn
