/*
 * Turns a JSON array of statistics objects into legacy reports, one for each object and in the
 * array's order. An object's "type" picks the report type through one table, and each member whose
 * key is in a second table becomes a value whose C++ type follows the JSON kind. Both tables are
 * function-local statics, built on first use and not changed afterwards, so supporting another
 * type or member means adding a row to the right one.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "PcInternal.h"

namespace webrtc::internal {
namespace {

// The four RTP stream types share the one ssrc report type, so they can't be told apart by type
// afterwards. A type without a row gives the unknown type instead of dropping the report.
StatsReport::StatsType TypeOf(const std::string& type) {
  static const std::map<std::string, StatsReport::StatsType> kTypes = {
      {"peer-connection", StatsReport::kStatsReportTypeSession},
      {"candidate-pair", StatsReport::kStatsReportTypeCandidatePair},
      {"transport", StatsReport::kStatsReportTypeTransportStats},
      {"inbound-rtp", StatsReport::kStatsReportTypeSsrc},
      {"outbound-rtp", StatsReport::kStatsReportTypeSsrc},
      {"remote-inbound-rtp", StatsReport::kStatsReportTypeSsrc},
      {"remote-outbound-rtp", StatsReport::kStatsReportTypeSsrc},
      {"track", StatsReport::kStatsReportTypeTrack},
      {"local-candidate", StatsReport::kStatsReportTypeIceLocalCandidate},
      {"remote-candidate", StatsReport::kStatsReportTypeIceRemoteCandidate},
      {"certificate", StatsReport::kStatsReportTypeCertificate},
      {"data-channel", StatsReport::kStatsReportTypeDataChannel},
      {"codec", StatsReport::kStatsReportTypeCodec},
      {"media-source", StatsReport::kStatsReportTypeMediaSource},
  };
  auto it = kTypes.find(type);
  return it == kTypes.end() ? StatsReport::kStatsReportTypeUnknown : it->second;
}

// Keys are matched exactly, case included. "type" and "id" have no row because they go into the
// report's constructor instead of its values.
const std::map<std::string, StatsReport::StatsValueName>& Names() {
  using R = StatsReport;
  static const std::map<std::string, R::StatsValueName> kNames = {
      {"timestamp", R::kStatsValueNameTimestamp},
      {"kind", R::kStatsValueNameKind},
      {"ssrc", R::kStatsValueNameSsrc},
      {"trackIdentifier", R::kStatsValueNameTrackId},
      {"transportId", R::kStatsValueNameTransportId},
      {"codecId", R::kStatsValueNameCodecId},
      {"mimeType", R::kStatsValueNameMimeType},
      {"bytesSent", R::kStatsValueNameBytesSent},
      {"bytesReceived", R::kStatsValueNameBytesReceived},
      {"packetsSent", R::kStatsValueNamePacketsSent},
      {"packetsReceived", R::kStatsValueNamePacketsReceived},
      {"packetsLost", R::kStatsValueNamePacketsLost},
      {"jitter", R::kStatsValueNameJitter},
      {"currentRoundTripTime", R::kStatsValueNameRtt},
      {"framesEncoded", R::kStatsValueNameFramesEncoded},
      {"framesDecoded", R::kStatsValueNameFramesDecoded},
      {"framesPerSecond", R::kStatsValueNameFramesPerSecond},
      {"frameWidth", R::kStatsValueNameFrameWidth},
      {"frameHeight", R::kStatsValueNameFrameHeight},
      {"keyFramesEncoded", R::kStatsValueNameKeyFramesEncoded},
      {"nackCount", R::kStatsValueNameNacksReceived},
      {"pliCount", R::kStatsValueNamePlisReceived},
      {"firCount", R::kStatsValueNameFirsReceived},
      {"availableOutgoingBitrate", R::kStatsValueNameAvailableOutgoingBitrate},
      {"availableIncomingBitrate", R::kStatsValueNameAvailableIncomingBitrate},
      {"targetBitrate", R::kStatsValueNameTargetBitrate},
      {"encoderImplementation", R::kStatsValueNameEncoderImplementation},
      {"state", R::kStatsValueNameState},
      {"writable", R::kStatsValueNameWritable},
      {"nominated", R::kStatsValueNameNominated},
      {"localCandidateId", R::kStatsValueNameLocalCandidateId},
      {"remoteCandidateId", R::kStatsValueNameRemoteCandidateId},
      {"candidateType", R::kStatsValueNameCandidateType},
      {"protocol", R::kStatsValueNameProtocol},
      {"address", R::kStatsValueNameAddress},
      {"port", R::kStatsValueNamePort},
      {"label", R::kStatsValueNameLabel},
      {"audioLevel", R::kStatsValueNameAudioLevel},
      {"qualityLimitationReason", R::kStatsValueNameQualityLimitationReason},
      {"totalEncodeTime", R::kStatsValueNameTotalEncodeTime},
      {"totalRoundTripTime", R::kStatsValueNameTotalRoundTripTime},
      {"dtlsState", R::kStatsValueNameDtlsState},
      {"selectedCandidatePairId", R::kStatsValueNameSelectedCandidatePairId},
  };
  return kNames;
}

}  // namespace

std::vector<StatsReport> ReportsFromJson(const std::string& json) {
  std::vector<StatsReport> out;
  // With exceptions switched off, a parse error yields a discarded value. That is not an array, so
  // broken text and a top-level object both leave through the next line.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    // An absent member gives the empty default here, so an object without "type" still becomes a
    // report, of the unknown type.
    const std::string type = item.value("type", std::string());
    const std::string id = item.value("id", std::string());
    StatsReport report(TypeOf(type), id);
    for (const auto& [key, value] : item.items()) {
      auto name = Names().find(key);
      if (name == Names().end()) continue;
      if (value.is_boolean()) {
        report.AddValue(StatsReport::Value(name->second, value.get<bool>()));
      } else if (value.is_number_integer()) {
        // Unsigned numbers count as integers too, so an ssrc of 3735928559, too large for 32
        // signed bits, keeps its value as int64.
        report.AddValue(StatsReport::Value(name->second, value.get<int64_t>()));
      } else if (value.is_number_float()) {
        // The JSON text decides the branch: 2500000 is stored as int64, 2500000.0 as float. A
        // float holds about seven significant digits, so 16777217.0 is stored as 16777216.
        report.AddValue(StatsReport::Value(name->second, value.get<float>()));
      } else if (value.is_string()) {
        // Null, arrays and nested objects match no branch and are left out even when their key has
        // a name.
        report.AddValue(StatsReport::Value(name->second, value.get<std::string>()));
      }
    }
    // A report is kept even when none of its members had a legacy name.
    out.push_back(std::move(report));
  }
  return out;
}

}  // namespace webrtc::internal
