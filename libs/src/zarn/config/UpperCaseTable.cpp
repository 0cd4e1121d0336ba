/*
 * Maps lower-case code points to upper case through a fixed table. The pairs are written down
 * compactly as runs, checked at compile time, and expanded once into a map at the first lookup;
 * the code-point function searches that map and the UTF-16 function goes through it. To change a
 * mapping, edit the runs and keep their redundant fields, the row count and the total in step, or
 * the build stops.
 */
#include "zarn/config/UpperCaseTable.h"

#include <array>

namespace zarn {
namespace {

// The table as runs: keys from `first` to `last`, every `step` code points, each mapped to key +
// `offset`. `count` and `firstValue` restate the run so that a mistyped row fails to compile.
struct Run {
  // For example, {0x0101, 0x012F, 2, 24, 0x0100, -1} covers the odd code points from 0x0101 to
  // 0x012F: the distance is 46, 46 / 2 + 1 gives 24 keys, and the first maps to 0x0101 - 1 =
  // 0x0100.
  int32_t first, last, step, count, firstValue, offset;
};

// Rows must be in ascending order and must not overlap. Gaps are meaningful: 0x00F7, the division
// sign, lies between two runs and so has no mapping.
constexpr std::array<Run, 83> kRuns = {{
    {0x0061, 0x007A, 1, 26, 0x0041, -32}, {0x00E0, 0x00F6, 1, 23, 0x00C0, -32},
    {0x00F8, 0x00FE, 1, 7, 0x00D8, -32},  {0x00FF, 0x00FF, 1, 1, 0x0178, 121},
    {0x0101, 0x012F, 2, 24, 0x0100, -1},  {0x0131, 0x0131, 1, 1, 0x0049, -232},
    {0x0133, 0x0137, 2, 3, 0x0132, -1},   {0x013A, 0x0148, 2, 8, 0x0139, -1},
    {0x014B, 0x0177, 2, 23, 0x014A, -1},  {0x017A, 0x017E, 2, 3, 0x0179, -1},
    {0x0183, 0x0185, 2, 2, 0x0182, -1},   {0x0188, 0x0188, 1, 1, 0x0187, -1},
    {0x018C, 0x018C, 1, 1, 0x018B, -1},   {0x0192, 0x0192, 1, 1, 0x0191, -1},
    {0x0199, 0x0199, 1, 1, 0x0198, -1},   {0x01A1, 0x01A5, 2, 3, 0x01A0, -1},
    {0x01A8, 0x01A8, 1, 1, 0x01A7, -1},   {0x01AD, 0x01AD, 1, 1, 0x01AC, -1},
    {0x01B0, 0x01B0, 1, 1, 0x01AF, -1},   {0x01B4, 0x01B6, 2, 2, 0x01B3, -1},
    {0x01B9, 0x01B9, 1, 1, 0x01B8, -1},   {0x01BD, 0x01BD, 1, 1, 0x01BC, -1},
    {0x01C6, 0x01C6, 1, 1, 0x01C4, -2},   {0x01C9, 0x01C9, 1, 1, 0x01C7, -2},
    {0x01CC, 0x01CC, 1, 1, 0x01CA, -2},   {0x01CE, 0x01DC, 2, 8, 0x01CD, -1},
    {0x01DF, 0x01EF, 2, 9, 0x01DE, -1},   {0x01F3, 0x01F3, 1, 1, 0x01F1, -2},
    {0x01F5, 0x01F5, 1, 1, 0x01F4, -1},   {0x01FB, 0x0217, 2, 15, 0x01FA, -1},
    {0x0253, 0x0253, 1, 1, 0x0181, -210}, {0x0254, 0x0254, 1, 1, 0x0186, -206},
    {0x0257, 0x0257, 1, 1, 0x018A, -205}, {0x0258, 0x0259, 1, 2, 0x018E, -202},
    {0x025B, 0x025B, 1, 1, 0x0190, -203}, {0x0260, 0x0260, 1, 1, 0x0193, -205},
    {0x0263, 0x0263, 1, 1, 0x0194, -207}, {0x0268, 0x0268, 1, 1, 0x0197, -209},
    {0x0269, 0x0269, 1, 1, 0x0196, -211}, {0x026F, 0x026F, 1, 1, 0x019C, -211},
    {0x0272, 0x0272, 1, 1, 0x019D, -213}, {0x0275, 0x0275, 1, 1, 0x019F, -214},
    {0x0283, 0x0283, 1, 1, 0x01A9, -218}, {0x0288, 0x0288, 1, 1, 0x01AE, -218},
    {0x028A, 0x028B, 1, 2, 0x01B1, -217}, {0x0292, 0x0292, 1, 1, 0x01B7, -219},
    {0x03AC, 0x03AC, 1, 1, 0x0386, -38},  {0x03AD, 0x03AF, 1, 3, 0x0388, -37},
    {0x03B1, 0x03C1, 1, 17, 0x0391, -32}, {0x03C3, 0x03CB, 1, 9, 0x03A3, -32},
    {0x03CC, 0x03CC, 1, 1, 0x038C, -64},  {0x03CD, 0x03CE, 1, 2, 0x038E, -63},
    {0x03E3, 0x03EF, 2, 7, 0x03E2, -1},   {0x0430, 0x044F, 1, 32, 0x0410, -32},
    {0x0451, 0x045C, 1, 12, 0x0401, -80}, {0x045E, 0x045F, 1, 2, 0x040E, -80},
    {0x0461, 0x0481, 2, 17, 0x0460, -1},  {0x0491, 0x04BF, 2, 24, 0x0490, -1},
    {0x04C2, 0x04C4, 2, 2, 0x04C1, -1},   {0x04C8, 0x04C8, 1, 1, 0x04C7, -1},
    {0x04CC, 0x04CC, 1, 1, 0x04CB, -1},   {0x04D1, 0x04EB, 2, 14, 0x04D0, -1},
    {0x04EF, 0x04F5, 2, 4, 0x04EE, -1},   {0x04F9, 0x04F9, 1, 1, 0x04F8, -1},
    {0x0561, 0x0586, 1, 38, 0x0531, -48}, {0x10D0, 0x10F5, 1, 38, 0x10A0, -48},
    {0x1E01, 0x1E95, 2, 75, 0x1E00, -1},  {0x1EA1, 0x1EF9, 2, 45, 0x1EA0, -1},
    {0x1F00, 0x1F07, 1, 8, 0x1F08, 8},    {0x1F10, 0x1F15, 1, 6, 0x1F18, 8},
    {0x1F20, 0x1F27, 1, 8, 0x1F28, 8},    {0x1F30, 0x1F37, 1, 8, 0x1F38, 8},
    {0x1F40, 0x1F45, 1, 6, 0x1F48, 8},    {0x1F51, 0x1F57, 2, 4, 0x1F59, 8},
    {0x1F60, 0x1F67, 1, 8, 0x1F68, 8},    {0x1F80, 0x1F87, 1, 8, 0x1F88, 8},
    {0x1F90, 0x1F97, 1, 8, 0x1F98, 8},    {0x1FA0, 0x1FA7, 1, 8, 0x1FA8, 8},
    {0x1FB0, 0x1FB1, 1, 2, 0x1FB8, 8},    {0x1FD0, 0x1FD1, 1, 2, 0x1FD8, 8},
    {0x1FE0, 0x1FE1, 1, 2, 0x1FE8, 8},    {0x24D0, 0x24E9, 1, 26, 0x24B6, -26},
    {0xFF41, 0xFF5A, 1, 26, 0xFF21, -32},
}};

constexpr bool RunsAreConsistent() {
  int32_t previousLast = -1;
  for (const Run& run : kRuns) {
    // Starting each run beyond the end of the previous one rules out duplicate keys. It also
    // rejects a row left out of the initialiser, which would be all zeros and start below its
    // predecessor.
    if (run.first <= previousLast || run.last < run.first) return false;
    // The last key must be reachable from the first in whole steps, otherwise the expansion loop
    // would stop short of it.
    if ((run.last - run.first) % run.step != 0) return false;
    if ((run.last - run.first) / run.step + 1 != run.count) return false;
    if (run.first + run.offset != run.firstValue) return false;
    previousLast = run.last;
  }
  return true;
}
static_assert(RunsAreConsistent(), "a run of the upper-case table is mistyped");

constexpr int32_t PairCount() {
  int32_t count = 0;
  for (const Run& run : kRuns) count += run.count;
  return count;
}
// The run checks look at rows singly and would accept a consistent row that is too long or too
// short; the total catches that.
static_assert(PairCount() == 666);

}  // namespace

const std::map<int32_t, int32_t>& LowerToUpperCaseTable() {
  // The lambda runs once, on the first call, and initialisation of a local static is thread-safe,
  // so concurrent first callers are fine.
  static const std::map<int32_t, int32_t> table = [] {
    // emplace would silently keep the first of two equal keys, but the compile-time check has
    // already ruled out overlapping runs.
    std::map<int32_t, int32_t> pairs;
    for (const Run& run : kRuns)
      for (int32_t key = run.first; key <= run.last; key += run.step)
        pairs.emplace(key, key + run.offset);
    return pairs;
  }();
  return table;
}

uint32_t ToUpperCodePoint(uint32_t codePoint) {
  if (codePoint > 0xFFFF) return codePoint;  // every key lies in the Basic Multilingual Plane
  const auto& table = LowerToUpperCaseTable();
  // The range check above also keeps the conversion to a signed key from changing the value.
  const auto it = table.find(static_cast<int32_t>(codePoint));
  return it == table.end() ? codePoint : static_cast<uint32_t>(it->second);
}

// Surrogate units, 0xD800 to 0xDFFF, fall in no run and come back unchanged, so text with
// characters beyond 0xFFFF can be passed through unit by unit.
char16_t UnicodeToUpper(char16_t unit) { return static_cast<char16_t>(ToUpperCodePoint(unit)); }

}  // namespace zarn
