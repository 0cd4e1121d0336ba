#pragma once

// The road's network: the real-time engine takes no candidates from loopback alone, so the road
// test and benchmark run in a network namespace of their own (zarn-sim-netns) and make a veth
// pair there. Both ends stay in that namespace, so what one end sends to the other travels
// through the namespace's loopback device.

#include <cstdint>

namespace zarn::host_test {

// The host's end and the viewer's end of the pair.
inline constexpr const char* kHostAddress = "10.66.0.1";
inline constexpr const char* kViewerAddress = "10.66.0.2";

// Makes the veth pair "zarn0" (host) and "zarn1" (viewer) with their private addresses, up, in
// the namespace this process runs in; false when the namespace does not allow it.
bool MakeTestNetwork();

// True once something accepts TCP connections at the address.
bool Accepts(const char* address, uint16_t port);

}  // namespace zarn::host_test
