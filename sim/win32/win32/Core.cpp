#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/SimCore.h"
#include "win32/internal/Call.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Store.h"

namespace win32 {
namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

struct Fault {
  uint32_t code;
  int remaining;  // < 0: every call
  std::string subject;
};

struct HandleEntry {
  std::shared_ptr<detail::KernelObject> object;
  std::string api;
  std::shared_ptr<const std::string> subject;  // null: none

  std::string Subject() const { return subject ? *subject : std::string(); }
};

// A journal record as it is kept: the call's name, its subject and arguments as the call gave
// them (numbers not yet written out).
struct KeptRecord {
  const char* api = nullptr;
  detail::CallText subject;
  detail::CallText args;
  int64_t result = 0;
  DWORD lastError = 0;
  std::thread::id thread;

  sim::CallRecord Written() const {
    return {api, subject.Text(), args.Text(), result, lastError, thread};
  }
};

constexpr size_t kMaxJournalRecords = 100000;

// The most recent records only: a long-running process (the host itself) must not grow it
// without end. The records are kept in blocks that are never moved: a ring of
// kMaxJournalRecords, whose oldest record the next one replaces once it is full. A record
// costs no allocation of its own, and no call waits while the journal grows (moving tens of
// thousands of records into a larger array held every thread's calls for tens of
// milliseconds).
class Journal {
 public:
  void Add(KeptRecord record) {
    size_t slot = oldest_;
    if (size_ < kMaxJournalRecords) {
      slot = size_++;
    } else if (++oldest_ == kMaxJournalRecords) {
      oldest_ = 0;
    }
    if (slot / kBlock == blocks_.size()) blocks_.push_back(std::make_unique<KeptRecord[]>(kBlock));
    At(slot) = std::move(record);
  }
  // `visit` sees every record, oldest first.
  template <class Visit>
  void ForEach(const Visit& visit) const {
    for (size_t i = 0; i < size_; ++i) visit(At((oldest_ + i) % kMaxJournalRecords));
  }
  void Clear() {
    blocks_.clear();
    size_ = 0;
    oldest_ = 0;
  }
  // The name kept for `api`, the same text for the process's life. Callers name their call
  // with a literal, but a few build the name, so the text is copied once per name; a pointer
  // seen before is known again without a search.
  const char* KeptName(const char* api) {
    auto& recent = recentNames_[(reinterpret_cast<uintptr_t>(api) >> 3) % recentNames_.size()];
    if (recent.first == api && std::strcmp(recent.second, api) == 0) return recent.second;
    auto it = names_.find(std::string_view(api));
    if (it == names_.end()) it = names_.emplace(api).first;
    recent = {api, it->c_str()};
    return it->c_str();
  }

 private:
  static constexpr size_t kBlock = 1000;
  static_assert(kMaxJournalRecords % kBlock == 0);
  KeptRecord& At(size_t slot) const { return blocks_[slot / kBlock][slot % kBlock]; }

