#include "win32/internal/X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "win32/Clipboard.h"
#include "win32/Messages.h"
#include "win32/MessagesSim.h"
#include "win32/internal/Clipboard.h"
#include "win32/internal/Text.h"

namespace win32::detail::x11 {
namespace {

// The paints of a monitor kept for DirtySince: enough for a capturer that falls a few batches
// behind; older ones are answered as unknown (the whole monitor).
constexpr size_t kKeptBatches = 64;

// Errors of a request are answered through the connection's state, never by exiting: a monitor
// that went away between two requests is an ordinary event here.
int QuietError(::Display*, XErrorEvent*) { return 0; }
int QuietIoError(::Display*) { return 0; }

struct Connection {
  ::Display* display = nullptr;
  std::atomic<bool> lost{false};
  std::mutex mutex;  // every request on `display` holds it

  static void OnLost(::Display*, void* self) { static_cast<Connection*>(self)->lost = true; }

  static std::shared_ptr<Connection> Open() {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    auto c = std::make_shared<Connection>();
    c->display = d;
    XSetIOErrorExitHandler(d, &Connection::OnLost, c.get());
    return c;
  }
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

struct MonitorDamage {
  uint64_t paints = 0;
  std::deque<std::pair<uint64_t, std::vector<RECT>>> batches;  // (paint number, rectangles)
};

// What XTest playback keeps between inputs.
struct InputState {
  bool xtest = false;
  int spareKeycode = 0;  // remapped for Unicode units; 0 when the keymap has none free
  KeySym spareSymbol = NoSymbol;
  int64_t wheelY = 0;  // units short of a notch
  int64_t wheelX = 0;
  WCHAR highSurrogate = 0;  // the first half of a character outside the BMP, until its second
};

// The atoms of the CLIPBOARD selection and of the three targets mirrored.
struct SelectionAtoms {
  Atom clipboard = None;
  Atom targets = None;
  Atom utf8 = None;
  Atom html = None;
  Atom rtf = None;
  Atom incr = None;
  Atom property = None;  // where a conversion for us lands on our window
};

// An answer too large for one request, going to an X client in chunks (INCR): the next chunk
// goes each time the client has deleted the last one, and an empty one ends it.
struct Transfer {
  Window requestor = None;
  Atom property = None;
  Atom target = None;
  std::string data;
  size_t sent = 0;
  std::chrono::steady_clock::time_point lastMove;
};

struct Backend {
  std::shared_ptr<Connection> requests;  // pixels, pointer, cursor image
  std::shared_ptr<Connection> input;     // XTest playback
  InputState inputState;                 // guarded by input->mutex
  std::shared_ptr<Connection> events;    // read by the event thread only
  int damageEvent = 0;
  int randrEvent = 0;
  int fixesEvent = 0;
  bool shm = false;
  int wake[2] = {-1, -1};
  std::thread thread;
  // The CLIPBOARD selection, on a connection and a thread of its own: serving an X client's
  // request may wait for a paste the viewer renders.
  std::shared_ptr<Connection> selection;
  Window selectionWindow = None;
  SelectionAtoms atoms;
  std::thread selectionThread;
  std::vector<Transfer> transfers;  // answers going out in chunks; the selection thread's own

  std::mutex mutex;  // guards what follows
  Layout layout;
  std::vector<MonitorDamage> damage;
  uint64_t cursorChanges = 0;

  ~Backend() {
    RestoreSpareKey();
    if (wake[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    if (selectionThread.joinable()) selectionThread.join();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Gives the spare keycode its empty mapping back.
  void RestoreSpareKey() {
    if (!input || !inputState.spareKeycode || inputState.spareSymbol == NoSymbol) return;
    std::lock_guard lock(input->mutex);
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(input->display, inputState.spareKeycode, 2, none, 1);
    XSync(input->display, False);
    inputState.spareSymbol = NoSymbol;
  }
};

std::mutex gMutex;
std::shared_ptr<Backend> gBackend;
bool gTried = false;

DWORD RefreshOf(const XRRScreenResources* res, RRMode mode) {
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& m = res->modes[i];
    if (m.id != mode) continue;
    if (m.hTotal == 0 || m.vTotal == 0) return 60;
    const double hz = double(m.dotClock) / (double(m.hTotal) * double(m.vTotal));
    return hz >= 1 ? static_cast<DWORD>(hz + 0.5) : 60;
  }
  return 60;
}

std::vector<sim::MonitorSetup> QueryMonitors(::Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<sim::MonitorSetup> out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  const RROutput primary = XRRGetOutputPrimary(d, root);
  // The refresh rate of the CRTC showing an output (60 when none shows it).
  auto refreshOfOutput = [&](RROutput output) -> DWORD {
    if (!res) return 60;
    XRROutputInfo* info = XRRGetOutputInfo(d, res, output);
    DWORD hz = 60;
    if (info && info->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
        hz = RefreshOf(res, crtc->mode);
        XRRFreeCrtcInfo(crtc);
      }
    }
    if (info) XRRFreeOutputInfo(info);
    return hz;
  };
  int count = 0;
  if (XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count); monitors) {
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      sim::MonitorSetup s;
      s.x = m.x;
      s.y = m.y;
      s.width = m.width;
      s.height = m.height;
      s.primary = m.primary != 0;
      s.refreshHz = m.noutput > 0 ? refreshOfOutput(m.outputs[0]) : 60;
      out.push_back(s);
    }
    XRRFreeMonitors(monitors);
  }
  if (out.empty() && res) {
    for (int i = 0; i < res->ncrtc; ++i) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[i]);
      if (!crtc) continue;
      if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
        sim::MonitorSetup s;
        s.x = crtc->x;
        s.y = crtc->y;
        s.width = static_cast<LONG>(crtc->width);
        s.height = static_cast<LONG>(crtc->height);
        s.refreshHz = RefreshOf(res, crtc->mode);
        for (int o = 0; o < crtc->noutput; ++o)
          s.primary = s.primary || crtc->outputs[o] == primary;
        out.push_back(s);
      }
      XRRFreeCrtcInfo(crtc);
    }
  }
  if (res) XRRFreeScreenResources(res);
  if (out.empty()) {
    // A server without CRTCs (RandR too old): the root window is the one monitor.
    sim::MonitorSetup s;
    s.width = DisplayWidth(d, DefaultScreen(d));
    s.height = DisplayHeight(d, DefaultScreen(d));
    out.push_back(s);
  }
  return out;
}

