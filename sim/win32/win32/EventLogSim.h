#pragma once

// Control side of the event log: the events of one source, as every process reported them.

#include <string>
#include <vector>

#include "win32/EventLog.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct EventRecord {
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::u16string> strings = {};
  std::vector<BYTE> data = {};
  DWORD processId = 0;
  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// The source's events, oldest first; empty when it has none.
std::vector<EventRecord> Events(const std::string& source);

}  // namespace win32::sim
