/*
 * Connects the Windows clipboard with a remote peer, using one thread that owns a message-only
 * window. When a local application copies, the usable formats are announced, and the bytes are
 * read only once the peer asks for them. In the other direction the peer's formats are placed
 * without data; when an application pastes, Windows asks the window to render, and the handler
 * pumps messages until the peer's bytes arrive or a timeout ends the wait. A recurring check moves
 * the window and COM to the current input desktop. The signals from outside are queued to this
 * thread, so the state needs no lock.
 */
#include "zarn/protocol/rtc/input/ClipboardThreadWin.h"

#include <algorithm>
#include <cstring>

#include "win32/Com.h"
#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Processes.h"
#include "win32/Security.h"
#include "win32/SystemInfo.h"
#include "win32/Time.h"
#include "zarn/base/ProcessHelpers.h"

namespace zarn {
namespace {

constexpr char16_t kClassName[] = u"com.tevlo.zarn.connect.clip";
constexpr char16_t kWindowName[] = u"ZarnClipboardWnd";
// With the delay below, a busy clipboard can hold this thread for about a second: 10 tries of 100
// ms.
constexpr int kOpenAttempts = 10;
constexpr win32::DWORD kRetryMs = 100;
constexpr int kMaxBackoffShift = 5;

using ChangeFilterEx = decltype(&win32::ChangeWindowMessageFilterEx);

}  // namespace

ClipboardThreadWin::ClipboardThreadWin(const LogComponentPtr& log)
    : log_(log->CreateChild("clipthread")), connections_(nullptr, "clipthread") {
  runner_ = ThreadRunnerWin::Create("com.tevlo.clip", thread_);
  tracked_.Reset(runner_);
  connections_.SetRunner(runner_);
  connections_.Add(LocalContentRequested.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](int format) { FetchLocalContent(format); })));
  connections_.Add(PeerFormatsAnnounced.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_,
      [this](const std::vector<int>& formats) { SetPeerContentAvailable(formats); })));
  connections_.Add(PeerContentArrived.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](int format, const std::shared_ptr<const std::vector<uint8_t>>& bytes) {
        // A null pointer is passed on as empty content instead of being dropped, so that a waiting
        // paste is still ended.
        static const std::vector<uint8_t> kNothing;
        ProvidePeerContent(format, bytes ? *bytes : kNothing);
      })));
  // Waits for the start to finish, so that the thread id the destructor posts to is known once the
  // constructor returns.
  runner_->RunSync([this] { Start(); });
}

ClipboardThreadWin::~ClipboardThreadWin() {
  // The window, COM and the desktop binding belong to the clipboard thread and have to be released
  // there, while it still handles work. If a paste is waiting, its nested message pump lets this
  // call through.
  runner_->RunSync([this] { Shutdown(); });
  // Ends the thread's message loop; without it the join below would not return.
  win32::PostThreadMessageW(threadId_, win32::WM_QUIT, 0, 0);
  thread_.join();
  connections_.DisconnectAll(true);
}

void ClipboardThreadWin::Start() {
  threadId_ = win32::GetCurrentThreadId();
  instance_ = win32::GetModuleHandleW(nullptr);
  className_ = kClassName;
  // Registration gives 0 on failure, which OnClipboardUpdate skips.
  htmlFormat_ = static_cast<int>(win32::RegisterClipboardFormatW(u"HTML Format"));
  rtfFormat_ = static_cast<int>(win32::RegisterClipboardFormatW(u"Rich Text Format"));
  // Creates the window and starts COM even if no desktop could be obtained; the scheduled check
  // tries the desktop again later.
  RebindToDesktop(webrtc::Desktop::GetInputDesktop());
  ScheduleDesktopCheck();
}