  std::vector<std::unique_ptr<KeptRecord[]>> blocks_;
  size_t size_ = 0;
  size_t oldest_ = 0;  // where the ring starts once full
  std::set<std::string, std::less<>> names_;
  std::array<std::pair<const char*, const char*>, 64> recentNames_{};
};

struct CoreState {
  std::mutex mutex;
  std::mutex journalMutex;  // guards journal alone: every call writes it
  Journal journal;
  // Off while the process reads no journal (a benchmark): the platform keeps none, and a call
  // that records itself costs more than many of the calls do.
  std::atomic<bool> keepJournal{true};
  std::map<std::string, std::vector<Fault>, std::less<>> faults;
  // Whether `faults` holds any, kept with it under mutex: every modelled call asks, and most
  // runs inject none, so the common answer needs no lock.
  std::atomic<bool> anyFaults{false};
  std::vector<std::string> unmodelled;
  std::map<uintptr_t, HandleEntry> handles;
  uintptr_t nextHandle = 0x10000;
  std::vector<std::function<void()>> resetHooks;
  std::vector<std::function<void(std::vector<detail::Resource>&)>> listers;
};

// "api=code[*count][@subject];..."
void ReadEnvFaults(CoreState& s) {
  const char* env = std::getenv("ZARN_SIM_FAULTS");
  if (!env) return;
  std::stringstream list(env);
  std::string item;
  while (std::getline(list, item, ';')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string api = item.substr(0, eq);
    std::string rest = item.substr(eq + 1);
    std::string subject;
    if (auto at = rest.find('@'); at != std::string::npos) {
      subject = rest.substr(at + 1);
      rest.resize(at);
    }
    int count = -1;
    if (auto star = rest.find('*'); star != std::string::npos) {
      count = std::atoi(rest.c_str() + star + 1);
      rest.resize(star);
    }
    char* end = nullptr;
    const unsigned long code = std::strtoul(rest.c_str(), &end, 0);
    if (end == rest.c_str() || count == 0) continue;
    s.faults[api].push_back({static_cast<uint32_t>(code), count, subject});
    s.anyFaults = true;
  }
}

// Whether calls are kept in memory when the process starts or is reset: ZARN_SIM_JOURNAL=0 keeps
// none, for a long-running process whose journal nobody in it reads (the host program's).
bool KeepJournalByDefault() {
  const char* env = std::getenv("ZARN_SIM_JOURNAL");
  return !(env && std::string_view(env) == "0");
}

CoreState& State() {
  static auto* state = [] {
    auto* s = new CoreState;  // outlives the static destructors of other objects
    ReadEnvFaults(*s);
    s->keepJournal = KeepJournalByDefault();
    return s;
  }();
  return *state;
}

// Read once: the process's environment is set before it starts calling, and looking it up on
// every call would cost more than the call itself.
bool JournalToFile() {
  static const bool on = [] {
    const char* env = std::getenv("ZARN_SIM_JOURNAL");
    return env && std::string_view(env) == "1";
  }();
  return on;
}

void AppendJournalLine(const sim::CallRecord& r) {
  const auto dir = sim::Root() / "journal";
  if (!detail::EnsureDir(dir)) return;
  const auto file = dir / (std::to_string(::getpid()) + ".log");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::ostringstream line;
  line << r.api << '\t' << r.subject << '\t' << r.args << '\t' << r.result << '\t' << r.lastError
       << '\n';
  const std::string text = line.str();
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

namespace detail {

std::string CallText::Text() const {
  switch (form_) {
    case Form::kText:
      return text_ ? *text_ : std::string();
    case Form::kNumber:
      return std::to_string(first_);
    case Form::kSum:
      return std::to_string(first_) + "+" + std::to_string(second_);
    case Form::kTag: {
      std::string text(4, '?');
      for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((first_ >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) text[i] = c;
      }
      return text;
    }
  }
  return {};
}

ApiCall::ApiCall(const char* api, CallText subject, CallText args)
    : api_(api), subject_(std::move(subject)), args_(std::move(args)) {}

ApiCall::~ApiCall() {
  if (!recorded_) Record(0);
}

std::optional<uint32_t> ApiCall::Fault() {
  auto& s = State();
  if (!s.anyFaults.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(s.mutex);
  auto it = s.faults.find(std::string_view(api_));
  if (it == s.faults.end()) return std::nullopt;
  auto& list = it->second;
  for (auto f = list.begin(); f != list.end(); ++f) {
    if (!f->subject.empty() && f->subject != subject_.Text()) continue;
    const uint32_t code = f->code;
    if (f->remaining > 0 && --f->remaining == 0) {
      list.erase(f);
      if (list.empty()) s.faults.erase(it);
      s.anyFaults = !s.faults.empty();
    }
    return code;
  }
  return std::nullopt;
}

void ApiCall::Unmodelled(const std::string& what) {
  std::string entry = api_;
  if (!what.empty()) entry += ": " + what;
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.unmodelled.push_back(std::move(entry));
}

void ApiCall::Record(int64_t result) {
  recorded_ = true;
  auto& s = State();
  if (!s.keepJournal.load(std::memory_order_relaxed) && !JournalToFile()) return;
  // Recorded once, at the end of the call: subject and arguments are not needed here any more.
  KeptRecord record{api_,   std::move(subject_), std::move(args_),
                    result, tLastError,          std::this_thread::get_id()};
  std::unique_lock lock(s.journalMutex);
  record.api = s.journal.KeptName(api_);
  if (JournalToFile()) {
    const auto line = record.Written();
    lock.unlock();
    AppendJournalLine(line);
    lock.lock();
  }
  if (s.keepJournal.load(std::memory_order_relaxed)) s.journal.Add(std::move(record));
}

void OnReset(std::function<void()> hook) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.resetHooks.push_back(std::move(hook));
}

void OnListResources(std::function<void(std::vector<Resource>&)> lister) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.listers.push_back(std::move(lister));
}

struct BlockTracker::State {
  std::mutex mutex;
  std::string kind;
  std::map<uintptr_t, std::pair<std::string, std::string>> blocks;
};

BlockTracker::BlockTracker(std::string kind) : state_(new State) {
  state_->kind = std::move(kind);
  State* state = state_;
  OnReset([state] {
    std::lock_guard lock(state->mutex);
    state->blocks.clear();
  });
  OnListResources([state](std::vector<Resource>& out) {
    std::lock_guard lock(state->mutex);
    for (const auto& [value, what] : state->blocks)
      out.push_back({value, state->kind, what.first, what.second});
  });
}

void BlockTracker::Add(const void* block, std::string api, std::string subject) {
  std::lock_guard lock(state_->mutex);
  state_->blocks[reinterpret_cast<uintptr_t>(block)] = {std::move(api), std::move(subject)};
}

bool BlockTracker::Remove(const void* block) {
  std::lock_guard lock(state_->mutex);
  return state_->blocks.erase(reinterpret_cast<uintptr_t>(block)) > 0;
}

void* AddHandle(std::shared_ptr<KernelObject> object, std::string_view api, std::string subject) {
  return AddHandle(std::move(object), api,
                   subject.empty() ? nullptr
                                   : std::make_shared<const std::string>(std::move(subject)));
}

void* AddHandle(std::shared_ptr<KernelObject> object, std::string_view api,
                std::shared_ptr<const std::string> subject) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  const uintptr_t value = s.nextHandle;
  s.nextHandle += 4;
  s.handles[value] = {std::move(object), std::string(api), std::move(subject)};
  return reinterpret_cast<void*>(value);
}

std::shared_ptr<KernelObject> FindHandle(const void* handle) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == s.handles.end() ? nullptr : it->second.object;
}