// The waiters for damage, process-wide so that they outlive a reconnection.
struct ChangeWaiters {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<uint32_t> mark{0};  // written under mutex
};

ChangeWaiters& Waiters() {
  static auto* waiters = new ChangeWaiters;  // never destroyed: waiters may outlive statics
  return *waiters;
}

// Records one batch of damaged root rectangles against the monitors they touch.
void NoteDamage(Backend& b, const std::vector<XRectangle>& rects) {
  std::lock_guard lock(b.mutex);
  b.damage.resize(b.layout.monitors.size());
  for (size_t i = 0; i < b.layout.monitors.size(); ++i) {
    const auto& m = b.layout.monitors[i];
    std::vector<RECT> hits;
    for (const auto& r : rects) {
      const LONG left = std::max<LONG>(r.x, m.x), top = std::max<LONG>(r.y, m.y);
      const LONG right = std::min<LONG>(r.x + r.width, m.x + m.width);
      const LONG bottom = std::min<LONG>(r.y + r.height, m.y + m.height);
      if (left < right && top < bottom)
        hits.push_back({left - m.x, top - m.y, right - m.x, bottom - m.y});
    }
    if (hits.empty()) continue;
    auto& d = b.damage[i];
    d.paints += 1;
    d.batches.emplace_back(d.paints, std::move(hits));
    while (d.batches.size() > kKeptBatches) d.batches.pop_front();
  }
}

