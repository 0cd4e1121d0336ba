/*
 * Compares entries by name, kind and the one value field the kind selects, so differences in the
 * other fields do not count.
 */
#include "zarn/config/ConfigEntry.h"

#include <cmath>

namespace zarn {

bool SameConfigValue(const ConfigEntry& a, const ConfigEntry& b) {
  if (a.name != b.name || a.kind != b.kind) return false;
  switch (a.kind) {
    case kConfigString:
      return a.stringValue == b.stringValue;
    case kConfigStringList:
      return a.stringListValue == b.stringListValue;
    case kConfigBool:
      return a.boolValue == b.boolValue;
    case kConfigInt:
      return a.intValue == b.intValue;
    case kConfigDouble:
      // Absorbs rounding: 0.1 + 0.2 matches 0.3.
      return std::fabs(a.doubleValue - b.doubleValue) < 1e-9;
    default:
      // A kind without a case is unequal even to itself.
      return false;
  }
}

}  // namespace zarn
