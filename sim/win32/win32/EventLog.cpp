/*
 * Keeps an event log as one file per source with one JSON object per line. Registering checks the
 * source's name and puts it behind a handle; reporting finds the name through the handle, builds a
 * record and appends it to the source's file; deregistering drops the handle and leaves the file.
 * Events reads the file back into records. The files are the only link between writer and reader,
 * so the JSON keys must agree on both sides.
 */
#include "win32/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/EventLogSim.h"
#include "win32/Processes.h"
#include "win32/internal/Call.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// What an event source handle refers to. RegisterEventSourceW checks the name before it creates
// the object and the name is const, so ReportEventW can build a file path from it without another
// check.
class EventSource : public detail::KernelObject {
 public:
  explicit EventSource(std::string name) : name(std::move(name)) {}
  const char* Kind() const override { return "eventsource"; }
  const std::string name;
};

std::filesystem::path LogFile(const std::string& source) {
  return sim::Root() / "eventlog" / (source + ".log");
}

// A log only grows, so an event is one appended line rather than a rewrite of the whole file:
// one write under an exclusive lock, which readers share. A writer killed midway leaves at most
// a cut-short last line, which readers skip.
bool AppendLine(const std::filesystem::path& path, const std::string& line) {
  if (!detail::EnsureDir(path.parent_path())) return false;
  // O_APPEND places the write at the end of the file as it is at that moment, so a line that
  // another process adds between this open and the lock is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX) == 0;
  ok = ok && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // The close comes first in the expression so that it runs, and gives up the lock, even when an
  // earlier step failed.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

std::string ReadLog(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A source that has never reported has no file; it reads as an empty log.
  if (fd < 0) return {};
  ::flock(fd, LOCK_SH);
  std::string content;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
  ::close(fd);
  return content;
}

// The name becomes a file name under the root, so it must stay one path component.
bool IsUsableSourceName(const std::string& name) {
  // The explicit length keeps the NUL in the set, which would otherwise end at the backslash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool IsKnownType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      return true;
    default:
      return false;
  }
}

std::string Hex(const void* handle) {
  std::ostringstream text;
  text << "0x" << std::hex << reinterpret_cast<uintptr_t>(handle);
  return text.str();
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
  const std::string name = detail::ToUtf8(detail::FromWide(sourceName));
  detail::ApiCall call("RegisterEventSourceW", name);
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  if (serverName && *serverName) {
    call.Unmodelled("a remote computer");
    return call.FailNull<HANDLE>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // Null and empty names fail differently: null here, "" in the name check with
  // ERROR_INVALID_NAME.
  if (!sourceName) return call.FailNull<HANDLE>(ERROR_INVALID_PARAMETER);
  if (!IsUsableSourceName(name)) return call.FailNull<HANDLE>(ERROR_INVALID_NAME);
  return call.Return(detail::AddHandleAs<HANDLE>(std::make_shared<EventSource>(name),
                                                 "RegisterEventSourceW", name));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, void* rawData) {
  auto source = detail::FindHandleAs<EventSource>(eventLog);
  std::ostringstream args;
  args << "type=" << type << " category=" << category << " id=0x" << std::hex << eventId << std::dec
       << " strings=" << numStrings << " data=" << dataSize;
  // An unknown handle does not end the call yet. The call is first entered under the handle's hex
  // value, and an injected fault takes precedence over ERROR_INVALID_HANDLE.
  detail::ApiCall call("ReportEventW", source ? source->name : Hex(eventLog), args.str());
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!source) return call.FailBool(ERROR_INVALID_HANDLE);
  if (userSid) {
    call.Unmodelled("a user SID");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!IsKnownType(type) || (numStrings && !strings) || (dataSize && !rawData))
    return call.FailBool(ERROR_INVALID_PARAMETER);

  nlohmann::json record = {{"type", type},
                           {"category", category},
                           {"eventId", eventId},
                           {"processId", GetCurrentProcessId()}};
  auto& texts = record["strings"] = nlohmann::json::array();
  for (WORD i = 0; i < numStrings; ++i)
    texts.push_back(detail::ToUtf8(detail::FromWide(strings[i])));
  auto& bytes = record["data"] = nlohmann::json::array();
  for (DWORD i = 0; i < dataSize; ++i) bytes.push_back(static_cast<const BYTE*>(rawData)[i]);
  // JSON escapes line breaks inside strings and dump() without an indent adds none, so the newline
  // appended here is the record's only one.
  const std::string line = record.dump() + "\n";

  if (!AppendLine(LogFile(source->name), line)) return call.FailBool(ERROR_GEN_FAILURE);
  return call.Return(TRUE);
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  auto source = detail::FindHandleAs<EventSource>(eventLog);
  detail::ApiCall call("DeregisterEventSource", source ? source->name : Hex(eventLog));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!source) return call.FailBool(ERROR_INVALID_HANDLE);
  // The typed lookup above has already refused handles of other kinds, so none of those can be
  // removed here.
  detail::RemoveHandle(eventLog);
  return call.Return(TRUE);
}

namespace sim {

std::vector<EventRecord> Events(const std::string& source) {
  std::vector<EventRecord> events;
  if (!IsUsableSourceName(source)) return events;
  std::istringstream lines(ReadLog(LogFile(source)));
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a malformed line parses to a discarded value, which is not an
    // object and is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    EventRecord e;
    e.type = j.value("type", WORD{0});
    e.category = j.value("category", WORD{0});
    e.eventId = j.value("eventId", DWORD{0});
    e.processId = j.value("processId", DWORD{0});
    for (const auto& s : j.value("strings", nlohmann::json::array()))
      e.strings.push_back(detail::ToUtf16(s.get<std::string>()));
    for (const auto& b : j.value("data", nlohmann::json::array())) e.data.push_back(b.get<BYTE>());
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace sim
}  // namespace win32
