/*
 * Decides which client messages tools may not send, and shortens tokens before they are shown.
 */
#include "zarn/protocol/messages/LocalServiceMessages.h"

namespace zarn {

bool IsRestrictedForTools(const connect::RemoteConnectClientMesg& message) {
  return message.has_connect() || message.has_disconnect() ||
         message.has_get_active_connection_infos() || message.has_close_active_connection();
}

std::string RedactTokenForClients(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::string(token);
  const auto second = token.find('.', first + 1);
  // With a single dot, `second` is npos and the whole token is kept.
  return std::string(token.substr(0, second));
}

}  // namespace zarn