void ClipboardThreadWin::Shutdown() {
  // Keeps a desktop check that still runs from scheduling another.
  closing_ = true;
  waiting_ = false;  // a paste in progress ends with the thread
  tracked_.Cancel();
  // Content placed once may have been replaced by another application's since: only what this
  // window still owns is ours to clear.
  if (contentPlaced_ && window_ && win32::GetClipboardOwner() == window_ &&
      OpenClipboardRetrying()) {
    win32::EmptyClipboard();
    CloseClipboardAnonymously();
  }
  // The window goes before its class, because a class with a live window cannot be unregistered.
  DestroyClipboardWindow();
  if (!className_.empty() && instance_) win32::UnregisterClassW(className_.c_str(), instance_);
  if (comInitialised_) {
    win32::CoUninitialize();
    comInitialised_ = false;
  }
  desktop_.reset();
}

win32::LRESULT ClipboardThreadWin::WndProc(win32::HWND window, win32::UINT message,
                                           win32::WPARAM wParam, win32::LPARAM lParam) {
  // CreateWindowExW passed the object's address as its last argument. It is stored with the window
  // here, so that the static procedure can find the object for later messages.
  if (message == win32::WM_NCCREATE &&
      win32::GetWindowLongPtrW(window, win32::GWLP_USERDATA) == 0) {
    const auto* create = reinterpret_cast<const win32::CREATESTRUCTW*>(lParam);
    win32::SetWindowLongPtrW(window, win32::GWLP_USERDATA,
                             reinterpret_cast<win32::LONG_PTR>(create->lpCreateParams));
    return win32::TRUE;
  }
  // Null for messages that come before WM_NCCREATE; those get only the default handling.
  auto* self =
      reinterpret_cast<ClipboardThreadWin*>(win32::GetWindowLongPtrW(window, win32::GWLP_USERDATA));
  if (self) {
    if (message == win32::WM_RENDERFORMAT) {
      self->OnRenderFormat(static_cast<int>(wParam));
    } else if (message == win32::WM_CLIPBOARDUPDATE) {
      self->OnClipboardUpdate();
    }
  }
  return win32::DefWindowProcW(window, message, wParam, lParam);
}

void ClipboardThreadWin::CreateClipboardWindow() {
  win32::WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &ClipboardThreadWin::WndProc;
  windowClass.hInstance = instance_;
  windowClass.lpszClassName = className_.c_str();
  // The class outlives a window that is rebuilt for another desktop, so finding it registered
  // already is normal then.
  if (!win32::RegisterClassExW(&windowClass) &&
      win32::GetLastError() != win32::ERROR_CLASS_ALREADY_EXISTS) {
    log_->Log(Logger::Error, "RegisterClass failed: 0x{:x}", win32::GetLastError());
    return;
  }
  // HWND_MESSAGE makes a window that is not shown and only receives messages. If this fails,
  // window_ stays null and RebindToDesktop stops after setting up COM.
  window_ = win32::CreateWindowExW(0, className_.c_str(), kWindowName, 0, 0, 0, 0, 0,
                                   win32::HWND_MESSAGE, nullptr, instance_, this);
  if (!window_) {
    log_->Log(Logger::Error, "CreateWindow failed: 0x{:x}", win32::GetLastError());
    return;
  }
  AllowClipboardMessages(window_);
  if (!win32::AddClipboardFormatListener(window_))
    log_->Log(Logger::Error, "AddClipboardFormatListener failed: {}", win32::GetLastError());
}

void ClipboardThreadWin::DestroyClipboardWindow() {
  if (!window_) return;
  win32::DestroyWindow(window_);
  window_ = nullptr;
}