void EventLoop(Backend* b) {
  ::Display* d = b->events->display;
  const int fd = ConnectionNumber(d);
  for (;;) {
    bool layoutChanged = false;
    bool cursorChanged = false;
    std::vector<XRectangle> damaged;
    // One batch: everything the server has sent so far.
    while (!b->events->lost && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == b->damageEvent + XDamageNotify) {
        damaged.push_back(reinterpret_cast<XDamageNotifyEvent&>(e).area);
      } else if (e.type == b->randrEvent + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&e);
        layoutChanged = true;
      } else if (e.type == b->randrEvent + RRNotify || e.type == ConfigureNotify) {
        // A monitor set by a client (RandR 1.5) comes only as the root's ConfigureNotify.
        layoutChanged = true;
      } else if (e.type == b->fixesEvent + XFixesCursorNotify) {
        cursorChanged = true;
      }
    }
    if (b->events->lost) return;
    if (layoutChanged) {
      auto monitors = QueryMonitors(d);
      bool differs = false;
      {
        std::lock_guard lock(b->mutex);
        const auto& old = b->layout.monitors;
        differs = old.size() != monitors.size() ||
                  !std::equal(old.begin(), old.end(), monitors.begin(), [](auto& l, auto& r) {
                    return l.x == r.x && l.y == r.y && l.width == r.width && l.height == r.height &&
                           l.primary == r.primary && l.refreshHz == r.refreshHz;
                  });
        if (differs) {
          b->layout.monitors = std::move(monitors);
          b->layout.generation += 1;
          b->damage.assign(b->layout.monitors.size(), {});
        }
      }
      if (differs) sim::Broadcast(WM_DISPLAYCHANGE, 32, 0);
    }
    if (!damaged.empty()) {
      NoteDamage(*b, damaged);
      WakeWaiters();
    }
    if (cursorChanged) {
      std::lock_guard lock(b->mutex);
      b->cursorChanges += 1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {b->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

// The CLIPBOARD selection.

// How long a conversion asked of another X client may take, and a wait for its next chunk.
constexpr auto kConversionWait = std::chrono::seconds(2);
// How long an X client may leave a chunk of our answer unread before the answer is dropped.
constexpr auto kTransferWait = std::chrono::seconds(10);

// The largest answer sent in one property, and the size of each chunk of a larger one: what
// fits one request without the big-requests extension, as X toolkits expect.
size_t ChunkLimit(::Display* d) { return static_cast<size_t>(XMaxRequestSize(d)) * 4 - 256; }

UINT HtmlFormat() { return detail::ClipboardFormatId(u"HTML Format"); }
UINT RtfFormat() { return detail::ClipboardFormatId(u"Rich Text Format"); }

// UTF-8 text (up to a NUL) as a CF_UNICODETEXT block ending in one NUL unit.
std::vector<uint8_t> UnicodeBlock(std::string_view utf8) {
  const std::u16string text = detail::ToUtf16(utf8.substr(0, utf8.find('\0')));
  std::vector<uint8_t> block;
  block.reserve(text.size() * 2 + 2);
  for (const char16_t unit : text) {
    block.push_back(static_cast<uint8_t>(unit & 0xFF));
    block.push_back(static_cast<uint8_t>(unit >> 8));
  }
  block.push_back(0);
  block.push_back(0);
  return block;
}

std::string Utf8FromUnicodeBlock(const std::vector<uint8_t>& block) {
  std::u16string text;
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    const auto unit = static_cast<char16_t>(block[i] | (block[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return detail::ToUtf8(text);
}

// An X client's text/html as an "HTML Format" block holding it as the fragment.
std::vector<uint8_t> HtmlBlock(std::string_view html) {
  html = html.substr(0, html.find('\0'));
  constexpr std::string_view kPrefix = "<html><body>\r\n<!--StartFragment-->";
  constexpr std::string_view kSuffix = "<!--EndFragment-->\r\n</body>\r\n</html>";
  auto header = [](size_t startHtml, size_t endHtml, size_t startFragment, size_t endFragment) {
    char text[160];
    const int n = std::snprintf(text, sizeof text,
                                "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\n"
                                "StartFragment:%010zu\r\nEndFragment:%010zu\r\n",
                                startHtml, endHtml, startFragment, endFragment);
    return std::string(text, static_cast<size_t>(std::max(n, 0)));
  };
  const size_t startHtml = header(0, 0, 0, 0).size();
  const size_t startFragment = startHtml + kPrefix.size();
  const size_t endFragment = startFragment + html.size();
  const size_t endHtml = endFragment + kSuffix.size();
  std::string block = header(startHtml, endHtml, startFragment, endFragment);
  block.append(kPrefix).append(html).append(kSuffix);
  return {block.begin(), block.end()};
}

// The HTML of an "HTML Format" block for an X client: the fragment its header names, else the
// document, else the block itself up to a NUL.
std::string HtmlFromBlock(const std::vector<uint8_t>& block) {
  const std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
  const std::string_view header = text.substr(0, text.find('<'));
  auto offset = [&](std::string_view key) -> std::optional<size_t> {
    const size_t at = header.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    size_t value = 0;
    size_t i = at + key.size();
    const size_t first = i;
    for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i) {
      value = value * 10 + static_cast<size_t>(header[i] - '0');
      if (value > text.size()) return std::nullopt;
    }
    if (i == first) return std::nullopt;
    return value;
  };
  for (const auto& [from, to] :
       {std::pair{"StartFragment:", "EndFragment:"}, std::pair{"StartHTML:", "EndHTML:"}}) {
    const auto start = offset(from), end = offset(to);
    if (start && end && *start <= *end) return std::string(text.substr(*start, *end - *start));
  }
  return std::string(text.substr(0, text.find('\0')));
}

// Rich text (up to a NUL) as the clipboard keeps it, NUL-terminated.
std::vector<uint8_t> RtfBlock(std::string_view rtf) {
  rtf = rtf.substr(0, rtf.find('\0'));
  std::vector<uint8_t> block(rtf.begin(), rtf.end());
  block.push_back(0);
  return block;
}

struct Property {
  Atom type = None;         // None when there was no property
  std::string bytes;        // 8-bit data
  std::vector<Atom> atoms;  // 32-bit data (Xlib hands it out as longs)
  int format = 0;
};

// Reads and deletes the property conversions and chunks arrive in. Empty when the server
// refused the read.
std::optional<Property> TakeProperty(Backend& b) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(b.selection->display, b.selectionWindow, b.atoms.property, 0, 0x1FFFFFFF,
                         True, AnyPropertyType, &type, &format, &items, &after, &data) != Success)
    return std::nullopt;
  Property out{type, {}, {}, format};
  if (data && type != None && format == 8) {
    out.bytes.assign(reinterpret_cast<const char*>(data), items);
  } else if (data && type != None && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    out.atoms.assign(longs, longs + items);
  }
  if (data) XFree(data);
  return out;
}

// The next event of `type` on our selection window; false when the deadline passed, the
// connection was lost or the backend is going.
bool NextSelectionEvent(Backend& b, int type, std::chrono::steady_clock::time_point deadline,
                        XEvent& e) {
  ::Display* d = b.selection->display;
  while (!XCheckTypedWindowEvent(d, b.selectionWindow, type, &e)) {
    if (b.selection->lost || std::chrono::steady_clock::now() > deadline) return false;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {b.wake[0], POLLIN, 0}};
    ::poll(fds, 2, 10);
    if (fds[1].revents) return false;
  }
  return true;
}

// Chunks of an incremental (INCR) answer on our window, until the owner's empty one. Empty when
// the owner stops sending for longer than a conversion may take.
std::optional<std::string> ReadIncrementally(Backend& b) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kConversionWait;
  for (;;) {
    XEvent e;
    if (!NextSelectionEvent(b, PropertyNotify, deadline, e)) return std::nullopt;
    if (e.xproperty.atom != b.atoms.property || e.xproperty.state != PropertyNewValue) continue;
    const std::optional<Property> chunk = TakeProperty(b);
    if (!chunk) return std::nullopt;
    // A notice of a chunk already read finds no property: not the end.
    if (chunk->type == None || chunk->format != 8) continue;
    if (chunk->bytes.empty()) return out;
    out += chunk->bytes;
    deadline = std::chrono::steady_clock::now() + kConversionWait;
  }
}

