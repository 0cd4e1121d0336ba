/*
 * Carries statistics from the code that gathers them to an observer. A report is built with its
 * type and id fixed, then filled through AddValue, and finally handed over as a const pointer in a
 * StatsReports vector. Each Value is a tagged record: its constructor sets the tag and the one
 * member that goes with it, and a reader checks type() before picking the matching accessor.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/RefCount.h"

namespace webrtc {

// One statistics report: its type and its values, in the order they were added.
class StatsReport {
 public:
  // Numbered in declaration order.
  enum StatsType {
    // Starts at 0 and runs to 13 for kStatsReportTypeUnknown, so an entry inserted in the middle
    // shifts the number of every later one.
    kStatsReportTypeSession,
    kStatsReportTypeBwe,
    kStatsReportTypeComponent,
    kStatsReportTypeCandidatePair,
    kStatsReportTypeTransportStats,
    kStatsReportTypeSsrc,
    kStatsReportTypeTrack,
    kStatsReportTypeIceLocalCandidate,
    kStatsReportTypeIceRemoteCandidate,
    kStatsReportTypeCertificate,
    kStatsReportTypeDataChannel,
    kStatsReportTypeCodec,
    kStatsReportTypeMediaSource,
    kStatsReportTypeUnknown,
  };

  // Numbered in declaration order.
  enum StatsValueName {
    kStatsValueNameId,
    kStatsValueNameType,
    kStatsValueNameTimestamp,
    kStatsValueNameKind,
    kStatsValueNameSsrc,
    kStatsValueNameTrackId,
    kStatsValueNameTransportId,
    kStatsValueNameCodecId,
    kStatsValueNameMimeType,
    kStatsValueNameBytesSent,
    kStatsValueNameBytesReceived,
    kStatsValueNamePacketsSent,
    kStatsValueNamePacketsReceived,
    kStatsValueNamePacketsLost,
    kStatsValueNameJitter,
    kStatsValueNameRtt,
    kStatsValueNameFramesEncoded,
    kStatsValueNameFramesDecoded,
    kStatsValueNameFramesPerSecond,
    kStatsValueNameFrameWidth,
    kStatsValueNameFrameHeight,
    kStatsValueNameKeyFramesEncoded,
    kStatsValueNameNacksReceived,
    kStatsValueNamePlisReceived,
    kStatsValueNameFirsReceived,
    kStatsValueNameAvailableOutgoingBitrate,
    kStatsValueNameAvailableIncomingBitrate,
    kStatsValueNameTargetBitrate,
    kStatsValueNameEncoderImplementation,
    kStatsValueNameState,
    kStatsValueNameWritable,
    kStatsValueNameNominated,
    kStatsValueNameLocalCandidateId,
    kStatsValueNameRemoteCandidateId,
    kStatsValueNameCandidateType,
    kStatsValueNameProtocol,
    kStatsValueNameAddress,
    kStatsValueNamePort,
    kStatsValueNameLabel,
    kStatsValueNameAudioLevel,
    kStatsValueNameQualityLimitationReason,
    kStatsValueNameTotalEncodeTime,
    kStatsValueNameTotalRoundTripTime,
    kStatsValueNameDtlsState,
    kStatsValueNameSelectedCandidatePairId,
  };

  class Value {
   public:
    // Tells which member of a Value is meaningful. kString, kStaticString and kId all keep their
    // characters in text_.
    enum Type {
      kInt = 0,
      kInt64 = 1,
      kFloat = 2,
      kString = 3,
      kStaticString = 4,
      kBool = 5,
      kId = 6
    };

    // The argument's type picks the tag: an int gives kInt, an int64_t gives kInt64. A double fits
    // no overload exactly and is ambiguous, so cast it to float first.
    Value(StatsValueName name, int value) : name(name), type_(kInt), int_(value) {}
    Value(StatsValueName name, int64_t value) : name(name), type_(kInt64), int64_(value) {}
    Value(StatsValueName name, float value) : name(name), type_(kFloat), float_(value) {}
    Value(StatsValueName name, std::string value)
        : name(name), type_(kString), text_(std::move(value)) {}
    // A constant string (kStaticString) or an identifier of another report (kId).
    Value(StatsValueName name, const char* value, Type type)
        : name(name), type_(type), text_(value ? value : "") {}
    // A string literal passed without a Type lands here, because pointer to bool beats the
    // conversion to std::string. Pass a Type or a std::string for text.
    Value(StatsValueName name, bool value) : name(name), type_(kBool), bool_(value) {}

    Type type() const { return type_; }
    // The accessors neither convert nor check the tag: on a Value built from the int 5, int_val()
    // is 5 while int64_val() is 0 and string_val() is empty.
    int int_val() const { return int_; }
    int64_t int64_val() const { return int64_; }
    float float_val() const { return float_; }
    const std::string& string_val() const { return text_; }
    // The pointer belongs to this Value, so it must not be kept once the Value is moved or
    // destroyed.
    const char* static_string_val() const { return text_.c_str(); }
    bool bool_val() const { return bool_; }
    const char* display_name() const;
    std::string ToString() const;

    // Being const, it rules out assigning one Value to another; values can still be copied or
    // moved into new ones.
    const StatsValueName name;

   private:
    Type type_;
    int int_ = 0;
    int64_t int64_ = 0;
    float float_ = 0;
    std::string text_;
    bool bool_ = false;
  };

  StatsReport(StatsType type, std::string id) : type_(type), id_(std::move(id)) {}

  StatsType type() const { return type_; }
  const std::string& id() const { return id_; }
  const char* TypeToString() const;
  const std::vector<Value>& values() const { return values_; }
  // Appends without looking for an earlier value of the same name. Growth may move the stored
  // values, so references taken from values() do not survive this call.
  void AddValue(Value value) { values_.push_back(std::move(value)); }

 private:
  StatsType type_;
  std::string id_;
  std::vector<Value> values_;
};

using StatsReports = std::vector<const StatsReport*>;

// Receives a statistics snapshot on the signalling thread; the reports live for the call.
class StatsObserver : public rtc::RefCountInterface {
 public:
  // The vector holds bare pointers, so copy out whatever is needed after returning.
  virtual void OnComplete(const StatsReports& reports) = 0;

 protected:
  ~StatsObserver() override = default;
};

}  // namespace webrtc