// Windows blocks messages sent from processes of lower integrity unless a filter lets them
// through. From 6.1 on the exception is made for this one window, on 6.0 for the whole process;
// earlier systems have no such filter.
void ClipboardThreadWin::AllowClipboardMessages(win32::HWND window) {
  static constexpr win32::UINT kMessages[] = {win32::WM_RENDERFORMAT, win32::WM_RENDERALLFORMATS,
                                              win32::WM_CLIPBOARDUPDATE};
  if (win32::IsWindowsVersionOrGreater(6, 1, 0)) {
    // Looked up at run time, because user32.dll before 6.1 does not export it and a direct import
    // would keep the program from loading there.
    static const auto changeFilterEx = reinterpret_cast<ChangeFilterEx>(
        LoadSystemLibraryProc("ChangeWindowMessageFilterEx", u"user32.dll"));
    for (const win32::UINT message : kMessages) {
      bool ok = false;
      if (changeFilterEx) {
        ok = changeFilterEx(window, message, win32::MSGFLT_ALLOW, nullptr);
      } else {
        // Gives the log line below a fitting code instead of whatever error was left from an
        // earlier call.
        win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
      }
      if (!ok) log_->Log(Logger::Error, "CWMFLEX failed: {}, {}", message, win32::GetLastError());
    }
  } else if (win32::IsWindowsVersionOrGreater(6, 0, 0)) {
    for (const win32::UINT message : kMessages) {
      if (!win32::ChangeWindowMessageFilter(message, win32::MSGFLT_ADD))
        log_->Log(Logger::Error, "CWMFL failed: {}, {}", message, win32::GetLastError());
    }
  }
}

// Called while the pasting application waits for this handler to return, so the data must be on
// the clipboard by then. The nested pump keeps this thread working, which is what lets
// ProvidePeerContent run and clear the flag.
void ClipboardThreadWin::OnRenderFormat(int format) {
  // One paste at a time: a second application asking meanwhile gets nothing from us.
  if (waiting_) return;
  log_->Log(Logger::Debug, "Render format requested: {}", format);
  waiting_ = true;
  pasteFormat_ = format;
  // Ties the timeout to its paste. If paste 1 is answered early and paste 2 is waiting when the
  // first timer fires, the timer carries 1 against a generation of 2 and does nothing.
  const uint64_t paste = ++pasteGeneration_;
  // A viewer that never answers must not hold the pasting application (and this thread) for
  // good.
  tracked_.RunAsync(
      [this, paste] {
        if (!waiting_ || pasteGeneration_ != paste) return;
        log_->Log(Logger::Warn, "No content for format {} from the viewer within {} s, paste ended",
                  pasteFormat_, kPasteTimeout.ToMilliseconds() / 1000);
        waiting_ = false;
      },
      kPasteTimeout);
  RenderFormatRequested(format);
  while (waiting_) {
    if (!runner_->RunMessagePump(true)) {
      // The nested pump has used up the quit message, so it is posted again for the outer loop to
      // end as well.
      win32::PostQuitMessage(0);
      break;
    }
  }
  // Needed after the break; otherwise later render requests would be turned away as a second
  // paste.
  waiting_ = false;
}

void ClipboardThreadWin::OnClipboardUpdate() {
  // Placing the peer's formats raises this message too. Reporting them would offer the peer its
  // own content back.
  if (window_ && win32::GetClipboardOwner() == window_) return;
  log_->Log(Logger::Debug, "Local clipboard changed");
  std::vector<int> formats;
  for (const int format : {static_cast<int>(win32::CF_UNICODETEXT),
                           static_cast<int>(win32::CF_TEXT), rtfFormat_, htmlFormat_}) {
    if (format == 0 || !win32::IsClipboardFormatAvailable(static_cast<win32::UINT>(format)))
      continue;
    log_->Log(Logger::Trace, "Adding cftype:{}", format);
    formats.push_back(format);
  }
  // A clipboard without a text, RTF or HTML format, such as one holding only a picture, is not
  // announced.
  if (!formats.empty()) LocalFormatsChanged(formats);
}

// Retries while another application holds the clipboard open and gives up at once on other errors.
// The caller has to release the returned object and must expect null.
win32::IDataObject* ClipboardThreadWin::OpenDataObject() {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    win32::IDataObject* object = nullptr;
    const win32::HRESULT result = win32::OleGetClipboard(&object);
    if (win32::SUCCEEDED(result)) return object;
    if (result != win32::E_ACCESSDENIED && result != win32::CLIPBRD_E_CANT_OPEN) {
      log_->Log(Logger::Error, "Error opening clipboard: {:X}", static_cast<uint32_t>(result));
      return nullptr;
    }
    win32::Sleep(kRetryMs);
  }
  return nullptr;
}