// Asks the selection's owner for `target` on our window and takes the answer, also one sent in
// chunks. Empty when the owner refused or did not answer in time.
std::optional<Property> Convert(Backend& b, Atom target, Time time) {
  ::Display* d = b.selection->display;
  const Window window = b.selectionWindow;
  XDeleteProperty(d, window, b.atoms.property);
  XConvertSelection(d, b.atoms.clipboard, target, b.atoms.property, window, time);
  XFlush(d);
  const auto deadline = std::chrono::steady_clock::now() + kConversionWait;
  XEvent e;
  do {
    if (!NextSelectionEvent(b, SelectionNotify, deadline, e)) return std::nullopt;
  } while (e.xselection.target != target);  // else the late answer to an earlier conversion
  if (e.xselection.property == None) return std::nullopt;
  std::optional<Property> answer = TakeProperty(b);
  if (!answer) return std::nullopt;
  if (answer->type == b.atoms.incr) {
    // Deleting the INCR property (above) asked for the first chunk.
    auto bytes = ReadIncrementally(b);
    if (!bytes) return std::nullopt;
    return Property{target, std::move(*bytes), {}, 8};
  }
  if (answer->type == None || (answer->format != 8 && answer->format != 32)) return std::nullopt;
  return answer;
}

// Another X client owns the selection now: its text, rich text and HTML become the clipboard.
void MirrorFromX(Backend& b, Time time) {
  const SelectionAtoms& a = b.atoms;
  const std::optional<Property> offered = Convert(b, a.targets, time);
  auto offers = [&](Atom target) {
    return !offered ||
           std::find(offered->atoms.begin(), offered->atoms.end(), target) != offered->atoms.end();
  };
  std::vector<std::pair<UINT, std::vector<uint8_t>>> formats;
  auto take = [&](Atom target) -> std::optional<std::string> {
    if (!offers(target)) return std::nullopt;
    auto p = Convert(b, target, time);
    if (!p || p->atoms.size()) return std::nullopt;
    return std::move(p->bytes);
  };
  if (auto text = take(a.utf8)) formats.emplace_back(CF_UNICODETEXT, UnicodeBlock(*text));
  if (auto rtf = take(a.rtf)) formats.emplace_back(RtfFormat(), RtfBlock(*rtf));
  if (auto html = take(a.html)) formats.emplace_back(HtmlFormat(), HtmlBlock(*html));
  // An owner that lists its targets copied something: what we cannot mirror leaves the
  // clipboard empty rather than holding older content.
  if (offered || !formats.empty()) detail::ReplaceClipboardContent(formats);
}

// What the clipboard holds for an X client's target, read as a paste.
std::optional<std::string> ReadForTarget(const SelectionAtoms& a, Atom target) {
  if (target == a.utf8) {
    const auto block = detail::ReadClipboardForX(CF_UNICODETEXT);
    if (!block) return std::nullopt;
    return Utf8FromUnicodeBlock(*block);
  }
  if (target == a.html) {
    const auto block = detail::ReadClipboardForX(HtmlFormat());
    if (!block) return std::nullopt;
    return HtmlFromBlock(*block);
  }
  if (target == a.rtf) {
    const auto block = detail::ReadClipboardForX(RtfFormat());
    if (!block) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(block->data()), block->size());
    return std::string(text.substr(0, text.find('\0')));
  }
  return std::nullopt;
}

// An X client asks us, the selection's owner, for a target.
void Serve(Backend& b, const XSelectionRequestEvent& r) {
  ::Display* d = b.selection->display;
  const SelectionAtoms& a = b.atoms;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  // A client of the old convention names no property: the target is the property.
  const Atom property = r.property != None ? r.property : r.target;
  if (r.selection == a.clipboard && r.owner == b.selectionWindow) {
    if (r.target == a.targets) {
      std::vector<long> list{static_cast<long>(a.targets)};
      if (detail::ClipboardHolds(CF_UNICODETEXT)) list.push_back(static_cast<long>(a.utf8));
      if (detail::ClipboardHolds(HtmlFormat())) list.push_back(static_cast<long>(a.html));
      if (detail::ClipboardHolds(RtfFormat())) list.push_back(static_cast<long>(a.rtf));
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      reply.property = property;
    } else if (auto data = ReadForTarget(a, r.target)) {
      if (data->size() <= ChunkLimit(d)) {
        XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()),
                        static_cast<int>(data->size()));
      } else {
        // Too large for one request: announce the size and send chunks as the client deletes
        // each one.
        // A client asking again into the same property starts over.
        std::erase_if(b.transfers, [&](const Transfer& t) {
          return t.requestor == r.requestor && t.property == property;
        });
        XSelectInput(d, r.requestor, PropertyChangeMask);
        const long size = static_cast<long>(data->size());
        XChangeProperty(d, r.requestor, property, a.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        b.transfers.push_back({r.requestor, property, r.target, std::move(*data), 0,
                               std::chrono::steady_clock::now()});
      }
      reply.property = property;
    }
  }
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

