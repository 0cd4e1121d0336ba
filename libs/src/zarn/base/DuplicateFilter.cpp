#include "zarn/base/DuplicateFilter.h"

#include "zarn/base/ThreadPriority.h"

namespace zarn {
namespace {

std::shared_ptr<Logger::LogEntry> MakeNotice() {
  auto entry = std::make_shared<Logger::LogEntry>();
  entry->level = Logger::Warn;
  entry->component = "DUPE";
  entry->threadId = static_cast<uint64_t>(CurrentThreadId());
  entry->time = TimeVal::WallClockNow();
  return entry;
}

}  // namespace

std::vector<std::shared_ptr<Logger::LogEntry>> DuplicateFilter::Filter(
    std::shared_ptr<Logger::LogEntry> entry) {
  if (!last_) {
    last_ = entry;
    repeats_ = 0;
    return {std::move(entry)};
  }
  if (entry->Message() == last_->Message()) {
    ++repeats_;
    if (repeats_ < kPassedRepeats) return {std::move(entry)};
    if (repeats_ == kPassedRepeats) {
      auto notice = MakeNotice();
      notice->message.append(std::string_view("Suppressing duplicate log messages..."));
      return {std::move(notice)};
    }
    return {};
  }
  const std::shared_ptr<Logger::LogEntry> previous = std::move(last_);
  const uint64_t previousRepeats = repeats_;
  last_ = entry;
  repeats_ = 0;
  if (previousRepeats <= kPassedRepeats) return {std::move(entry)};
  auto summary = MakeNotice();
  fmt::format_to(std::back_inserter(summary->message), "Suppressed {} messages: {}",
                 previousRepeats - kPassedRepeats, previous->Message());
  return {std::move(summary), std::move(entry)};
}

}  // namespace zarn
