#pragma once

// What the X11 desktop needs of the clipboard to mirror the X server's CLIPBOARD selection.
// Internal to the stand-in.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/Types.h"

namespace win32::detail {

// The id of a registered format, registering it when new (no journal entry: the mirror is the
// system's own work, not a call of the program under test).
UINT ClipboardFormatId(std::u16string_view name);

// Another application copied (an X client, or one a test scripts): the clipboard holds
// `formats` with no owner window, and the listeners are told. Unlike a change made through the
// clipboard calls, this one is not offered to X.
void ReplaceClipboardContent(const std::vector<std::pair<UINT, std::vector<uint8_t>>>& formats);

// Whether the clipboard holds `format` (data or a promise), without rendering it.
bool ClipboardHolds(UINT format);

// An X client pastes `format`: the clipboard is opened for the call (retried for a while when
// another thread holds it), a promise is rendered by its owner through WM_RENDERFORMAT, and the
// data is returned. Empty when the clipboard stayed busy or has no data for the format.
std::optional<std::vector<uint8_t>> ReadClipboardForX(UINT format);

}  // namespace win32::detail