// The client deleted a property: the next chunk of a transfer to it, or its end.
void ContinueTransfer(Backend& b, const XPropertyEvent& e) {
  if (e.state != PropertyDelete) return;
  ::Display* d = b.selection->display;
  const auto it = std::find_if(b.transfers.begin(), b.transfers.end(), [&](const Transfer& t) {
    return t.requestor == e.window && t.property == e.atom;
  });
  if (it == b.transfers.end()) return;
  const size_t chunk = std::min(ChunkLimit(d), it->data.size() - it->sent);
  XChangeProperty(d, it->requestor, it->property, it->target, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data.data() + it->sent),
                  static_cast<int>(chunk));
  if (chunk == 0) {
    const Window requestor = it->requestor;
    b.transfers.erase(it);
    if (std::none_of(b.transfers.begin(), b.transfers.end(),
                     [&](const Transfer& t) { return t.requestor == requestor; }))
      XSelectInput(d, requestor, NoEventMask);
  } else {
    it->sent += chunk;
    it->lastMove = std::chrono::steady_clock::now();
  }
  XFlush(d);
}

// Transfers whose client stopped taking chunks (it may have gone) are dropped.
void DropStalledTransfers(Backend& b) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(b.transfers, [&](const Transfer& t) { return now - t.lastMove > kTransferWait; });
}

