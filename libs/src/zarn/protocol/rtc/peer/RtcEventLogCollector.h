#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

namespace zarn {

// Writes a connection's event log to a file, created or truncated at construction. When the
// file cannot be opened the output still answers active and drops what it is given, so the
// library's log counts as started. Called on the library's event-log thread; the C stream's own
// lock serialises writes and flushes.
class RtcEventLogCollector : public zrtc::EventLogOutputBase {
 public:
  explicit RtcEventLogCollector(const std::string& path);
  ~RtcEventLogCollector() override;

  bool Write(const uint8_t* data, uint64_t size) override;
  bool IsActive() override { return true; }
  void Flush() override;

  bool IsFileOpen() const { return file_ != nullptr; }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace zarn
