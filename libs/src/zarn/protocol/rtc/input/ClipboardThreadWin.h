#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/Desktop.h"
#include "win32/Clipboard.h"
#include "win32/Messages.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerWin.h"
#include "zarn/base/TrackedRunner.h"

namespace zarn {

// Every contact with the Windows clipboard for one session: a thread of its own ("com.tevlo.clip")
// with a hidden message-only window that listens for clipboard changes, reads local content on
// request, promises the viewer's formats (delayed rendering) and supplies their data when a local
// application pastes. The input desktop changes under a session (logon screen, elevation
// prompts), so the thread checks it every second and moves itself and its window there.
//
// Requests arrive through the three input signals and run later on the clipboard thread; the
// results leave through the three output signals, emitted on that thread.
class ClipboardThreadWin {
 public:
  // How long a local paste waits for the viewer's content before it ends without data.
  static constexpr TimeVal kPasteTimeout = TimeVal(5, 0);

  // Logs on a child "clipthread" of `log`. Starts the thread and binds it to the input desktop
  // before returning.
  explicit ClipboardThreadWin(const LogComponentPtr& log);
  // Stops the thread; empties the clipboard only while this object's window still owns content
  // it placed there.
  ~ClipboardThreadWin();
  ClipboardThreadWin(const ClipboardThreadWin&) = delete;
  ClipboardThreadWin& operator=(const ClipboardThreadWin&) = delete;

  // Inputs (emitted by the extension).
  signals::signal<void(int)> LocalContentRequested;
  signals::signal<void(const std::vector<int>&)> PeerFormatsAnnounced;
  // The content is handed over shared, not copied: a viewer's paste may be megabytes.
  signals::signal<void(int, std::shared_ptr<const std::vector<uint8_t>>)> PeerContentArrived;
  // Outputs (emitted on the clipboard thread).
  signals::signal<void(const std::vector<int>&)> LocalFormatsChanged;
  signals::signal<void(int, const std::vector<uint8_t>&)> LocalContentRetrieved;
  signals::signal<void(int)> RenderFormatRequested;

  // The ids of the two registered formats; 0 when registration failed.
  int HtmlFormat() const { return htmlFormat_; }
  int RtfFormat() const { return rtfFormat_; }
  ThreadRunner* Runner() const { return runner_; }

 private:
  static win32::LRESULT WndProc(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                win32::LPARAM lParam);

  void Start();
  void Shutdown();
  void CreateClipboardWindow();
  void DestroyClipboardWindow();
  void AllowClipboardMessages(win32::HWND window);
  void OnRenderFormat(int format);
  void OnClipboardUpdate();
  win32::IDataObject* OpenDataObject();
  bool OpenClipboardRetrying();
  void CloseClipboardAnonymously();
  void FetchLocalContent(int format);
  void SetPeerContentAvailable(const std::vector<int>& formats);
  void ProvidePeerContent(int format, const std::vector<uint8_t>& bytes);
  void ScheduleDesktopCheck();
  void CheckInputDesktop();
  void RebindToDesktop(std::unique_ptr<webrtc::Desktop> desktop);

  LogComponentPtr log_;
  std::thread thread_;
  ThreadRunnerWin* runner_ = nullptr;
  win32::DWORD threadId_ = 0;
  TrackedRunner tracked_;
  SignalConnections connections_;

  // Touched only on the clipboard thread.
  win32::HINSTANCE instance_ = nullptr;
  std::u16string className_;
  win32::HWND window_ = nullptr;
  int htmlFormat_ = 0;
  int rtfFormat_ = 0;
  std::vector<int> promised_;
  bool comInitialised_ = false;
  bool waiting_ = false;
  bool contentPlaced_ = false;
  bool closing_ = false;
  int pasteFormat_ = 0;
  uint64_t pasteGeneration_ = 0;
  std::unique_ptr<webrtc::Desktop> desktop_;
  int failedRebinds_ = 0;
};

}  // namespace zarn