void SelectionLoop(Backend* b) {
  ::Display* d = b->selection->display;
  const int fd = ConnectionNumber(d);
  // Content an X client copied before this connection.
  const Window owner = XGetSelectionOwner(d, b->atoms.clipboard);
  if (owner != None && owner != b->selectionWindow) MirrorFromX(*b, CurrentTime);
  for (;;) {
    while (!b->selection->lost && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == b->fixesEvent + XFixesSelectionNotify) {
        const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
        if (n.selection == b->atoms.clipboard && n.owner != None && n.owner != b->selectionWindow)
          MirrorFromX(*b, n.selection_timestamp);
      } else if (e.type == SelectionRequest) {
        Serve(*b, e.xselectionrequest);
      } else if (e.type == PropertyNotify) {
        ContinueTransfer(*b, e.xproperty);
      }
    }
    if (b->selection->lost) return;
    DropStalledTransfers(*b);
    pollfd fds[2] = {{fd, POLLIN, 0}, {b->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, b->transfers.empty() ? -1 : 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

// A window of its own that listens for the selection's owner.
void OpenSelection(Backend& b) {
  b.selection = Connection::Open();
  if (!b.selection) return;
  ::Display* d = b.selection->display;
  int event = 0, error = 0;
  if (!XFixesQueryExtension(d, &event, &error)) {
    b.selection.reset();
    return;
  }
  b.selectionWindow = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  SelectionAtoms& a = b.atoms;
  a.clipboard = XInternAtom(d, "CLIPBOARD", False);
  a.targets = XInternAtom(d, "TARGETS", False);
  a.utf8 = XInternAtom(d, "UTF8_STRING", False);
  a.html = XInternAtom(d, "text/html", False);
  a.rtf = XInternAtom(d, "text/rtf", False);
  a.incr = XInternAtom(d, "INCR", False);
  a.property = XInternAtom(d, "ZARN_SELECTION", False);
  XFixesSelectSelectionInput(d, b.selectionWindow, a.clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSelectInput(d, b.selectionWindow, PropertyChangeMask);  // chunks of an INCR answer
  XSync(d, False);
}

std::shared_ptr<Backend> Connect(std::string& why) {
  XInitThreads();
  XSetErrorHandler(&QuietError);
  XSetIOErrorHandler(&QuietIoError);
  auto b = std::make_shared<Backend>();
  b->requests = Connection::Open();
  b->events = Connection::Open();
  if (!b->requests || !b->events) {
    why = "cannot be opened";
    return nullptr;
  }
  ::Display* d = b->events->display;
  int error = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &b->randrEvent, &error) || !XRRQueryVersion(d, &major, &minor) ||
      major * 100 + minor < 105) {
    why = "has no RandR 1.5";
    return nullptr;
  }
  if (!XDamageQueryExtension(d, &b->damageEvent, &error) ||
      !XDamageQueryVersion(d, &major, &minor)) {
    why = "has no DAMAGE";
    return nullptr;
  }
  if (!XFixesQueryExtension(d, &b->fixesEvent, &error) || !XFixesQueryVersion(d, &major, &minor)) {
    why = "has no XFIXES";
    return nullptr;
  }
  b->shm = XShmQueryExtension(b->requests->display);
  b->input = Connection::Open();
  if (b->input) {
    int event = 0, xerror = 0, xmajor = 0, xminor = 0;
    ::Display* in = b->input->display;
    b->inputState.xtest = XTestQueryExtension(in, &event, &xerror, &xmajor, &xminor);
    // The spare keycode: the highest one the keymap leaves without symbols.
    int low = 0, high = 0;
    XDisplayKeycodes(in, &low, &high);
    int perKey = 0;
    KeySym* map = XGetKeyboardMapping(in, static_cast<KeyCode>(low), high - low + 1, &perKey);
    for (int code = high; map && code >= low; --code) {
      bool empty = true;
      for (int i = 0; i < perKey; ++i)
        if (map[(code - low) * perKey + i] != NoSymbol) empty = false;
      if (empty) {
        b->inputState.spareKeycode = code;
        break;
      }
    }
    if (map) XFree(map);
  }
  const Window root = DefaultRootWindow(d);
  XRRSelectInput(d, root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSelectInput(d, root, StructureNotifyMask);
  XDamageCreate(d, root, XDamageReportRawRectangles);
  XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
  b->layout.monitors = QueryMonitors(d);
  b->layout.generation = 1;
  b->damage.assign(b->layout.monitors.size(), {});
  XSync(d, False);
  if (::pipe2(b->wake, O_CLOEXEC) != 0) {
    why = "cannot be watched";
    return nullptr;
  }
  b->thread = std::thread(EventLoop, b.get());
  OpenSelection(*b);
  if (b->selection) b->selectionThread = std::thread(SelectionLoop, b.get());
  return b;
}

std::shared_ptr<Backend> Get() {
  std::lock_guard lock(gMutex);
  if (gTried) return gBackend;
  gTried = true;
  const char* wanted = std::getenv("ZARN_SIM_DISPLAY");
  if (!wanted || std::string(wanted) != "x11") return nullptr;
  std::string why;
  gBackend = Connect(why);
  if (!gBackend) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "ERROR ZARN_SIM_DISPLAY=x11: the X display \"%s\" %s; using the scripted "
                 "display\n",
                 name ? name : "", why.c_str());
  }
  return gBackend;
}

class ShmGrabber final : public Grabber {
 public:
  ShmGrabber(std::shared_ptr<Connection> c, LONG x, LONG y, LONG w, LONG h)
      : c_(std::move(c)), x_(x), y_(y) {
    ::Display* d = c_->display;
    image_ = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)),
                             DefaultDepth(d, DefaultScreen(d)), ZPixmap, nullptr, &info_,
                             static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!image_ || image_->bits_per_pixel != 32) return;
    info_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(image_->height),
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      shmctl(info_.shmid, IPC_RMID, nullptr);
      return;
    }
    info_.readOnly = False;
    attached_ = XShmAttach(d, &info_) && (XSync(d, False), !c_->lost);
    // Marked for removal now: it goes when both sides detach, even if this process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~ShmGrabber() override {
    std::lock_guard lock(c_->mutex);
    if (attached_ && !c_->lost) XShmDetach(c_->display, &info_);
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  bool Ok() const { return attached_; }
  bool Grab() override {
    std::lock_guard lock(c_->mutex);
    if (c_->lost) return false;
    return XShmGetImage(c_->display, DefaultRootWindow(c_->display), image_, x_, y_, AllPlanes) &&
           !c_->lost;
  }
  uint8_t* Pixels() override { return reinterpret_cast<uint8_t*>(image_->data); }
  int64_t Stride() const override { return image_->bytes_per_line; }

 private:
  std::shared_ptr<Connection> c_;
  LONG x_, y_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

// Without MIT-SHM (a remote server): one XGetImage a read, copied into our own buffer.
class PlainGrabber final : public Grabber {
 public:
  PlainGrabber(std::shared_ptr<Connection> c, LONG x, LONG y, LONG w, LONG h)
      : c_(std::move(c)), x_(x), y_(y), w_(w), h_(h), pixels_(size_t(w) * size_t(h) * 4) {}
  bool Grab() override {
    std::lock_guard lock(c_->mutex);
    if (c_->lost) return false;
    XImage* image =
        XGetImage(c_->display, DefaultRootWindow(c_->display), x_, y_, static_cast<unsigned>(w_),
                  static_cast<unsigned>(h_), AllPlanes, ZPixmap);
    if (!image) return false;
    const bool ok = image->bits_per_pixel == 32;
    if (ok)
      for (LONG y = 0; y < h_; ++y)
        std::memcpy(pixels_.data() + size_t(y) * size_t(w_) * 4,
                    image->data + size_t(y) * size_t(image->bytes_per_line), size_t(w_) * 4);
    XDestroyImage(image);
    return ok;
  }
  uint8_t* Pixels() override { return pixels_.data(); }
  int64_t Stride() const override { return int64_t{w_} * 4; }

 private:
  std::shared_ptr<Connection> c_;
  LONG x_, y_, w_, h_;
  std::vector<uint8_t> pixels_;
};

}  // namespace

bool Active() { return Get() != nullptr; }

Layout CurrentLayout() {
  const auto b = Get();
  if (!b) return {};
  std::lock_guard lock(b->mutex);
  return b->layout;
}

uint64_t Paints(size_t index) {
  const auto b = Get();
  if (!b) return 0;
  std::lock_guard lock(b->mutex);
  return index < b->damage.size() ? b->damage[index].paints : 0;
}

