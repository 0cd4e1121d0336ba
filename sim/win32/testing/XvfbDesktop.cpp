/*
 * Runs an Xvfb server for the life of one object and plays the other parties of an X desktop
 * against it: a program that draws, one that receives input, a clipboard owner and a compositing
 * manager. Start makes a folder with the cookie file, spawns the server, waits for its display
 * number, points the environment at it and opens the drawing connection. The destructor undoes
 * this so that clients leave before the server is stopped. Several helpers open further
 * connections from display_, which keeps their events and replies apart from the drawing one.
 * Picture and Psnr need no server.
 */
#include "testing/XvfbDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "win32/DisplaySim.h"

// POSIX leaves this declaration to the program; Start hands the array to posix_spawn.
extern char** environ;

namespace win32::sim {
namespace {

// previous_ holds the saved values under the same indices, so the order and the count here must
// match that array.
constexpr const char* kVariables[3] = {"DISPLAY", "XAUTHORITY", "ZARN_SIM_DISPLAY"};

// Appends v high byte first, the byte order of the authority file: a length of 18 becomes 00 12.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// One wildcard entry (any host, any display) holding a fresh MIT-MAGIC-COOKIE-1.
bool WriteAuthFile(const std::string& path) {
  // The same file serves both ends: the server reads it through -auth and Xlib through XAUTHORITY.
  // It must therefore be complete before the server is spawned. The entry comes to 44 bytes: four
  // 2-byte fields, the 18-byte name, the 2-byte cookie length and the 16-byte cookie.
  unsigned char cookie[16];
  if (getrandom(cookie, sizeof(cookie), 0) != sizeof(cookie)) return false;
  std::string entry;
  Put16(entry, 0xFFFF);  // FamilyWild
  Put16(entry, 0);       // address
  Put16(entry, 0);       // display number
  const std::string name = "MIT-MAGIC-COOKIE-1";
  Put16(entry, static_cast<uint16_t>(name.size()));
  entry += name;
  Put16(entry, sizeof(cookie));
  entry.append(reinterpret_cast<const char*>(cookie), sizeof(cookie));
  // O_EXCL makes an existing file an error instead of reusing it, and mode 0600 keeps the cookie
  // readable by this user alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  ::close(fd);
  return ok;
}

// Returns a full path because posix_spawn, unlike posix_spawnp, does not search PATH. An empty
// result means that no candidate was executable.
std::string FindXvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/Xvfb";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

// Owns one connection. Closing it makes the server destroy the windows and drop the selections
// made through it, so a local Client cleans up on every return path.
struct XvfbDesktop::Client {
  ::Display* display = nullptr;
  ~Client() {
    if (display) XCloseDisplay(display);
  }
};

// Blocks until the window is mapped. After a failed open inputClient_ stays set with a null
// display, which is why the methods that use it test both.
bool XvfbDesktop::OpenInputWindow() {
  inputClient_ = std::make_unique<Client>();
  ::Display* d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  inputClient_->display = d;
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  // Input only: what is drawn on the root window stays on the screen.
  XSetWindowAttributes attributes{};
  // StructureNotifyMask is what delivers the MapNotify awaited below; without it the loop would
  // never end.
  attributes.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  const ::Window window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, 0, InputOnly,
                                        CopyFromParent, CWEventMask, &attributes);
  XMapRaised(d, window);
  // The server rejects a focus request for a window that is not yet viewable, so the focus is set
  // only after MapNotify.
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  inputWindow_ = window;
  return true;
}

void XvfbDesktop::RaiseInputWindow() {
  if (!inputClient_ || !inputClient_->display || !inputWindow_) return;
  XRaiseWindow(inputClient_->display, inputWindow_);
  XSync(inputClient_->display, False);
}

// The counts are totals since the window opened, not since the last call: inputSeen_ is never
// cleared. After a first wait for 3 characters, a wait for 2 more must ask for 5. On timeout the
// result holds whatever has arrived.
XvfbDesktop::InputSeen XvfbDesktop::WaitForInput(size_t chars, size_t buttons, size_t keys) {
  if (!inputClient_ || !inputClient_->display) return {};
  ::Display* d = inputClient_->display;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((inputSeen_.text.size() < chars || inputSeen_.buttons.size() < buttons ||
          inputSeen_.keysyms.size() < keys) &&
         std::chrono::steady_clock::now() < deadline) {
    // XPending also counts events Xlib has already read from the socket, which poll could not see.
    // Polling for 10 ms at a time lets the loop check its deadline again.
    if (!XPending(d)) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, 10);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    // Keycodes may be remapped while the test runs, and XLookupString would go on translating with
    // the old table without this refresh.
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      char text[8] = {};
      KeySym symbol = NoSymbol;
      const int n = XLookupString(&e.xkey, text, sizeof text, &symbol, nullptr);
      inputSeen_.text.append(text, static_cast<size_t>(std::max(n, 0)));
      // Recorded even when the key gives no text. Shift followed by A adds two keysyms but only
      // one byte of text.
      inputSeen_.keysyms.push_back(symbol);
    } else if (e.type == ButtonPress || e.type == ButtonRelease) {
      inputSeen_.buttons.push_back(
          {e.xbutton.button, e.type == ButtonPress, e.xbutton.x, e.xbutton.y});
    }
  }
  return inputSeen_;
}

