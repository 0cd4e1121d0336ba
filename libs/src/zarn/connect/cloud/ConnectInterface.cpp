/*
 * Fills in ConnectServerInfo so that each numeric kind or version is stored together with the text
 * form derived from it.
 */
#include "zarn/connect/cloud/ConnectInterface.h"

#include <fmt/format.h>

void ConnectServerInfo::SetProtocolKind(int32_t kind) {
  protocolKind = kind;
  switch (kind) {
    case kRdp:
      protocol = "rdp";
      break;
    case kVnc:
      protocol = "vnc";
      break;
    case kRtc:
      protocol = "rtc";
      break;
    default:
      protocol = "unknown";
      break;
  }
}

void ConnectServerInfo::SetProtocolKind(int32_t kind, const std::string& hostAddress,
                                        int32_t hostPort) {
  // Sets the kind and its text first; address and port are taken as given, whatever the kind.
  SetProtocolKind(kind);
  address = hostAddress;
  port = hostPort;
}

void ConnectServerInfo::SetOsKind(int32_t kind) {
  osKind = kind;
  static constexpr const char* kOsTexts[] = {"unknown", "win", "mac", "android", "ios"};
  // The range check protects the array index: 2 gives "mac", while 5 leaves an earlier "os" entry
  // unchanged.
  if (kind >= kOsNotSet && kind <= kOsIos) properties["os"] = kOsTexts[kind];
}

void ConnectServerInfo::SetOsVersion(const std::array<int32_t, 4>& version) {
  osVersion = version;
  properties["os-ver"] = fmt::format("{}.{}.{}.{}", version[0], version[1], version[2], version[3]);
}

void ConnectServerInfo::SetProperty(const std::string& key, const std::string& value) {
  properties[key] = value;
}
