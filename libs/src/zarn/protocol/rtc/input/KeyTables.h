#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zarn {

// The keyboard tables of the input injector. Keys arrive as USB HID usages (usage page in the
// upper 16 bits, usage id in the lower 16 bits) and are injected by scan code, so that the
// host's active layout reads them as it would read its own keyboard.

struct KeyUsageRow {
  uint32_t usage;
  // Above 0xFF the high byte is the 0xE0 prefix of an extended key; 0: the key is not injected.
  int32_t scanCode;
  const char* name;  // the key's name, only to identify the row
};
extern const std::array<KeyUsageRow, 173> KeyUsageTable;

// The scan code of a usage, from the first row that holds it; none when the usage is missing
// or its scan code is 0.
std::optional<int32_t> ScanCodeForUsage(uint32_t usage);

// The modifier keys, each a bit of the modifier mask, in the order they are pressed and
// released.
struct ModifierKeyRow {
  uint32_t bit;
  uint16_t virtualKey;
  uint16_t scanCode;
  bool extended;
};
extern const std::array<ModifierKeyRow, 8> ModifierKeyTable;

// The layout's shift-state bits (the high byte of VkKeyScanExW: 1 Shift, 2 Ctrl, 4 Alt) and the
// left and right modifier bits that produce each. The Windows keys sit on bit 8, which a layout
// never asks for, so a held Windows key is always released while a character is typed.
struct ShiftStateRow {
  uint32_t state;
  uint32_t leftBit;
  uint32_t rightBit;
};
extern const std::array<ShiftStateRow, 4> ShiftStateTable;

}  // namespace zarn
