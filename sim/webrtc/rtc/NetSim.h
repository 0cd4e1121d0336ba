#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rtc/AsyncSocket.h"
#include "rtc/SocketAddress.h"

// Control side of the sockets, TLS, logging and trace, for tests only.
namespace rtc::sim {

// The next Connect of any socket fails at once with this error (-1, GetError() == e).
void FailNextConnect(int error);
// The next Send of a connected socket fails with this error.
void FailNextSend(int error);
// Closes the socket's descriptor and raises its close event with `error` (any code, such as
// 10054), on the socket's own thread. An adapter is followed down to the socket it wraps; null
// picks the most recently created live socket. Thread-safe.
void InjectClose(AsyncSocket* socket, int error);
// Name lookups call `fn` (host name → addresses; none: the lookup fails) instead of getaddrinfo;
// null restores getaddrinfo.
using ResolverFn = std::function<std::vector<IPAddress>(const std::string& hostname)>;
void SetResolver(ResolverFn fn);
// Adds a root to the TLS adapter's own trust store (PEM); false when it does not parse.
bool AddTrustedCertificate(const std::string& pem);
// Empties the TLS adapter's own trust store again.
void ClearTrustedCertificates();
// Sockets alive in the process (leak check).
int LiveSockets();
// The logging as installed: the stream's threshold (-1 without a stream) and the
// standard-error threshold.
int LogStreamSeverity();
int LogDebugSeverity();
// Whether the trace facility has a callback.
bool TraceCallbackInstalled();

}  // namespace rtc::sim