// The clipboard owner: its connection, the thread that answers requests and the pipe that ends
// that thread. Once started, the thread alone uses display until it is joined.
struct XvfbDesktop::Copier {
  ::Display* display = nullptr;
  Window window = 0;
  int stop[2] = {-1, -1};
  std::thread thread;
  ~Copier() {
    // The byte wakes the thread from a poll without timeout. The join must come before the
    // descriptors and the connection are closed, since the thread uses both until it returns.
    if (stop[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] auto n = ::write(stop[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    for (int fd : stop)
      if (fd >= 0) ::close(fd);
    if (display) XCloseDisplay(display);
  }
};

namespace {

// What an X toolkit sends in one property; larger data goes in chunks of this size (INCR).
size_t ToolkitChunk(::Display* d) { return static_cast<size_t>(XMaxRequestSize(d)) * 4 - 100; }

// Errors of requests on windows that other processes own and may close at any time: ignored for
// the holder's lifetime, where Xlib's default handler would end the test program (and leave the
// processes it started running).
class IgnoredXErrors {
 public:
  // Xlib keeps one error handler for the whole process, so errors on other connections are ignored
  // as well while this object lives.
  IgnoredXErrors() : previous_(XSetErrorHandler(&Ignore)) {}
  ~IgnoredXErrors() { XSetErrorHandler(previous_); }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  static int Ignore(::Display*, XErrorEvent*) { return 0; }
  XErrorHandler previous_;
};

}  // namespace

// Returns once the ownership is confirmed by the server and the answering thread runs. An early
// return leaves copier_ empty, as the previous copy was dropped first.
bool XvfbDesktop::CopyToClipboard(const std::vector<std::pair<std::string, std::string>>& targets) {
  // Ends the earlier thread and its connection, and with it any ownership it still had, before the
  // new client claims the selection.
  copier_.reset();
  auto copier = std::make_unique<Copier>();
  ::Display* d = XOpenDisplay(display_.c_str());
  // The connection is not yet stored in copier at this point, so it is closed by hand here; later
  // failures leave that to the Copier destructor.
  if (!d || ::pipe2(copier->stop, O_CLOEXEC) != 0) {
    if (d) XCloseDisplay(d);
    return false;
  }
  copier->display = d;
  copier->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  XSetSelectionOwner(d, clipboard, copier->window, CurrentTime);
  XSync(d, False);
  if (XGetSelectionOwner(d, clipboard) != copier->window) return false;
  std::vector<std::pair<Atom, std::string>> offered;
  for (const auto& [name, bytes] : targets)
    offered.emplace_back(XInternAtom(d, name.c_str(), False), bytes);
  const Atom list = XInternAtom(d, "TARGETS", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  // offered is captured by value, so the thread has its own copy. It stays in place while the
  // thread runs, which keeps the bytes pointers in chunked valid.
  copier->thread = std::thread([d, stop = copier->stop[0], offered, list, incr] {
    // Answers larger than one request, going out a chunk each time the requestor deletes one.
    struct Chunked {
      Window requestor;
      Atom property;
      Atom target;
      const std::string* bytes;
      size_t sent;
    };
    std::vector<Chunked> chunked;
    const size_t chunk = ToolkitChunk(d);
    for (;;) {
      // Drains every queued event before polling, because events already read into Xlib's queue no
      // longer make the socket readable.
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        // A deleted property means the requestor has taken the previous piece. With chunks of
        // 262040 bytes, 300000 bytes go out as 262040, then 37960, then 0; the empty piece tells
        // the requestor that the data is complete, and only then is the entry erased.
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
          for (auto it = chunked.begin(); it != chunked.end(); ++it) {
            if (it->requestor != e.xproperty.window || it->property != e.xproperty.atom) continue;
            const size_t n = std::min(chunk, it->bytes->size() - it->sent);
            XChangeProperty(d, it->requestor, it->property, it->target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->bytes->data() + it->sent),
                            static_cast<int>(n));
            it->sent += n;
            if (n == 0) chunked.erase(it);
            XFlush(d);
            // Needed after the erase too, which leaves the iterator invalid.
            break;
          }
        }
        if (e.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        // Zeroed, so reply.property starts as None. It stays None for a target that is not
        // offered, and the requestor reads that as a refusal.
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        // Older clients may send None as the property; the convention is then to store the answer
        // under the target's name.
        const Atom property = r.property != None ? r.property : r.target;
        if (r.target == list) {
          // Xlib takes format 32 data as an array of C long, even where long has 64 bits, hence
          // the element type here and for size below.
          std::vector<long> atoms{static_cast<long>(list)};
          for (const auto& target : offered) atoms.push_back(static_cast<long>(target.first));
          XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(atoms.data()),
                          static_cast<int>(atoms.size()));
          reply.property = property;
        }
        for (const auto& [target, bytes] : offered) {
          if (target != r.target) continue;
          if (bytes.size() > chunk) {
            // Deletions are watched before the INCR property is written; in the other order the
            // first deletion could be missed and the transfer would stall.
            XSelectInput(d, r.requestor, PropertyChangeMask);
            const long size = static_cast<long>(bytes.size());
            XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            chunked.push_back({r.requestor, property, target, &bytes, 0});
          } else {
            XChangeProperty(d, r.requestor, property, target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
          }
          reply.property = property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop, POLLIN, 0}};
      // An interrupted poll leaves revents at zero and goes round again. Other errors, the stop
      // byte or a lost connection end the thread.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP))) return;
    }
  });
  copier_ = std::move(copier);
  return true;
}

// Asks the owner to store the data in a property of a private window, then reads it from there.
// The owner can be this object's own copier, since that one answers from its thread on another
// connection.
std::optional<std::string> XvfbDesktop::PasteFromClipboard(const std::string& target,
                                                           size_t* chunks) {
  if (chunks) *chunks = 0;
  Client client;
  client.display = XOpenDisplay(display_.c_str());
  ::Display* d = client.display;
  if (!d) return std::nullopt;
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, window, PropertyChangeMask);  // the chunks of a large answer
  const Atom property = XInternAtom(d, "ZARN_PASTE", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target.c_str(), False),
                    property, window, CurrentTime);
  XFlush(d);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The next event of `type` on the window, waiting until the deadline.
  auto next = [&](int type, XEvent& e) {
    // Takes only events of the wanted type and leaves others queued, so property events that
    // arrive before SelectionNotify are still there for the chunk loop.
    while (!XCheckTypedWindowEvent(d, window, type, &e)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, 10);
    }
    return true;
  };
  XEvent e;
  // The property is None when the owner refuses the target, and also when the selection has no
  // owner.
  if (!next(SelectionNotify, e) || e.xselection.property == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 4-byte units, large enough to fetch the value in one call. Deleting on read
  // matters for INCR, where the deletion is the signal to send the next piece.
  if (XGetWindowProperty(d, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && type == incr) {
    // Deleting the INCR property asked for the first chunk; an empty chunk ends the answer.
    XFree(data);
    data = nullptr;
    out.emplace();
    for (;;) {
      if (!next(PropertyNotify, e)) return std::nullopt;
      if (e.xproperty.atom != property || e.xproperty.state != PropertyNewValue) continue;
      if (XGetWindowProperty(d, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                             &format, &items, &after, &data) != Success)
        return std::nullopt;
      // A queued event may announce a value that was already read and deleted, such as the INCR
      // marker itself. The read then finds no property and type None, which must neither count as
      // a chunk nor pass for the empty one that ends the data.
      const bool present = type != None;
      if (data) out->append(reinterpret_cast<const char*>(data), items);
      if (data) XFree(data);
      data = nullptr;
      if (present && items == 0) break;
      if (present && chunks) ++*chunks;
      // The 10 s apply to each chunk, not to the whole transfer.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    }
  } else if (data && format == 8) {
    out = std::string(reinterpret_cast<const char*>(data), items);
  } else if (data && format == 32) {
    out.emplace();
    for (unsigned long i = 0; i < items; ++i) {
      // Format 32 items arrive as unsigned long each, so they are indexed as such and not as
      // 32-bit integers.
      char* name = XGetAtomName(d, reinterpret_cast<const unsigned long*>(data)[i]);
      if (name) out->append(name).append(" ");
      if (name) XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

// The match is exact: CI=1 or CI=TRUE does not count.
bool XvfbRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Each resource goes into d as soon as it exists, so that on a failure the destructor removes what
// was made up to then: dir_ the folder, pid_ the process, display_ the changed environment.
std::unique_ptr<XvfbDesktop> XvfbDesktop::Start(int width, int height, std::string* why) {
  const std::string xvfb = FindXvfb();
  if (xvfb.empty()) {
    *why = "Xvfb is not installed (apt-get install xvfb)";
    return nullptr;
  }
  std::unique_ptr<XvfbDesktop> d(new XvfbDesktop);
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-xvfb-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    *why = "no temporary folder";
    return nullptr;
  }
  d->dir_ = pattern;
  d->authFile_ = d->dir_ + "/Xauthority";
  if (!WriteAuthFile(d->authFile_)) {
    *why = "cannot write the authority file";
    return nullptr;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return nullptr;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string log = d->dir_ + "/xvfb.log";
  // -displayfd 3 lets the server pick a free display and report it on descriptor 3. -noreset keeps
  // its state when the last client disconnects.
  std::vector<std::string> args = {xvfb,      "-displayfd", "3",          "-nolisten",
                                   "tcp",     "-auth",      d->authFile_, "-noreset",
                                   "-screen", "0",          screen};
  // The pointers refer into args, so args must not change between here and the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's own ends are close-on-exec; the duplicate on 3 is the one meant for the server.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after descriptor 1 was opened on the log, so errors land in the same file, which is
  // quoted in why when the start fails.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(ready[0]);
    *why = "cannot start " + xvfb;
    return nullptr;
  }
  d->pid_ = pid;
  // The server writes its display number once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number ends with a newline and may come in parts, for example "1" and then "2\n", so
  // reading goes on until the newline. The 30 s cover the whole wait.
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{ready[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16];
    const ssize_t n = ::read(ready[0], buffer, sizeof(buffer));
    // This process closed its copy of the write end, so a server that exits early shows up here as
    // end of file rather than as a full timeout.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (number.empty() || number.back() != '\n') {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    *why = "Xvfb did not start: " + text;
    return nullptr;  // the destructor stops it
  }
  // Drops the newline: "12\n" becomes the display name ":12".
  number.pop_back();
  d->display_ = ":" + number;
  // Variables that were not set stay nullopt, so the destructor can unset them rather than leave
  // them empty.
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(kVariables[i])) d->previous_[i] = v;
  ::setenv("DISPLAY", d->display_.c_str(), 1);
  ::setenv("XAUTHORITY", d->authFile_.c_str(), 1);
  ::setenv("ZARN_SIM_DISPLAY", "x11", 1);
  // Opened after XAUTHORITY is set, because Xlib finds the cookie through that variable.
  d->client_ = std::make_unique<Client>();
  d->client_->display = XOpenDisplay(d->display_.c_str());
  if (!d->client_->display) {
    *why = "cannot connect to the new server " + d->display_;
    return nullptr;
  }
  DisconnectDisplay();  // the stand-ins connect to this server from now on
  return d;
}

// Connections close before the server is stopped, since Xlib's default reaction to a lost server
// is to exit the whole process.
XvfbDesktop::~XvfbDesktop() {
  copier_.reset();
  compositor_.reset();
  inputClient_.reset();
  // display_ is filled just before the environment is changed, so an empty one means there is
  // nothing to restore.
  if (!display_.empty()) {
    DisconnectDisplay();
    for (int i = 0; i < 3; ++i) {
      if (previous_[i]) {
        ::setenv(kVariables[i], previous_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }
  client_.reset();
  // The test matters: kill with the initial -1 would signal every process this user may signal.
  // Waiting reaps the child and makes sure it no longer writes to the folder removed below.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Deletes the monitors whose names start with ZARN- and then adds one for each rectangle, named
// ZARN-0, ZARN-1 and so on. Both places must keep the same prefix, or old monitors would pile up.
bool XvfbDesktop::SetMonitors(const std::vector<RECT>& rects) {
  ::Display* d = client_->display;
  const Window root = DefaultRootWindow(d);
  int count = 0;
  if (XRRMonitorInfo* old = XRRGetMonitors(d, root, False, &count)) {
    // Only ours: the server's own monitor of its output cannot be deleted.
    for (int i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, old[i].name);
      if (name && std::strncmp(name, "ZARN-", 5) == 0) XRRDeleteMonitor(d, root, old[i].name);
      if (name) XFree(name);
    }
    XRRFreeMonitors(old);
  }
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  for (size_t i = 0; i < rects.size(); ++i) {
    // Only the first monitor gets the output; the others are set with an empty output list.
    const bool first = i == 0 && res && res->noutput > 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(d, first ? 1 : 0);
    m->name = XInternAtom(d, ("ZARN-" + std::to_string(i)).c_str(), False);
    m->x = rects[i].left;
    m->y = rects[i].top;
    m->width = rects[i].right - rects[i].left;
    m->height = rects[i].bottom - rects[i].top;
    // The physical size in millimetres at 4 pixels each: 1920 pixels become 480 mm, about 100 dpi.
    m->mwidth = m->width / 4;
    m->mheight = m->height / 4;
    m->primary = i == 0;
    if (first) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  if (res) XRRFreeScreenResources(res);
  XSync(d, False);
  return true;
}

bool XvfbDesktop::PutImage(LONG x, LONG y, LONG width, LONG height, const uint32_t* bgra) {
  ::Display* d = client_->display;
  const int screen = DefaultScreen(d);
  // The image only wraps the caller's pixels, with rows of width * 4 bytes and no padding.
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(bgra)),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                               static_cast<int>(width) * 4);
  if (!image) return false;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XPutImage(d, root, gc, image, 0, 0, static_cast<int>(x), static_cast<int>(y),
            static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  image->data = nullptr;  // ours, not Xlib's
  XDestroyImage(image);
  // Once this returns the server has handled the drawing, so a grab on another connection can see
  // it.
  XSync(d, False);
  return true;
}

bool XvfbDesktop::SetCursorImage(int width, int height, int hotX, int hotY, const uint32_t* argb) {
  ::Display* d = client_->display;
  const Window root = DefaultRootWindow(d);
  // A cursor with alpha needs a 32-bit picture format, which a 24-bit root window does not offer,
  // so the pixels first go into a pixmap of depth 32.
  XRenderPictFormat* format = XRenderFindStandardFormat(d, PictStandardARGB32);
  if (!format) return false;
  Pixmap pixmap =
      XCreatePixmap(d, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 32);
  XImage* image =
      XCreateImage(d, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(const_cast<uint32_t*>(argb)),
                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  // Made for the pixmap, because a GC works only with drawables of the depth it was created for.
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XFreeGC(d, gc);
  image->data = nullptr;
  XDestroyImage(image);
  ::Picture picture = XRenderCreatePicture(d, pixmap, format, 0, nullptr);
  Cursor cursor =
      XRenderCreateCursor(d, picture, static_cast<unsigned>(hotX), static_cast<unsigned>(hotY));
  XDefineCursor(d, root, cursor);
  XRenderFreePicture(d, picture);
  XFreePixmap(d, pixmap);
  // Frees just the client's name for it; the server keeps the cursor as long as the root window
  // uses it.
  XFreeCursor(d, cursor);
  XSync(d, False);
  return true;
}

// With width 640 and seed 0, x = 100 falls in bar 100 * 8 / 640 = 1, yellow. In the lower half x =
// 300, y = 200 and seed 5 give red 305 & 255 = 49, green 200 and blue (300 ^ 200) & 255 = 228. The
// top byte is 0 throughout.
std::vector<uint32_t> XvfbDesktop::Picture(LONG width, LONG height, uint32_t seed) {
  static const uint32_t kBars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                   0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  std::vector<uint32_t> out(size_t(width) * size_t(height));
  for (LONG y = 0; y < height; ++y)
    for (LONG x = 0; x < width; ++x)
      out[size_t(y) * size_t(width) + size_t(x)] =
          y < height / 2 ? kBars[(x * 8 / width + seed) % 8]
                         : (uint32_t(x + seed) & 0xFF) << 16 | (uint32_t(y) & 0xFF) << 8 |
                               (uint32_t(x ^ y) & 0xFF);
  return out;
}

XvfbDesktop::PlanePsnr XvfbDesktop::Psnr(const uint8_t* i420, size_t size,
                                         const std::vector<uint32_t>& picture, LONG width,
                                         LONG height) {
  // Chroma sizes round up: a 5x5 picture has 3x3 chroma planes and needs 25 + 2 * 9 = 43 bytes.
  const size_t w = size_t(width), h = size_t(height), cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (picture.size() != w * h || size < w * h + 2 * cw * ch) return {};
  const auto channel = [&](size_t x, size_t y, int shift) {
    return double((picture[y * w + x] >> shift) & 0xFF);
  };
  const auto psnr = [](double squared, size_t count) {
    const double mse = squared / double(count);
    // Guards the division for an exact match. A mean squared error of 1 gives about 48.1 dB.
    return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  };
  double squaredY = 0;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // White gives 16 + 219.859 * 255 / 256, about 235, and black gives 16. The value is not
      // rounded, so even a correctly rounded plane can show a small error.
      const double expected = 16 + (65.738 * channel(x, y, 16) + 129.057 * channel(x, y, 8) +
                                    25.064 * channel(x, y, 0)) /
                                       256;
      const double d = i420[y * w + x] - expected;
      squaredY += d * d;
    }
  const uint8_t* u = i420 + w * h;
  const uint8_t* v = u + cw * ch;
  double squaredU = 0, squaredV = 0;
  for (size_t y = 0; y < ch; ++y)
    for (size_t x = 0; x < cw; ++x) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      // At an odd right or bottom edge the block has only 1 or 2 pixels, and n counts those
      // present so that the mean stays right.
      for (size_t dy = 0; dy < 2 && 2 * y + dy < h; ++dy)
        for (size_t dx = 0; dx < 2 && 2 * x + dx < w; ++dx, ++n) {
          r += channel(2 * x + dx, 2 * y + dy, 16);
          g += channel(2 * x + dx, 2 * y + dy, 8);
          b += channel(2 * x + dx, 2 * y + dy, 0);
        }
      r /= n, g /= n, b /= n;
      // The three factors of each chroma line add up to 0, so any grey gives 128.
      const double expectedU = 128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256;
      const double expectedV = 128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256;
      const double du = u[y * cw + x] - expectedU, dv = v[y * cw + x] - expectedV;
      squaredU += du * du;
      squaredV += dv * dv;
    }
  return {psnr(squaredY, w * h), psnr(squaredU, cw * ch), psnr(squaredV, cw * ch)};
}

// Gives nullopt when the pointer is not on this screen, as XQueryPointer then returns False.
std::optional<POINT> XvfbDesktop::PointerPosition() {
  ::Display* d = inputClient_ && inputClient_->display ? inputClient_->display : client_->display;
  ::Window root = 0, child = 0;
  int x = 0, y = 0, childX = 0, childY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &childX, &childY, &mask))
    return std::nullopt;
  return POINT{x, y};
}

bool XvfbDesktop::MovePointer(int x, int y) {
  ::Display* d = inputClient_ && inputClient_->display ? inputClient_->display : client_->display;
  // With None as the source window the move is unconditional, and x and y count from the root
  // window's corner.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  return true;
}

bool XvfbDesktop::Click(int x, int y) {
  Client client;
  client.display = XOpenDisplay(display_.c_str());
  ::Display* d = client.display;
  if (!d) return false;
  // The last argument is a delay in milliseconds; CurrentTime is 0, so the events follow at once.
  // Motion comes first so that the press lands at (x, y).
  const bool sent = XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime) &&
                    XTestFakeButtonEvent(d, 1, True, CurrentTime) &&
                    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return sent;
}

// width and height are written only on success; on a failure they keep the caller's values.
std::vector<uint32_t> XvfbDesktop::GrabScreen(int* width, int* height) {
  std::vector<uint32_t> pixels;
  Client client;
  client.display = XOpenDisplay(display_.c_str());
  ::Display* d = client.display;
  if (!d) return pixels;
  const int w = DisplayWidth(d, DefaultScreen(d));
  const int h = DisplayHeight(d, DefaultScreen(d));
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.resize(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[size_t(y) * size_t(w) + size_t(x)] =
          0xFF000000u | static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
  XDestroyImage(image);
  if (width) *width = w;
  if (height) *height = h;
  return pixels;
}

// The selection lasts only as long as its owner window, so the connection stays in compositor_
// instead of closing on return. For screen 0 the name is _NET_WM_CM_S0.
bool XvfbDesktop::StartCompositingManager() {
  compositor_ = std::make_unique<Client>();
  compositor_->display = XOpenDisplay(display_.c_str());
  ::Display* d = compositor_->display;
  if (!d) return false;
  const ::Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const Atom selection = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, selection, owner, CurrentTime);
  XSync(d, False);
  return XGetSelectionOwner(d, selection) == owner;
}

std::vector<XvfbDesktop::TopLevelWindow> XvfbDesktop::MappedTopLevelWindows() {
  std::vector<TopLevelWindow> windows;
  // A window listed may be gone by the time it is read: it is then left out.
  const IgnoredXErrors ignored;
  // Declared after ignored and so destroyed before it: errors that arrive while the connection
  // closes still meet the ignoring handler.
  Client client;
  client.display = XOpenDisplay(display_.c_str());
  ::Display* d = client.display;
  if (!d) return windows;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return windows;
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    TopLevelWindow window{children[i], {}, {}};
    // right and bottom lie just outside: a 300x200 window at (10, 20) gives {10, 20, 310, 220}.
    window.rect = {attributes.x, attributes.y, attributes.x + attributes.width,
                   attributes.y + attributes.height};
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 4-byte units, so at most 4096 bytes of the title are read. A property of
    // another type falls through to WM_NAME.
    if (XGetWindowProperty(d, children[i], netName, 0, 1024, False, utf8, &type, &format, &items,
                           &after, &data) == Success &&
        data && type == utf8 && format == 8) {
      window.title.assign(reinterpret_cast<const char*>(data), items);
    } else if (char* name = nullptr; XFetchName(d, children[i], &name) && name) {
      window.title = name;
      XFree(name);
    }
    if (data) XFree(data);
    windows.push_back(std::move(window));
  }
  if (children) XFree(children);
  return windows;
}

}  // namespace win32::sim
