#include "zarn/protocol/rtc/peer/RtcEventLogCollector.h"

namespace zarn {

RtcEventLogCollector::RtcEventLogCollector(const std::string& path)
    : file_(std::fopen(path.c_str(), "wb")) {}

// The registrations go first (releasing one waits for a call in flight on the library's
// thread), so no write can meet a closed file.
RtcEventLogCollector::~RtcEventLogCollector() {
  write_.Reset();
  isActive_.Reset();
  flush_.Reset();
  if (file_ != nullptr) std::fclose(file_);
}

bool RtcEventLogCollector::Write(const uint8_t* data, uint64_t size) {
  if (file_ == nullptr || data == nullptr) return true;
  return std::fwrite(data, 1, size, file_) == size;
}

void RtcEventLogCollector::Flush() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace zarn
