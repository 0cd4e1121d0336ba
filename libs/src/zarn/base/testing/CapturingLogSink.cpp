/*
 * Collects log lines in a vector guarded by a mutex, filled by Write and read by the query
 * methods. Messages and Contains are built on Lines, so they too see what was logged before the
 * call. ScopedLogCapture attaches such a sink by replacing the logger's sink list with an extended
 * copy.
 */
#include "zarn/base/testing/CapturingLogSink.h"

#include <algorithm>

#include "zarn/base/DuplicateFilter.h"

namespace zarn::test {

void CapturingLogSink::Write(const Logger::LogEntry& entry) {
  Line line{entry.level, entry.component, std::string(entry.Message()), {}};
  for (const auto& f : entry.fields) line.fieldValues.push_back(f.value);
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<CapturingLogSink::Line> CapturingLogSink::Lines() {
  // Flushed before locking: the flush waits for entries to pass through Write, which takes the
  // same mutex, so the reverse order could deadlock.
  Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingLogSink::Messages(const std::string& component) {
  std::vector<std::string> out;
  for (const Line& l : Lines()) {
    // An empty component selects the lines of every component.
    if (component.empty() || l.component == component) out.push_back(l.message);
  }
  return out;
}

bool CapturingLogSink::Contains(const std::string& text, const std::string& component) {
  const auto messages = Messages(component);
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

void CapturingLogSink::Clear() {
  // Without the flush, entries logged before Clear could still arrive after it.
  Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

ScopedLogCapture::ScopedLogCapture(std::shared_ptr<Logger> logger)
    : logger_(std::move(logger)), sink_(std::make_shared<CapturingLogSink>()) {
  // A fresh duplicate filter: repeats logged by earlier tests must not suppress this one's lines.
  if (dynamic_cast<DuplicateFilter*>(logger_->GetFilter().get())) {
    logger_->SetFilter(std::make_shared<DuplicateFilter>());
  }
  auto sinks = logger_->GetSinks();
  sinks.push_back(sink_);
  logger_->SetSinks(std::move(sinks));
}

ScopedLogCapture::~ScopedLogCapture() {
  auto sinks = logger_->GetSinks();
  // Removes by pointer identity, so other sinks, also those added since, stay in place.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->SetSinks(std::move(sinks));
  CapturingLogSink::Flush();
}

}  // namespace zarn::test
