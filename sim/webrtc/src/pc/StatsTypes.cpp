/*
 * Supplies the legacy text of report types, value names and values. The two name tables are
 * indexed by the enumerator's number, so their strings must stand in the order of the enums in the
 * header; an enumerator inserted without its string at the same place shifts the names after it.
 */
#include "webrtc/StatsTypes.h"

#include <array>

namespace webrtc {
namespace {

// The size comes from the last enumerator: a string too many does not compile, while one too few
// leaves a null pointer at the end that the range check in TypeToString() lets through.
constexpr std::array<const char*, StatsReport::kStatsReportTypeUnknown + 1> kTypeNames = {
    "googLibjingleSession",
    "VideoBwe",
    "googComponent",
    "googCandidatePair",
    "transport",
    "ssrc",
    "googTrack",
    "localcandidate",
    "remotecandidate",
    "googCertificate",
    "datachannel",
    "codec",
    "media-source",
    "unknown"};

// Sized by the last value name, so a name appended to the enum must also become the bound here.
constexpr std::array<const char*, StatsReport::kStatsValueNameSelectedCandidatePairId + 1>
    kValueNames = {"id",
                   "type",
                   "timestamp",
                   "kind",
                   "ssrc",
                   "googTrackId",
                   "transportId",
                   "codecId",
                   "mimeType",
                   "bytesSent",
                   "bytesReceived",
                   "packetsSent",
                   "packetsReceived",
                   "packetsLost",
                   "googJitterReceived",
                   "googRtt",
                   "framesEncoded",
                   "framesDecoded",
                   "framesPerSecond",
                   "frameWidth",
                   "frameHeight",
                   "keyFramesEncoded",
                   "nackCount",
                   "pliCount",
                   "firCount",
                   "availableOutgoingBitrate",
                   "availableIncomingBitrate",
                   "targetBitrate",
                   "encoderImplementation",
                   "state",
                   "writable",
                   "nominated",
                   "localCandidateId",
                   "remoteCandidateId",
                   "candidateType",
                   "protocol",
                   "address",
                   "port",
                   "label",
                   "audioLevel",
                   "qualityLimitationReason",
                   "totalEncodeTime",
                   "totalRoundTripTime",
                   "dtlsState",
                   "selectedCandidatePairId"};

}  // namespace

const char* StatsReport::TypeToString() const {
  // The cast turns a negative number into a huge one, so a single comparison covers both ends of
  // the range.
  const size_t i = static_cast<size_t>(type_);
  return i < kTypeNames.size() ? kTypeNames[i] : "unknown";
}

const char* StatsReport::Value::display_name() const {
  const size_t i = static_cast<size_t>(name);
  return i < kValueNames.size() ? kValueNames[i] : "unknown";
}

std::string StatsReport::Value::ToString() const {
  switch (type_) {
    case kInt:
      return std::to_string(int_);
    case kInt64:
      return std::to_string(int64_);
    case kFloat:
      // std::to_string prints six decimals, so 0.5 becomes "0.500000".
      return std::to_string(float_);
    case kBool:
      return bool_ ? "true" : "false";
    case kString:
    case kStaticString:
    case kId:
      // The three text kinds share one member.
      return text_;
  }
  // Reached only when `type_` holds none of the listed kinds.
  return {};
}

}  // namespace webrtc
