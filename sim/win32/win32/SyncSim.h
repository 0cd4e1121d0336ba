#pragma once

// Control side of events.

#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "win32/Sync.h"

namespace win32::sim {

struct NamedObject {
  std::string space = {};  // "Global" or "Session<N>"
  std::string name = {};   // without its namespace prefix
};
// The named events that exist now, held by any process under the root.
std::vector<NamedObject> NamedObjects();
// Sets an existing named event as another process would ("Local\x" in the caller's session);
// false when no event of that name exists.
bool SignalNamed(const std::u16string& name);

}  // namespace win32::sim
