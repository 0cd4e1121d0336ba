/*
 * Keeps a list of the times the secure attention sequence was raised, without acting on it.
 * SendSAS and the hot key broadcast each fill in what is particular to them, then pass the record
 * to one function that adds the caller's surroundings and the policy. A mutex guards the list, and
 * a reset empties it.
 */
#include "win32/Sas.h"

#include <cstring>
#include <mutex>

#include "win32/Messages.h"
#include "win32/RegistrySim.h"
#include "win32/SasSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Sas.h"

namespace win32 {
namespace {

struct SasState {
  std::mutex mutex;
  std::vector<sim::SasCall> calls;
};

// Made at the first use and never deleted, so the pointer held by the reset hook stays valid until
// the process ends.
SasState& GetSasState() {
  static auto* state = [] {
    auto* s = new SasState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->calls.clear();
    });
    return s;
  }();
  return *state;
}

std::optional<DWORD> PolicyValue() {
  const auto value =
      sim::GetRegValue(u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                       u"SoftwareSASGeneration");
  // The length must match before the copy below; the value's type is not looked at.
  if (!value || value->data.size() != sizeof(DWORD)) return std::nullopt;
  DWORD out = 0;
  std::memcpy(&out, value->data.data(), sizeof out);
  return out;
}

// The surroundings and the policy are read before the lock is taken, so the registry is not
// accessed while the list is held.
void Record(sim::SasCall call) {
  call.station = detail::CurrentStationName();
  call.desktop = detail::CurrentDesktopName();
  call.policy = PolicyValue();
  SasState& s = GetSasState();
  std::lock_guard lock(s.mutex);
  s.calls.push_back(std::move(call));
}

}  // namespace

void SendSAS(BOOL asUser) {
  detail::ApiCall call("SendSAS", {}, asUser ? "TRUE" : "FALSE");
  // The policy is noted but not enforced: the call is recorded whatever the policy holds.
  sim::SasCall record;
  record.how = "SendSAS";
  record.asUser = asUser != FALSE;
  Record(std::move(record));
}

namespace detail {

void RecordHotKeyBroadcast(WPARAM, LPARAM lParam) {
  sim::SasCall record;
  record.how = "WM_HOTKEY";
  record.lParam = lParam;
  Record(std::move(record));
}

}  // namespace detail

namespace sim {

std::vector<SasCall> SasCalls() {
  SasState& s = GetSasState();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

}  // namespace sim
}  // namespace win32