bool ClipboardThreadWin::OpenClipboardRetrying() {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (win32::OpenClipboard(window_)) return true;
    const win32::DWORD error = win32::GetLastError();
    if (error != win32::ERROR_ACCESS_DENIED) return false;
    win32::Sleep(kRetryMs);
    // Sleep may change the last error, so it is put back for callers that log it after the final
    // attempt.
    win32::SetLastError(error);
  }
  return false;
}

void ClipboardThreadWin::CloseClipboardAnonymously() {
  // Closing under the anonymous token keeps this process's account off the clipboard's record.
  const bool impersonating = win32::ImpersonateAnonymousToken(win32::GetCurrentThread());
  win32::CloseClipboard();
  // Undone only if the impersonation succeeded; a thread left anonymous would fail at later work
  // that needs its own account.
  if (impersonating) win32::RevertToSelf();
}

void ClipboardThreadWin::FetchLocalContent(int format) {
  log_->Log(Logger::Debug, "Fetching local clipboard for cfType: {}", format);
  win32::IDataObject* object = OpenDataObject();
  if (!object) {
    log_->Log(Logger::Error, "Could not open clipboard");
    return;
  }
  // Asks for global memory only, since the code below locks the handle; the index -1 asks for the
  // whole content.
  win32::FORMATETC request{static_cast<win32::CLIPFORMAT>(format), nullptr, win32::DVASPECT_CONTENT,
                           -1, win32::TYMED_HGLOBAL};
  win32::STGMEDIUM medium{};
  const win32::HRESULT result = object->GetData(&request, &medium);
  if (win32::FAILED(result)) {
    log_->Log(Logger::Error, "Could not get clipboard data: {}", static_cast<int32_t>(result));
  } else {
    if (const void* data = win32::GlobalLock(medium.hGlobal)) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      // GlobalSize gives the size of the allocation, which can exceed what was requested for it,
      // so the content may have extra bytes at the end.
      std::vector<uint8_t> content(bytes, bytes + win32::GlobalSize(medium.hGlobal));
      win32::GlobalUnlock(medium.hGlobal);
      LocalContentRetrieved(format, content);
    }
    // The medium is released even if the lock failed. The listeners got a copy of the bytes, so
    // nothing refers to this memory afterwards.
    win32::ReleaseStgMedium(&medium);
  }
  object->Release();
}

void ClipboardThreadWin::SetPeerContentAvailable(const std::vector<int>& formats) {
  log_->Log(Logger::Debug, "Setting peer content available, {} types", formats.size());
  // Kept even if the clipboard cannot be opened, and used again when a rebind has to renew the
  // promise.
  promised_ = formats;
  if (!promised_.empty()) {
    if (OpenClipboardRetrying()) {
      // Also makes this window the clipboard's owner, which is what directs later render requests
      // to it. The null handles below promise the formats without data.
      win32::EmptyClipboard();
      for (const int format : promised_)
        win32::SetClipboardData(static_cast<win32::UINT>(format), nullptr);
      CloseClipboardAnonymously();
    } else {
      log_->Log(Logger::Error, "Could not open clipboard: {:#x}", win32::GetLastError());
    }
  }
  // A paste still waiting was for the previous content, so a new announcement ends it.
  waiting_ = false;
}