std::shared_ptr<KernelObject> RemoveHandle(const void* handle) {
  return RemoveHandleIf(handle, [](const KernelObject&) { return true; });
}

std::shared_ptr<KernelObject> RemoveHandleIf(const void* handle,
                                             bool (*accept)(const KernelObject& object)) {
  auto& s = State();
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.handles.end() || !accept(*it->second.object)) return nullptr;
    object = std::move(it->second.object);
    s.handles.erase(it);
  }
  return object;  // released outside the lock
}

}  // namespace detail

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(~uintptr_t{1}); }

namespace {
bool IsPseudoHandle(HANDLE h) { return h == GetCurrentProcess() || h == GetCurrentThread(); }
std::string HandleText(const void* h) {
  std::ostringstream s;
  s << "0x" << std::hex << reinterpret_cast<uintptr_t>(h);
  return s.str();
}
}  // namespace

BOOL CloseHandle(HANDLE handle) {
  detail::ApiCall call("CloseHandle", HandleText(handle));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (IsPseudoHandle(handle)) return call.Return(TRUE);
  // The object may run its own clean-up (unlinking a delete-on-close file) when released here.
  if (!detail::RemoveHandle(handle)) return call.FailBool(ERROR_INVALID_HANDLE);
  return call.Return(TRUE);
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     ACCESS_MASK, BOOL, DWORD options) {
  detail::ApiCall call("DuplicateHandle", HandleText(source));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
    call.Unmodelled("handles of another process");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!target) return call.FailBool(ERROR_INVALID_PARAMETER);
  auto object = detail::FindHandle(source);
  if (!object) return call.FailBool(ERROR_INVALID_HANDLE);
  std::shared_ptr<const std::string> subject;
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    subject = s.handles[reinterpret_cast<uintptr_t>(source)].subject;
  }
  *target = detail::AddHandleAs<HANDLE>(object, "DuplicateHandle", subject);
  if (options & DUPLICATE_CLOSE_SOURCE) detail::RemoveHandle(source);
  return call.Return(TRUE);
}

namespace sim {

std::vector<CallRecord> Calls(std::string_view api) {
  auto& s = State();
  std::lock_guard lock(s.journalMutex);
  std::vector<CallRecord> out;
  s.journal.ForEach([&](const KeptRecord& r) {
    if (api.empty() || api == r.api) out.push_back(r.Written());
  });
  return out;
}

void ClearCalls() {
  auto& s = State();
  std::lock_guard lock(s.journalMutex);
  s.journal.Clear();
}

void KeepCallJournal(bool keep) { State().keepJournal.store(keep, std::memory_order_relaxed); }

void FailNext(std::string_view api, uint32_t code, FaultOptions options) {
  if (options.count <= 0) return;
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.faults[std::string(api)].push_back({code, options.count, std::move(options.subject)});
  s.anyFaults = true;
}

void FailAlways(std::string_view api, uint32_t code, std::string subject) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.faults[std::string(api)].push_back({code, -1, std::move(subject)});
  s.anyFaults = true;
}

void ClearFaults() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.faults.clear();
  s.anyFaults = false;
}

std::vector<std::string> Unmodelled() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.unmodelled;
}

void ClearUnmodelled() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.unmodelled.clear();
}

std::vector<OpenHandle> OpenHandles() {
  auto& s = State();
  std::vector<OpenHandle> out;
  std::vector<std::function<void(std::vector<detail::Resource>&)>> listers;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [value, entry] : s.handles)
      out.push_back({value, entry.object->Kind(), entry.api, entry.Subject()});
    listers = s.listers;
  }
  std::vector<detail::Resource> resources;
  for (auto& lister : listers) lister(resources);
  for (auto& r : resources)
    out.push_back({r.value, std::move(r.kind), std::move(r.api), std::move(r.subject)});
  return out;
}

void Reset() {
  auto& s = State();
  std::map<uintptr_t, HandleEntry> handles;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.mutex);
    handles.swap(s.handles);
    s.faults.clear();
    s.anyFaults = false;
    ReadEnvFaults(s);
    s.unmodelled.clear();
    hooks = s.resetHooks;
  }
  ClearCalls();
  s.keepJournal = KeepJournalByDefault();
  handles.clear();  // objects release their resources outside the lock
  for (auto& hook : hooks) hook();
  SetLastError(ERROR_SUCCESS);
}

}  // namespace sim
}  // namespace win32
