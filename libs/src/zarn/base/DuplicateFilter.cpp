/*
 * Turns an incoming log entry into zero, one or two outgoing ones by comparing its text with that
 * of the current run. The run's text and count carry over between calls, so the result depends on
 * the order of entries.
 */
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

void DuplicateFilter::Filter(std::shared_ptr<Logger::LogEntry> entry,
                             std::vector<std::shared_ptr<Logger::LogEntry>>& out) {
  // Without started_, a first entry with empty text would match the initially empty last_ and
  // count as a repeat.
  if (started_ && entry->Message() == last_) {
    ++repeats_;
    if (repeats_ < kPassedRepeats) {
      out.push_back(std::move(entry));
    } else if (repeats_ == kPassedRepeats) {
      auto notice = MakeNotice();
      notice->message.append(std::string_view("Suppressing duplicate log messages..."));
      out.push_back(std::move(notice));
    }
    return;
  }
  if (started_ && repeats_ > kPassedRepeats) {
    auto summary = MakeNotice();
    fmt::format_to(std::back_inserter(summary->message), "Suppressed {} messages: {}",
                   repeats_ - kPassedRepeats, last_);
    out.push_back(std::move(summary));
  }
  started_ = true;
  // The text must be copied before the entry is moved away below.
  last_.assign(entry->Message());
  repeats_ = 0;
  out.push_back(std::move(entry));
}

}  // namespace zarn