uint32_t ChangeMark() { return Waiters().mark.load(); }

void WaitForChange(uint32_t mark, std::chrono::steady_clock::time_point until) {
  ChangeWaiters& w = Waiters();
  std::unique_lock lock(w.mutex);
  w.changed.wait_until(lock, until, [&] { return w.mark.load() != mark; });
}

void WakeWaiters() {
  ChangeWaiters& w = Waiters();
  {
    std::lock_guard lock(w.mutex);
    w.mark.fetch_add(1);
  }
  w.changed.notify_all();
}

std::vector<RECT> DirtySince(size_t index, uint64_t seen) {
  const auto b = Get();
  if (!b) return {};
  std::lock_guard lock(b->mutex);
  if (index >= b->damage.size()) return {};
  const auto& d = b->damage[index];
  if (d.paints <= seen) return {};
  if (d.batches.empty() || d.batches.front().first > seen + 1) return {};
  std::vector<RECT> out;
  for (const auto& [number, rects] : d.batches)
    if (number > seen) out.insert(out.end(), rects.begin(), rects.end());
  return out;
}

std::unique_ptr<Grabber> Grabber::Open(LONG x, LONG y, LONG width, LONG height) {
  const auto b = Get();
  if (!b || width <= 0 || height <= 0) return nullptr;
  if (b->shm) {
    std::unique_ptr<ShmGrabber> g;
    {
      std::lock_guard lock(b->requests->mutex);
      g = std::make_unique<ShmGrabber>(b->requests, x, y, width, height);
    }
    if (g->Ok()) return g;
  }
  return std::make_unique<PlainGrabber>(b->requests, x, y, width, height);
}

std::optional<CursorImage> Cursor() {
  const auto b = Get();
  if (!b) return std::nullopt;
  std::lock_guard lock(b->requests->mutex);
  if (b->requests->lost) return std::nullopt;
  XFixesCursorImage* image = XFixesGetCursorImage(b->requests->display);
  if (!image) return std::nullopt;
  CursorImage out;
  out.width = image->width;
  out.height = image->height;
  out.hotX = image->xhot;
  out.hotY = image->yhot;
  out.serial = image->cursor_serial;
  // Xlib hands the 32-bit pixels out as longs.
  out.argb.resize(size_t(image->width) * size_t(image->height));
  for (size_t i = 0; i < out.argb.size(); ++i)
    out.argb[i] = static_cast<uint32_t>(image->pixels[i]);
  XFree(image);
  return out;
}

std::optional<POINT> PointerPosition() {
  const auto b = Get();
  if (!b) return std::nullopt;
  std::lock_guard lock(b->requests->mutex);
  if (b->requests->lost) return std::nullopt;
  ::Display* d = b->requests->display;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
    return std::nullopt;
  return POINT{rootX, rootY};
}

std::optional<bool> CompositingManagerRuns() {
  const auto b = Get();
  if (!b) return std::nullopt;
  std::lock_guard lock(b->requests->mutex);
  if (b->requests->lost) return std::nullopt;
  ::Display* d = b->requests->display;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const Atom selection = XInternAtom(d, name.c_str(), False);
  return XGetSelectionOwner(d, selection) != None;
}

uint64_t CursorChanges() {
  const auto b = Get();
  if (!b) return 0;
  std::lock_guard lock(b->mutex);
  return b->cursorChanges;
}

namespace {

// Set-1 scan codes with the 0xE0 prefix and their evdev keycodes (+8 for X).
int ExtendedKeycode(WORD scan) {
  switch (scan) {
    case 0x1C:
      return 96 + 8;  // keypad Enter
    case 0x1D:
      return 97 + 8;  // right Ctrl
    case 0x35:
      return 98 + 8;  // keypad /
    case 0x37:
      return 99 + 8;  // Print Screen
    case 0x38:
      return 100 + 8;  // right Alt
    case 0x47:
      return 102 + 8;  // Home
    case 0x48:
      return 103 + 8;  // Up
    case 0x49:
      return 104 + 8;  // Page Up
    case 0x4B:
      return 105 + 8;  // Left
    case 0x4D:
      return 106 + 8;  // Right
    case 0x4F:
      return 107 + 8;  // End
    case 0x50:
      return 108 + 8;  // Down
    case 0x51:
      return 109 + 8;  // Page Down
    case 0x52:
      return 110 + 8;  // Insert
    case 0x53:
      return 111 + 8;  // Delete
    case 0x5B:
      return 125 + 8;  // left Windows
    case 0x5C:
      return 126 + 8;  // right Windows
    case 0x5D:
      return 127 + 8;  // Menu
    default:
      return 0;
  }
}

// Below 0x59 a set-1 scan code is its evdev code.
int Keycode(WORD scan, bool extended) {
  if (extended) return ExtendedKeycode(scan);
  return scan >= 0x01 && scan <= 0x58 ? scan + 8 : 0;
}

void Key(::Display* d, int keycode, bool down) {
  if (keycode) XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), down ? True : False, 0);
}

void Click(::Display* d, unsigned button, bool down) {
  XTestFakeButtonEvent(d, button, down ? True : False, 0);
}

