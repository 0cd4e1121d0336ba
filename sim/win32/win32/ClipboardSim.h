#pragma once

// Control side of the clipboard: another application copying and pasting, what the clipboard
// holds, and a busy clipboard.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "win32/Clipboard.h"
#include "win32/SimCore.h"

namespace win32::sim {

using ClipboardBytes = std::vector<uint8_t>;

// Another application copies: the clipboard is emptied and holds `formats` (no owner window of
// this process); listeners are told.
void OtherAppSets(const std::vector<std::pair<UINT, ClipboardBytes>>& formats);

struct ClipboardEntry {
  UINT format = 0;
  bool promised = false;  // no data yet
  ClipboardBytes data = {};
};
// The formats in the order they were set (CF_TEXT only when set itself).
std::vector<ClipboardEntry> ClipboardContents();

// Another application pastes `format`: opens the clipboard, reads it (a promise is rendered by
// its owner, while this call waits) and closes it. Empty when the clipboard could not be opened
// or has no data for the format. Call it from a thread that owns no clipboard window.
std::optional<ClipboardBytes> OtherAppPastes(UINT format);

// The next `openings` OpenClipboard and OleGetClipboard calls fail as if another application
// held the clipboard (ERROR_ACCESS_DENIED, CLIPBRD_E_CANT_OPEN).
void SetClipboardBusy(int openings);

// Global memory blocks not freed (the clipboard's own excluded).
int OpenGlobalBlocks();

}  // namespace win32::sim
