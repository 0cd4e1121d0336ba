#pragma once

// A private X server for tests of the X11 desktop (ZARN_SIM_DISPLAY=x11): its own Xvfb on a
// display number the server picks, listening on no TCP port, with a fresh authority file, and
// stopped by its process id. While it lives, this process (and the children it starts) sees
// DISPLAY, XAUTHORITY and ZARN_SIM_DISPLAY=x11 pointing at it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/Types.h"

namespace win32::sim {

class XvfbDesktop {
 public:
  // Starts a server of one screen `width` x `height` (24-bit). Null with the reason in `why`
  // when Xvfb is missing or did not start.
  static std::unique_ptr<XvfbDesktop> Start(int width, int height, std::string* why);
  ~XvfbDesktop();
  XvfbDesktop(const XvfbDesktop&) = delete;
  XvfbDesktop& operator=(const XvfbDesktop&) = delete;

  const std::string& Display() const { return display_; }
  const std::string& AuthFile() const { return authFile_; }

  // Replaces the RandR monitors with `rects` (root coordinates); the first is primary and shows
  // the server's one output.
  bool SetMonitors(const std::vector<RECT>& rects);
  // Draws top-down BGRA pixels (4 bytes each, `width` a row) at (x, y) with one XPutImage.
  bool PutImage(LONG x, LONG y, LONG width, LONG height, const uint32_t* bgra);
  // Makes the root window's cursor a colour one from premultiplied 0xAARRGGBB pixels.
  bool SetCursorImage(int width, int height, int hotX, int hotY, const uint32_t* argb);
  // The pointer on the root window: moved, and where it is. Both go through the input window's
  // connection once it is open (so that another thread may draw meanwhile), else through the
  // drawing one.
  bool MovePointer(int x, int y);
  std::optional<POINT> PointerPosition();
  // A click of the first button at (x, y) on the screen, as a person's hand makes it (XTest):
  // it goes to whatever window is there.
  bool Click(int x, int y);

  // What a plain client window of the server received: the text of its key presses (Latin-1, as
  // XLookupString gives it), the keysym of each key press, and its button events.
  struct ButtonSeen {
    unsigned button = 0;
    bool pressed = false;
    int x = 0;
    int y = 0;
    friend bool operator==(const ButtonSeen&, const ButtonSeen&) = default;
  };
  struct InputSeen {
    std::string text;
    std::vector<unsigned long> keysyms;
    std::vector<ButtonSeen> buttons;
  };
  // Maps an input-only window over the whole screen on a connection of its own (the picture on
  // the screen stays) and gives it the focus.
  bool OpenInputWindow();
  // Raises that window over everything again.
  void RaiseInputWindow();
  // What the window received, once it has `chars` bytes of text, `buttons` button events and
  // `keys` key presses (or after 10 s).
  InputSeen WaitForInput(size_t chars, size_t buttons, size_t keys = 0);

  // Another X application copies: a client of its own takes the CLIPBOARD selection with
  // `targets` (target name, bytes; TARGETS is answered from the names) and serves them from a
  // thread until it copies again or the desktop goes. Data larger than one request goes in
  // chunks (INCR), as X toolkits send it.
  bool CopyToClipboard(const std::vector<std::pair<std::string, std::string>>& targets);
  // Another X application pastes `target` from the CLIPBOARD selection's owner: its 8-bit data,
  // also when sent in chunks (INCR; `chunks` gets their number, 0 for an answer in one piece),
  // or for a list of atoms (TARGETS) their names, each followed by a space. Empty when the owner
  // refused or did not answer (or send its next chunk) within 10 s.
  std::optional<std::string> PasteFromClipboard(const std::string& target,
                                                size_t* chunks = nullptr);

  // The server's mapped top-level windows (the root window's viewable children), bottom to top
  // in stacking order, each with its title (_NET_WM_NAME, else WM_NAME; empty without one).
  // Read on a connection of its own, so that another thread may draw meanwhile.
  struct TopLevelWindow {
    unsigned long id = 0;
    std::string title;
    RECT rect{};  // where it is on the screen
  };
  std::vector<TopLevelWindow> MappedTopLevelWindows();

  // What the screen shows now, as a person at it sees it: top-down BGRA pixels (alpha 0xFF) of
  // the whole root window, `width` and `height` set; empty when the server refused. Read on a
  // connection of its own.
  std::vector<uint32_t> GrabScreen(int* width = nullptr, int* height = nullptr);
  // A compositing manager starts: a client of its own takes the screen's _NET_WM_CM_S<n>
  // selection and keeps it while the desktop lives (it composes nothing).
  bool StartCompositingManager();

  // A known picture of top-down BGRA pixels: colour bars over the upper half, a gradient below;
  // `seed` shifts both, so that a read from the wrong place or an old picture shows.
  static std::vector<uint32_t> Picture(LONG width, LONG height, uint32_t seed);

  // How closely tightly packed I420 planes (Y, then U, then V) show top-down BGRA `picture` of
  // the same size: the PSNR in dB of each plane against the picture taken as BT.601 studio range
  // (the capture path's conversion), chroma from each 2x2 block's mean; 0 for a short `i420`.
  struct PlanePsnr {
    double y = 0, u = 0, v = 0;
  };
  static PlanePsnr Psnr(const uint8_t* i420, size_t size, const std::vector<uint32_t>& picture,
                        LONG width, LONG height);

 private:
  XvfbDesktop() = default;
  struct Client;
  struct Copier;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Copier> copier_;
  std::unique_ptr<Client> inputClient_;
  std::unique_ptr<Client> compositor_;
  unsigned long inputWindow_ = 0;
  InputSeen inputSeen_;
  int pid_ = -1;
  std::string dir_;
  std::string display_;
  std::string authFile_;
  std::optional<std::string> previous_[3];
};

// Whether tests must fail rather than skip without Xvfb (CI=true).
bool XvfbRequired();

}  // namespace win32::sim

// Starts `var` as an XvfbDesktop or skips the test (fails it under CI=true).
#define ZARN_START_XVFB(var, width, height)                              \
  std::string var##Why;                                                  \
  auto var = ::win32::sim::XvfbDesktop::Start(width, height, &var##Why); \
  if (!var) {                                                            \
    if (::win32::sim::XvfbRequired()) FAIL() << "no Xvfb: " << var##Why; \
    GTEST_SKIP() << "no Xvfb: " << var##Why;                             \
  }
