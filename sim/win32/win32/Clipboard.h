#pragma once

// The clipboard: one per process, with its owner window, formats (data or a promise to render
// later), registered format names, format listeners, movable global memory and the OLE data
// object over it.
//
// A promise (SetClipboardData with null data) is kept by the owner window: a reader's
// GetClipboardData sends it WM_RENDERFORMAT (on the owner's thread, while the reader waits and
// holds the clipboard open), and inside that message the owner's thread may call
// SetClipboardData for the asked format without opening the clipboard. CF_TEXT is offered
// wherever CF_UNICODETEXT is and made from it (code units above 0xFF become '?'). Listeners
// get WM_CLIPBOARDUPDATE posted when a holder closes the clipboard after changing it.

#include <cstdint>

#include "win32/Com.h"
#include "win32/Messages.h"
#include "win32/Types.h"

namespace win32 {

// As on the platform, a global memory block is a plain handle.
using HGLOBAL = HANDLE;

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;

constexpr UINT WM_RENDERFORMAT = 0x0305;
constexpr UINT WM_RENDERALLFORMATS = 0x0306;
constexpr UINT WM_DESTROYCLIPBOARD = 0x0307;
constexpr UINT WM_CLIPBOARDUPDATE = 0x031D;

constexpr HRESULT CLIPBRD_E_CANT_OPEN = static_cast<HRESULT>(0x800401D0);
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069);

// ---- The clipboard ----

// Fails with ERROR_ACCESS_DENIED while another thread holds it open (or a reader waits for a
// rendering), or while sim::SetClipboardBusy has openings left to refuse.
BOOL OpenClipboard(HWND window);
// ERROR_CLIPBOARD_NOT_OPEN when the calling thread does not hold it.
BOOL CloseClipboard();
// Needs the clipboard open; drops every format and makes the opening window the owner.
BOOL EmptyClipboard();
// With the clipboard open (the opening window must own it for a promise), or on the owner's
// thread inside WM_RENDERFORMAT for the asked format. The clipboard takes `memory` (a
// GlobalAlloc block) and returns it; null `memory` promises the format.
HANDLE SetClipboardData(UINT format, HANDLE memory);
// Needs the clipboard open; a promised format is rendered first. The block stays the
// clipboard's.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
HWND GetClipboardOwner();
// Names compared ignoring case; ids from 0xC000, the same id for the same name.
UINT RegisterClipboardFormatW(LPCWSTR name);
BOOL AddClipboardFormatListener(HWND window);
BOOL RemoveClipboardFormatListener(HWND window);

// ---- Global memory (only movable blocks are modelled) ----

constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL memory);
// FALSE with ERROR_SUCCESS once the lock count reaches 0, as on the platform.
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);
// Null on success, the block on failure.
HGLOBAL GlobalFree(HGLOBAL memory);

// ---- OLE access ----

constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_HGLOBAL = 1;

using CLIPFORMAT = WORD;
struct DVTARGETDEVICE;
struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
struct STGMEDIUM {
  DWORD tymed;
  HGLOBAL hGlobal;
  IUnknown* pUnkForRelease;
};

// Only GetData is modelled.
struct IDataObject : IUnknown {
  static constexpr IID kIid = {0x0000010e, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Opens the clipboard for the call (CLIPBRD_E_CANT_OPEN when that fails), renders a promise,
  // and hands out a copy the caller frees with ReleaseStgMedium. DV_E_FORMATETC for a format
  // the clipboard lacks, DV_E_TYMED unless TYMED_HGLOBAL is asked.
  virtual HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) = 0;
};

// Needs COM on the thread (CO_E_NOTINITIALIZED); CLIPBRD_E_CANT_OPEN while the clipboard is
// busy.
HRESULT OleGetClipboard(IDataObject** object);
void ReleaseStgMedium(STGMEDIUM* medium);

}  // namespace win32
