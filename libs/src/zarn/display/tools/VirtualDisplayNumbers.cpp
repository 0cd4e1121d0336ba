/*
 * Reads a uid from a device path, turns it into a zero-based index and gives a list of such
 * indices distinct display numbers. The functions keep no state, and a missing result is an
 * ordinary answer that the numbering step accepts.
 */
#include "zarn/display/tools/VirtualDisplayNumbers.h"

#include <set>

namespace zarn::DisplayTools {

std::optional<uint32_t> ParseVirtualMonitorUid(std::u16string_view path) {
  constexpr std::u16string_view kTag = u"&UID";
  const size_t tag = path.find(kTag);
  if (tag == std::u16string_view::npos) return std::nullopt;
  const size_t begin = tag + kTag.size();
  const size_t end = path.find(u'#', begin);
  if (end == std::u16string_view::npos || end == begin) return std::nullopt;
  // No exceptions and no wrap-around: any number of digits is read, and a value beyond 32 bits
  // stops the reading at once.
  uint64_t value = 0;
  // The value is at most 4294967295 before each step, so ten times it plus a digit fits easily in
  // 64 bits.
  for (size_t i = begin; i < end; ++i) {
    const char16_t c = path[i];
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - u'0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> VirtualMonitorIndexFromUid(uint32_t uid) {
  if (uid <= 256) return std::nullopt;
  return uid - 257;
}

std::vector<uint32_t> AssignVirtualDisplayNumbers(
    const std::vector<std::optional<uint32_t>>& indices) {
  std::set<uint32_t> taken;
  // All indices are reserved first, so an entry without one cannot take a number that a later
  // entry owns: [none, 0] gives [1, 0].
  for (const auto& index : indices)
    if (index) taken.insert(*index);
  std::set<uint32_t> assigned;
  uint64_t next = 0;
  std::vector<uint32_t> numbers;
  numbers.reserve(indices.size());
  for (const auto& index : indices) {
    // The insert fails for a repeated index, which then goes through the search below.
    if (index && assigned.insert(*index).second) {
      numbers.push_back(*index);
      continue;
    }
    uint64_t n = next;
    while (taken.count(static_cast<uint32_t>(n)) || assigned.count(static_cast<uint32_t>(n))) ++n;
    assigned.insert(static_cast<uint32_t>(n));
    numbers.push_back(static_cast<uint32_t>(n));
    next = n + 1;
  }
  return numbers;
}

}  // namespace zarn::DisplayTools
