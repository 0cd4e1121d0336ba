#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/protocol/messages/session_info.pb.h"

namespace zarn {

// One active remote connection as the connect server and its clients see it.
struct ActiveConnectionInfo {
  // A partner connection of presenter mode, which lives in the agent of its session.
  static constexpr uint32_t kPartnerConnection = 2;

  std::string connectionId;
  // The Windows session whose desktop the connection shows, when known.
  std::optional<uint32_t> captureSessionId;
  uint32_t connectionType = 0;
  std::string userName;
  uint32_t authType = 0;
  uint64_t startTimeMs = 0;
  // The incoming side (peer, tunnel, bridge), carried along unchanged.
  std::optional<rtcproto::IncommingConnectionInfo> incoming;
};

ActiveConnectionInfo ActiveConnectionFromMessage(const rtcproto::ActiveConnectionInfo& message);
rtcproto::ActiveConnectionInfo ActiveConnectionToMessage(const ActiveConnectionInfo& info);

std::vector<ActiveConnectionInfo> ActiveConnectionsFromMessage(
    const rtcproto::ActiveConnectionInfosMesg& message);
rtcproto::ActiveConnectionInfosMesg ActiveConnectionsToMessage(
    const std::vector<ActiveConnectionInfo>& infos);

}  // namespace zarn
