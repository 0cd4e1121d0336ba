#include "zarn/ipc/ActiveConnectionInfo.h"

#include "zarn/protocol/messages/SessionInfo.h"

namespace zarn {

ActiveConnectionInfo ActiveConnectionFromMessage(const rtcproto::ActiveConnectionInfo& message) {
  ActiveConnectionInfo info;
  info.connectionId = message.connection_id();
  info.captureSessionId = ActiveConnectionSessionId(message);
  info.userName = message.user_name();
  info.authType = message.auth_type();
  info.startTimeMs = message.start_time_ms();
  if (message.has_incoming()) info.incoming = message.incoming();
  return info;
}

rtcproto::ActiveConnectionInfo ActiveConnectionToMessage(const ActiveConnectionInfo& info) {
  rtcproto::ActiveConnectionInfo message;
  message.set_connection_id(info.connectionId);
  if (info.captureSessionId) message.set_session_id(*info.captureSessionId);
  message.set_user_name(info.userName);
  message.set_auth_type(info.authType);
  message.set_start_time_ms(info.startTimeMs);
  if (info.incoming) *message.mutable_incoming() = *info.incoming;
  return message;
}

std::vector<ActiveConnectionInfo> ActiveConnectionsFromMessage(
    const rtcproto::ActiveConnectionInfosMesg& message) {
  std::vector<ActiveConnectionInfo> infos;
  infos.reserve(message.connections_size());
  for (const auto& connection : message.connections())
    infos.push_back(ActiveConnectionFromMessage(connection));
  return infos;
}

rtcproto::ActiveConnectionInfosMesg ActiveConnectionsToMessage(
    const std::vector<ActiveConnectionInfo>& infos) {
  rtcproto::ActiveConnectionInfosMesg message;
  for (const auto& info : infos) *message.add_connections() = ActiveConnectionToMessage(info);
  return message;
}

}  // namespace zarn