void ClipboardThreadWin::ProvidePeerContent(int format, const std::vector<uint8_t>& bytes) {
  log_->Log(Logger::Debug, "Providing peer content, cfType: {}, size: {}", format, bytes.size());
  // A movable block of zero bytes could not be locked, so empty content is given as a single zero
  // byte.
  const size_t size = std::max<size_t>(bytes.size(), 1);
  win32::HGLOBAL memory = win32::GlobalAlloc(win32::GMEM_MOVEABLE, size);
  if (!memory) {
    log_->Log(Logger::Error, "GlobalAlloc failed: {:#x}", win32::GetLastError());
    waiting_ = false;
    return;
  }
  void* target = win32::GlobalLock(memory);
  if (!target) {
    log_->Log(Logger::Error, "GlobalLock failed: {:#x}", win32::GetLastError());
    win32::GlobalFree(memory);
    waiting_ = false;
    return;
  }
  if (bytes.empty()) {
    std::memset(target, 0, size);
  } else {
    std::memcpy(target, bytes.data(), bytes.size());
  }
  win32::GlobalUnlock(memory);
  // The clipboard is not opened here: during a render request the pasting application already has
  // it open, and opening it again would fail.
  if (!win32::SetClipboardData(static_cast<win32::UINT>(format), memory)) {
    log_->Log(Logger::Error, "SetClipboardData failed: {:#x}", win32::GetLastError());
    // A refused block still belongs to this code and has to be freed; an accepted one must not be.
    win32::GlobalFree(memory);
  } else {
    contentPlaced_ = true;  // the system owns the memory now
  }
  // Lets OnRenderFormat return. The early exits above clear the flag as well, so a failed
  // allocation does not hold the paste until its timeout.
  waiting_ = false;
}

void ClipboardThreadWin::ScheduleDesktopCheck() {
  // Failed rebinds stretch the interval: 1 s with none, 8 s after three, and 32 s from the fifth
  // on, where the cap holds.
  const int shift = std::min(failedRebinds_, kMaxBackoffShift);
  tracked_.RunAsync(
      [this] {
        if (closing_) return;
        // The nested pump of a waiting paste runs this check too, and a rebind then would destroy
        // the window inside its own message handler.
        if (!waiting_) CheckInputDesktop();
        ScheduleDesktopCheck();
      },
      TimeVal::FromMilliseconds(uint64_t{1000} << shift));
}

void ClipboardThreadWin::CheckInputDesktop() {
  std::unique_ptr<webrtc::Desktop> input = webrtc::Desktop::GetInputDesktop();
  // If the input desktop cannot be obtained, the current binding is kept and no failure is
  // counted.
  if (!input) return;
  if (desktop_ && desktop_->IsSame(*input)) return;
  log_->Log(Logger::Info, "Input desktop changed, rebinding clipboard");
  RebindToDesktop(std::move(input));
}

void ClipboardThreadWin::RebindToDesktop(std::unique_ptr<webrtc::Desktop> desktop) {
  // Has to be read before the window is destroyed, because ownership is lost with it.
  const bool wasOwner = window_ && win32::GetClipboardOwner() == window_;
  // A thread that still has windows cannot change its desktop. COM goes too, since its
  // single-threaded apartment keeps a hidden window of its own.
  DestroyClipboardWindow();
  if (comInitialised_) {
    win32::CoUninitialize();
    comInitialised_ = false;
  }
  if (desktop) {
    // After a failure the old desktop is kept and the window is rebuilt on it, so the clipboard
    // goes on working there while the checks slow down.
    if (desktop->SetThreadDesktop()) {
      desktop_ = std::move(desktop);
      failedRebinds_ = 0;
    } else {
      log_->Log(Logger::Error, "Could not switch to input desktop: 0x{:x}", win32::GetLastError());
      ++failedRebinds_;
    }
  }
  // Only now, since a window belongs to the desktop its thread has when it is created.
  CreateClipboardWindow();
  const win32::HRESULT result = win32::CoInitializeEx(nullptr, win32::COINIT_APARTMENTTHREADED);
  // S_FALSE, for a thread that has COM already, counts as success and needs its own CoUninitialize
  // as well.
  if (win32::FAILED(result)) {
    log_->Log(Logger::Error, "CoInitializeEx failed: {}", result);
  } else {
    comInitialised_ = true;
  }
  if (!window_) return;
  if (wasOwner) {
    // The formats promised by the old window went with it, so they are placed again for the new
    // one. Otherwise whatever the clipboard holds now is announced, as a change during the switch
    // would have gone unnoticed.
    SetPeerContentAvailable(std::vector<int>(promised_));
  } else {
    OnClipboardUpdate();
  }
}

}  // namespace zarn
