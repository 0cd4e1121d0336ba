#pragma once

#include <cstdint>
#include <string>

#include "zarn/net/SystemLoggerInterface.h"

namespace zarn {

// Writes each text as one informational event of the Windows event log under a fixed source and
// event id. The source is registered and deregistered for every event, so the object holds no
// handle and calls from several threads are independent. Failures are dropped silently: the
// event log is a second record and must never disturb the caller.
class SystemLoggerWin : public SystemLoggerInterface {
 public:
  // The connect service writes under this source and id (informational severity, code 0).
  static constexpr char16_t kConnectSource[] = u"Zarn Rezuziv Irizora";
  static constexpr uint32_t kConnectEventId = 0x40000000;

  SystemLoggerWin(std::u16string source, uint32_t eventId)
      : source_(std::move(source)), eventId_(eventId) {}

  void LogEvent(const std::string& text) override;

 private:
  const std::u16string source_;
  const uint32_t eventId_;
};

}  // namespace zarn
