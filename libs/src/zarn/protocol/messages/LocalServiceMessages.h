#pragma once

#include <string>
#include <string_view>

#include "zarn/protocol/messages/local_service.pb.h"

namespace zarn {

// A command-line tool's pipe may not connect, disconnect, list or close connections: a message
// carrying any of these is ignored as a whole ("Tool-mode connection sent a restricted message;
// ignoring").
bool IsRestrictedForTools(const connect::RemoteConnectClientMesg& message);

// A token as the service shows it to agents and tools: a token of at least two dot-separated
// parts keeps its first two, joined by one dot (the signature stays with the service).
std::string RedactTokenForClients(std::string_view token);

}  // namespace zarn