// At most this many notches are played for one wheel input; a desktop drops the rest of a
// larger turn rather than scroll for minutes.
constexpr int64_t kMaxNotchesPerInput = 100;

// Whole notches of `units` (carrying the rest) as presses of `up` or `down`.
void Wheel(::Display* d, int64_t& carry, int32_t units, unsigned up, unsigned down) {
  carry += units;
  const int64_t notches =
      std::clamp<int64_t>(carry / 120, -kMaxNotchesPerInput, kMaxNotchesPerInput);
  carry %= 120;
  for (int64_t k = 0; k < notches; ++k) Click(d, up, true), Click(d, up, false);
  for (int64_t k = 0; k > notches; --k) Click(d, down, true), Click(d, down, false);
}

// The keysym of a UTF-16 unit typed alone, pairing the halves of a character outside the Basic
// Multilingual Plane: NoSymbol while the first half waits for the second, and for a half
// without its partner.
KeySym UnitSymbol(InputState& state, WCHAR unit, bool down) {
  char32_t point = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (down) state.highSurrogate = unit;
    return NoSymbol;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (!state.highSurrogate) return NoSymbol;
    point = 0x10000 + ((char32_t{state.highSurrogate} - 0xD800) << 10) + (unit - 0xDC00);
    if (!down) state.highSurrogate = 0;
  } else {
    state.highSurrogate = 0;
  }
  // Latin-1 keysyms are the code points; others are 0x01000000 plus the code point.
  return (point >= 0x20 && point <= 0x7E) || (point >= 0xA0 && point <= 0xFF)
             ? static_cast<KeySym>(point)
             : static_cast<KeySym>(0x01000000 | point);
}

void PlayKey(Backend& b, ::Display* d, const KEYBDINPUT& ki) {
  const bool down = !(ki.dwFlags & KEYEVENTF_KEYUP);
  if (!(ki.dwFlags & KEYEVENTF_UNICODE)) {
    Key(d, Keycode(ki.wScan, ki.dwFlags & KEYEVENTF_EXTENDEDKEY), down);
    return;
  }
  InputState& state = b.inputState;
  if (!state.spareKeycode) return;
  const KeySym symbol = UnitSymbol(state, ki.wScan, down);
  if (symbol == NoSymbol) return;
  if (down && symbol != state.spareSymbol) {
    // The mapping stays until another unit needs the key (or the connection ends): a client
    // reads the keymap when it handles the key, which may be after this returns.
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(d, state.spareKeycode, 2, both, 1);
    XSync(d, False);
    state.spareSymbol = symbol;
  }
  Key(d, state.spareKeycode, down);
}

void PlayMouse(Backend& b, ::Display* d, const MOUSEINPUT& mi, POINT target) {
  if (mi.dwFlags & MOUSEEVENTF_MOVE) XTestFakeMotionEvent(d, -1, target.x, target.y, 0);
  static constexpr std::pair<DWORD, unsigned> kButtons[] = {
      {MOUSEEVENTF_LEFTDOWN, 1}, {MOUSEEVENTF_LEFTUP, 1},     {MOUSEEVENTF_RIGHTDOWN, 3},
      {MOUSEEVENTF_RIGHTUP, 3},  {MOUSEEVENTF_MIDDLEDOWN, 2}, {MOUSEEVENTF_MIDDLEUP, 2}};
  for (const auto& [flag, button] : kButtons) {
    if (mi.dwFlags & flag)
      Click(d, button,
            (flag & (MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_MIDDLEDOWN)) != 0);
  }
  const unsigned xButton = mi.mouseData == XBUTTON2 ? 9 : 8;
  if (mi.dwFlags & MOUSEEVENTF_XDOWN) Click(d, xButton, true);
  if (mi.dwFlags & MOUSEEVENTF_XUP) Click(d, xButton, false);
  const auto units = static_cast<int32_t>(mi.mouseData);
  if (mi.dwFlags & MOUSEEVENTF_WHEEL) Wheel(d, b.inputState.wheelY, units, 4, 5);
  if (mi.dwFlags & MOUSEEVENTF_HWHEEL) Wheel(d, b.inputState.wheelX, units, 7, 6);
}

}  // namespace

void InjectInput(const INPUT& input, POINT target) {
  const auto b = Get();
  if (!b || !b->input || !b->inputState.xtest) return;
  std::lock_guard lock(b->input->mutex);
  ::Display* d = b->input->display;
  if (input.type == INPUT_KEYBOARD) {
    PlayKey(*b, d, input.ki);
  } else if (input.type == INPUT_MOUSE) {
    PlayMouse(*b, d, input.mi, target);
  }
  XSync(d, False);
}

void ClipboardChanged() {
  const auto b = Get();
  if (!b || !b->selection || b->selection->lost) return;
  ::Display* d = b->selection->display;
  XSetSelectionOwner(d, b->atoms.clipboard, b->selectionWindow, CurrentTime);
  XFlush(d);
}

void Disconnect() {
  std::shared_ptr<Backend> old;
  {
    std::lock_guard lock(gMutex);
    old = std::move(gBackend);
    gTried = false;
  }
}

}  // namespace win32::detail::x11
