#include "Journal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

namespace zrtcimpl {
namespace {

// Live media adds lines per frame; past this size the oldest half goes, so a long call keeps a
// bounded journal with its latest lines.
constexpr size_t kJournalCap = 4 << 20;

// Whether lines are kept when the process starts or the journal is cleared: ZARN_SIM_JOURNAL=0
// keeps none, for a long-running process whose journal nobody in it reads (the host program's,
// where every connection's calls would otherwise add lines up to the cap).
bool KeepLinesByDefault() {
  const char* env = std::getenv("ZARN_SIM_JOURNAL");
  return !(env && std::string_view(env) == "0");
}

struct JournalState {
  std::mutex mutex;
  std::atomic<bool> keepLines{KeepLinesByDefault()};
  std::string lines;
  std::map<std::string, std::string> records;
  struct Fault {
    int count = 0;
    int after = 0;
  };
  std::map<std::string, Fault> faults;
};

JournalState& State() {
  static auto* state = new JournalState;  // lives as long as the process
  return *state;
}

}  // namespace

void JournalLine(std::string line) {
  auto& s = State();
  if (!s.keepLines.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(s.mutex);
  s.lines += line;
  s.lines += '\n';
  if (s.lines.size() > kJournalCap) {
    const size_t cut = s.lines.find('\n', s.lines.size() - kJournalCap / 2);
    s.lines.erase(0, cut == std::string::npos ? s.lines.size() : cut + 1);
  }
}

std::string JournalText() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.lines;
}

void ClearJournal() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.lines.clear();
  s.records.clear();
  s.keepLines = KeepLinesByDefault();
}

void KeepRecord(const char* function, const void* data, size_t size) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.records[function].assign(static_cast<const char*>(data), size);
}

std::string LastRecord(const std::string& function) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.records.find(function);
  return it == s.records.end() ? std::string() : it->second;
}

bool ShouldFail(const char* function) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // Nothing scripted: no key is made, so per-chunk calls such as the audio pull allocate nothing.
  if (s.faults.empty()) {
    return false;
  }
  auto it = s.faults.find(function);
  if (it == s.faults.end()) {
    return false;
  }
  if (it->second.after > 0) {
    --it->second.after;
    return false;
  }
  if (--it->second.count <= 0) {
    s.faults.erase(it);
  }
  return true;
}

void FailNext(const std::string& function, int count, int after) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  if (count <= 0) {
    s.faults.erase(function);
    return;
  }
  s.faults[function] = {count, after < 0 ? 0 : after};
}

std::string Mask(const char* secret) {
  return secret == nullptr || *secret == '\0' ? std::string() : std::string("***");
}

}  // namespace zrtcimpl
