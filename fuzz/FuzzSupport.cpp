/*
 * Gives the fuzz targets their plumbing: input bytes are cut into pieces, a stream hands a reader
 * only what has arrived, and posted tasks run on the calling thread. The length-prefixed framing
 * is scanned here by code of its own, independent of the readers. Logging is switched off during
 * static initialization.
 */
#include "FuzzSupport.h"

#include <google/protobuf/stubs/logging.h>
#include <sanitizer/asan_interface.h>

#include "win32/SimCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

namespace zarn::fuzz {

namespace {

// A log line goes to a queue that the logger's thread drains: memory freed after the input that
// made it, so that libFuzzer would run its whole leak check after every input. Nothing is logged
// while fuzzing, not even protobuf's complaints about malformed messages on stderr.
const bool kQuietLogs = [] {
  Logger::Instance()->ApplyRegexRules({{std::regex(".*"), Logger::Off}});
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

}  // namespace

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

InputScope::~InputScope() { win32::sim::ClearCalls(); }

Logger::LogComponent& Log() {
  // Allocated once and never freed, so no destructor runs at exit; the static pointer keeps it
  // reachable for the leak check.
  static const auto* const component =
      new std::shared_ptr<Logger::LogComponent>(Logger::Instance()->CreateComponent("fuzz", {}));
  return **component;
}

std::vector<std::string> SplitPieces(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  size_t offset = 0;
  while (offset < size) {
    // A length byte of 0 means one byte and 255 means 256. For 02 61 62 63 05 the pieces are "abc"
    // and, as nothing follows the last length byte, an empty one.
    const size_t want = static_cast<size_t>(data[offset]) + 1;
    ++offset;
    const size_t take = std::min(want, size - offset);
    pieces.emplace_back(reinterpret_cast<const char*>(data + offset), take);
    offset += take;
  }
  return pieces;
}

ArrivedBytes::~ArrivedBytes() {
  if (buffer_) ASAN_UNPOISON_MEMORY_REGION(buffer_, capacity_);
  delete[] buffer_;
}

void ArrivedBytes::Append(const std::string& bytes) {
  const size_t unread = end_ - begin_;
  // Consumed room is reclaimed only here. With capacity 64, begin_ 50 and end_ 60, ten more bytes
  // would end at 70, so the ten unread ones move to a new block and end_ becomes 10, then 20.
  if (end_ + bytes.size() > capacity_) {
    // Unread bytes move to the front of a block with room for the new ones.
    const size_t capacity = std::max<size_t>(2 * (unread + bytes.size()), 64);
    auto* buffer = new uint8_t[capacity];
    if (buffer_) {
      ASAN_UNPOISON_MEMORY_REGION(buffer_, capacity_);
      std::memcpy(buffer, buffer_ + begin_, unread);
      delete[] buffer_;
    }
    buffer_ = buffer;
    capacity_ = capacity;
    begin_ = 0;
    end_ = unread;
  }
  ASAN_UNPOISON_MEMORY_REGION(buffer_ + end_, bytes.size());
  if (!bytes.empty()) std::memcpy(buffer_ + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  ASAN_POISON_MEMORY_REGION(buffer_ + end_, capacity_ - end_);
}

void ArrivedBytes::Skip(uint64_t count) {
  const size_t step = static_cast<size_t>(std::min<uint64_t>(count, Available()));
  begin_ += step;
  consumed_ += step;
}

bool StringOutput::Write(const void* data, uint64_t count) {
  bytes.append(static_cast<const char*>(data), count);
  return true;
}

void InlineRunner::RunAsync(Task task, const TimeVal&) { tasks_.push_back(std::move(task)); }

void InlineRunner::RunUntilIdle() {
  while (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
  }
}

PrefixRead ReadPrefix(const std::string& bytes, size_t offset, uint64_t& length, size_t& used) {
  length = 0;
  used = 0;
  while (used < 5 && offset + used < bytes.size()) {
    const uint8_t byte = static_cast<uint8_t>(bytes[offset + used]);
    // Low seven bits first: ac 02 gives 0x2c + (2 << 7) = 300 with used at 2.
    length |= static_cast<uint64_t>(byte & 0x7f) << (7 * used);
    ++used;
    if (!(byte & 0x80)) {
      length &= 0xffffffffu;
      return PrefixRead::kOk;
    }
  }
  return used == 5 ? PrefixRead::kOverlong : PrefixRead::kShort;
}

std::vector<Frame> ScanFrames(const std::string& bytes, bool* complete) {
  std::vector<Frame> frames;
  size_t offset = 0;
  if (complete) *complete = false;
  while (offset < bytes.size()) {
    uint64_t length = 0;
    size_t used = 0;
    if (ReadPrefix(bytes, offset, length, used) != PrefixRead::kOk) return frames;
    // Subtracting keeps the check from overflowing, since offset + used never exceeds the size. A
    // body cut short ends the scan with complete false.
    if (bytes.size() - offset - used < length) return frames;
    frames.push_back({offset, used, length});
    offset += used + static_cast<size_t>(length);
  }
  if (complete) *complete = true;
  return frames;
}

}  // namespace zarn::fuzz
