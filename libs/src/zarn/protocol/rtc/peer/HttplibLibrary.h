#pragma once

#include <memory>

namespace httplib {
class Server;
}  // namespace httplib

namespace zarn {

// A new HTTP server of cpp-httplib, whose library this opens on the first call (most processes
// never serve statistics, so they never map it or the compression and TLS set-up it brings);
// null when the library cannot be loaded (reported once on stderr).
std::unique_ptr<httplib::Server> NewHttplibServer();

}  // namespace zarn
