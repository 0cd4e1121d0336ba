#include "win32/Display.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/MessagesSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/DeviceNodes.h"
#include "win32/internal/Display.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace detail {

struct FrameBuffer::Header {
  uint32_t magic;
  int32_t width;
  int32_t height;
  uint32_t dirtyCount;
  uint64_t generation;
  uint64_t paints;
  RECT dirty[16];
  // Non-zero: `dirty` is all that paint changed, not only what its painter named.
  uint32_t dirtyExact;
  // Twice the number of the paint whose rectangles `dirty` holds: odd while a paint writes them,
  // 0 when that paint had more than `dirty` keeps. Readers take the rectangles only when it is
  // the same before and after they read them.
  uint64_t dirtyMark;
  // Counts paints and wake-ups; waiters sleep on it (a futex shared by every process that maps
  // the file, so it must stay 32 bits).
  uint32_t wakes;
};
static_assert(sizeof(FrameBuffer::Header) <= 512);

}  // namespace detail

namespace {

constexpr uint32_t kFrameMagic = 0x3142465A;  // "ZFB1"
constexpr size_t kHeaderBytes = 512;
constexpr uintptr_t kMonitorHandleBase = 0x6D000000;
constexpr char16_t kVirtualAdapterString[] = u"Zarn Desktop Virtual Monitor";
constexpr char16_t kAdapterString[] = u"Sim Display Adapter";

detail::StoreFile& LayoutFile() {
  static detail::StoreFile file("display/layout.json");
  return file;
}

struct Layout {
  uint64_t generation = 0;
  std::vector<sim::MonitorSetup> monitors;
  std::vector<sim::MonitorSetup> detached;
  // The adapter number of the primary display as the registry stores it: what resetting the
  // settings makes primary again. 0: not known.
  uint32_t savedPrimary = 0;
};

sim::MonitorSetup ParseSetup(const nlohmann::json& m) {
  sim::MonitorSetup setup;
  setup.x = m.value("x", 0);
  setup.y = m.value("y", 0);
  setup.width = m.value("width", 0);
  setup.height = m.value("height", 0);
  setup.primary = m.value("primary", false);
  setup.refreshHz = m.value("refreshHz", DWORD{60});
  setup.sdrWhiteLevel = m.value("sdrWhiteLevel", ULONG{1000});
  setup.adapter = m.value("adapter", uint32_t{0});
  if (m.contains("virtualIndex")) setup.virtualIndex = m["virtualIndex"].get<uint32_t>();
  setup.bitsPerPel = m.value("bitsPerPel", DWORD{32});
  const auto parseMode = [](const nlohmann::json& j) {
    return sim::DisplayModeSetup{j.value("w", DWORD{0}), j.value("h", DWORD{0}),
                                 j.value("bpp", DWORD{32}), j.value("hz", DWORD{60}),
                                 j.value("rot", DWORD{0})};
  };
  if (m.contains("modes") && m["modes"].is_array())
    for (const auto& j : m["modes"]) setup.modes.push_back(parseMode(j));
  if (m.contains("registryMode")) setup.registryMode = parseMode(m["registryMode"]);
  if (m.contains("dpi")) {
    const auto& d = m["dpi"];
    setup.dpi = {d.value("recommended", uint32_t{100}), d.value("min", 0), d.value("cur", 0),
                 d.value("max", 0)};
  }
  return setup;
}

nlohmann::json SerializeMode(const sim::DisplayModeSetup& mode) {
  return {{"w", mode.width},
          {"h", mode.height},
          {"bpp", mode.bitsPerPel},
          {"hz", mode.refreshHz},
          {"rot", mode.orientation}};
}

Layout ParseLayout(const std::string& text) {
  Layout layout;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("monitors") && j["monitors"].is_array()) {
    try {
      layout.generation = j.value("generation", uint64_t{0});
      layout.savedPrimary = j.value("savedPrimary", uint32_t{0});
      if (j.contains("detached") && j["detached"].is_array())
        for (const auto& m : j["detached"]) layout.detached.push_back(ParseSetup(m));
      for (const auto& m : j["monitors"]) layout.monitors.push_back(ParseSetup(m));
      return layout;
    } catch (const nlohmann::json::exception&) {
    }
  }
  layout = {};
  sim::MonitorSetup one;
  one.primary = true;
  layout.monitors.push_back(one);
  return layout;
}

// The layout as the file holds it now. Every metric and monitor query reads it, so what was made
// of one version of the file is kept and the text parsed again only when the file changed.
Layout ReadLayout() {
  static std::mutex mutex;
  static std::optional<uint64_t> version;
  static Layout parsed;
  std::lock_guard lock(mutex);
  std::string text;
  const std::optional<uint64_t> now =
      LayoutFile().ReadUnlessVersion(version.value_or(std::numeric_limits<uint64_t>::max()), text);
  if (!now) return ParseLayout(std::string());  // unreadable: the default, not kept
  if (now != version) {
    parsed = ParseLayout(text);
    version = now;
  }
  return parsed;
}

nlohmann::json SerializeSetups(const std::vector<sim::MonitorSetup>& setups) {
  nlohmann::json monitors = nlohmann::json::array();
  for (const auto& m : setups) {
    nlohmann::json j = {{"x", m.x},
                        {"y", m.y},
                        {"width", m.width},
                        {"height", m.height},
                        {"primary", m.primary},
                        {"refreshHz", m.refreshHz},
                        {"sdrWhiteLevel", m.sdrWhiteLevel},
                        {"adapter", m.adapter}};
    if (m.virtualIndex) j["virtualIndex"] = *m.virtualIndex;
    if (m.bitsPerPel != 32) j["bitsPerPel"] = m.bitsPerPel;
    if (!m.modes.empty()) {
      auto& modes = j["modes"] = nlohmann::json::array();
      for (const auto& mode : m.modes) modes.push_back(SerializeMode(mode));
    }
    if (m.registryMode) j["registryMode"] = SerializeMode(*m.registryMode);
    const sim::DpiSetup plain;
    if (m.dpi.recommendedPercent != plain.recommendedPercent || m.dpi.minRel != plain.minRel ||
        m.dpi.curRel != plain.curRel || m.dpi.maxRel != plain.maxRel)
      j["dpi"] = {{"recommended", m.dpi.recommendedPercent},
                  {"min", m.dpi.minRel},
                  {"cur", m.dpi.curRel},
                  {"max", m.dpi.maxRel}};
    monitors.push_back(j);
  }
  return monitors;
}

std::string SerializeLayout(const Layout& layout) {
  return nlohmann::json{{"generation", layout.generation},
                        {"monitors", SerializeSetups(layout.monitors)},
                        {"detached", SerializeSetups(layout.detached)},
                        {"savedPrimary", layout.savedPrimary}}
      .dump(1);
}

std::u16string DeviceName(uint32_t number) {
  return u"\\\\.\\DISPLAY" + detail::ToUtf16(std::to_string(number));
}

// Names the monitors that have no adapter number yet: the first number from their position on
// that nothing else holds.
void NameAdapters(std::vector<sim::MonitorSetup>& monitors,
                  const std::vector<sim::MonitorSetup>& detached) {
  std::vector<uint32_t> taken;
  for (const auto& m : monitors)
    if (m.adapter) taken.push_back(m.adapter);
  for (const auto& m : detached)
    if (m.adapter) taken.push_back(m.adapter);
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].adapter) continue;
    uint32_t n = static_cast<uint32_t>(i + 1);
    while (std::find(taken.begin(), taken.end(), n) != taken.end()) ++n;
    monitors[i].adapter = n;
    taken.push_back(n);
  }
}

}  // namespace

std::u16string detail::MonitorInterfacePath(const detail::MonitorRecord& m) {
  const uint32_t uid = m.setup.virtualIndex ? 257 + *m.setup.virtualIndex : m.index + 1;
  const char* model = m.setup.virtualIndex ? "ZVM0001" : "SIM0001";
  return detail::ToUtf16(std::string("\\\\?\\DISPLAY#") + model + "#1&1&0&UID" +
                         std::to_string(uid) + "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");
}

// The monitor's device node, below the virtual monitor driver's device or the adapter's.
std::u16string detail::MonitorInstanceId(const detail::MonitorRecord& m) {
  const uint32_t uid = m.setup.virtualIndex ? 257 + *m.setup.virtualIndex : m.index + 1;
  return detail::ToUtf16(std::string("DISPLAY\\") + (m.setup.virtualIndex ? "ZVM0001" : "SIM0001") +
                         "\\1&1&0&UID" + std::to_string(uid));
}

std::u16string detail::EnsureMonitorNode(const detail::MonitorRecord& m) {
  const std::u16string path = MonitorInterfacePath(m);
  EnsureMonitorDevice(path, MonitorInstanceId(m),
                      m.setup.virtualIndex ? u"ZarnVirtualMonitors" : u"PCI\\VEN_1234&DEV_1111");
  return path;
}

std::vector<sim::Device> detail::MonitorDevices() {
  std::vector<sim::Device> devices;
  for (const auto& m : CurrentMonitors()) {
    EnsureMonitorNode(m);
    devices.push_back({ToUtf8(MonitorInstanceId(m)),
                       {m.setup.virtualIndex ? "MONITOR\\ZVM0001" : "MONITOR\\SIM0001"},
                       "{4D36E96E-E325-11CE-BFC1-08002BE10318}",
                       "Monitor",
                       ""});
  }
  return devices;
}

namespace {

std::filesystem::path FramePath(size_t index) {
  return sim::Root() / "display" / (std::to_string(index) + ".fb");
}

// On the X11 desktop only the virtual monitor driver's monitors have frame buffers, named after
// the driver's index: their position among the monitors depends on the X server's.
bool FileBacked(const detail::MonitorRecord& m) {
  return !detail::x11::Active() || m.setup.virtualIndex.has_value();
}
std::filesystem::path FramePathOf(const detail::MonitorRecord& m) {
  if (detail::x11::Active() && m.setup.virtualIndex)
    return sim::Root() / "display" / "v" += std::to_string(*m.setup.virtualIndex) + ".fb";
  return FramePath(m.index);
}
// The key of a frame buffer's kept mapping: one per monitor number, and per driver index on the
// X11 desktop.
size_t FrameKey(const detail::MonitorRecord& m) {
  return detail::x11::Active() && m.setup.virtualIndex ? (size_t{1} << 32) + *m.setup.virtualIndex
                                                       : m.index;
}

std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

bool CopyName(std::u16string_view text, WCHAR* out, size_t capacity) {
  std::memset(out, 0, capacity * sizeof(WCHAR));
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  return true;
}

}  // namespace

namespace detail {

std::vector<MonitorRecord> CurrentMonitors() {
  Layout layout;
  if (x11::Active()) {
    // The X server shows the physical monitors. The virtual monitor driver's monitors are no X
    // server's: they follow its, from the layout that the driver's side writes.
    auto shown = x11::CurrentLayout();
    const Layout written = ReadLayout();
    layout.generation = shown.generation + written.generation;
    layout.monitors = std::move(shown.monitors);
    for (const auto& m : written.monitors)
      if (m.virtualIndex) layout.monitors.push_back(m);
  } else {
    layout = ReadLayout();
  }
  NameAdapters(layout.monitors, layout.detached);
  std::vector<MonitorRecord> out;
  bool anyPrimary = false;
  for (const auto& m : layout.monitors) anyPrimary = anyPrimary || m.primary;
  for (size_t i = 0; i < layout.monitors.size(); ++i) {
    MonitorRecord r;
    r.setup = layout.monitors[i];
    if (!anyPrimary && i == 0) r.setup.primary = true;
    r.index = i;
    r.generation = layout.generation;
    r.handle = reinterpret_cast<HMONITOR>(kMonitorHandleBase + ((layout.generation & 0xFFFF) << 8) +
                                          (i + 1) * 4);
    r.device = DeviceName(r.setup.adapter);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<MonitorRecord> FindMonitor(HMONITOR handle) {
  for (auto& m : CurrentMonitors())
    if (m.handle == handle) return m;
  return std::nullopt;
}

std::optional<MonitorRecord> FindMonitorByDevice(std::u16string_view device) {
  const auto wanted = Lower(device);
  for (auto& m : CurrentMonitors())
    if (Lower(m.device) == wanted) return m;
  return std::nullopt;
}

FrameBuffer::~FrameBuffer() {
  if (mapping_) munmap(mapping_, bytes_);
}

int64_t FrameBuffer::Stride() const { return grabber_ ? grabber_->Stride() : int64_t{width_} * 4; }

uint8_t* FrameBuffer::Pixels() const {
  return grabber_ ? grabber_->Pixels() : static_cast<uint8_t*>(mapping_) + kHeaderBytes;
}

uint64_t FrameBuffer::Generation() const { return grabber_ ? generation_ : header_->generation; }

bool FrameBuffer::Refresh() { return grabber_ ? grabber_->Grab() : true; }

std::vector<RECT> FrameBuffer::DirtySince(uint64_t seen, bool* exact) const {
  if (exact) *exact = false;
  if (grabber_) return x11::DirtySince(index_, seen);
  // Rectangles of exactly that one paint, never a mix with the next paint's.
  if (Paints() != seen + 1) return {};
  std::atomic_ref<uint64_t> mark(header_->dirtyMark);
  const uint64_t before = mark.load(std::memory_order_acquire);
  if (before != 2 * (seen + 1)) return {};
  RECT rects[16];
  const size_t n = std::min<uint32_t>(std::atomic_ref<uint32_t>(header_->dirtyCount).load(), 16);
  std::memcpy(rects, header_->dirty, n * sizeof(RECT));
  const bool known = std::atomic_ref<uint32_t>(header_->dirtyExact).load() != 0;
  std::atomic_thread_fence(std::memory_order_acquire);
  if (mark.load(std::memory_order_relaxed) != before) return {};
  if (exact) *exact = known;
  return std::vector<RECT>(rects, rects + n);
}

void FrameBuffer::NotePaint(const std::vector<RECT>& dirty, bool exact) {
  if (grabber_) return;  // the X server tells its own changes
  std::atomic_ref<uint64_t> paints(header_->paints);
  std::atomic_ref<uint64_t> mark(header_->dirtyMark);
  const uint64_t number = paints.load() + 1;
  mark.store(2 * number - 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const size_t n = std::min<size_t>(dirty.size(), 16);
  for (size_t i = 0; i < n; ++i) header_->dirty[i] = dirty[i];
  std::atomic_ref<uint32_t>(header_->dirtyCount).store(static_cast<uint32_t>(n));
  std::atomic_ref<uint32_t>(header_->dirtyExact).store(exact ? 1 : 0);
  // More rectangles than are kept: the paint's change is not known.
  mark.store(dirty.size() <= 16 ? 2 * number : 0, std::memory_order_release);
  paints.fetch_add(1);
  Wake();
}

uint32_t FrameBuffer::WakeMark() const {
  if (grabber_) return x11::ChangeMark();
  return std::atomic_ref<uint32_t>(header_->wakes).load();
}

void FrameBuffer::WaitFor(uint32_t mark, std::chrono::steady_clock::time_point until) const {
  if (grabber_) {
    // The X server's damage events, read by the backend's event thread, end the wait.
    x11::WaitForChange(mark, until);
    return;
  }
  if (std::atomic_ref<uint32_t>(header_->wakes).load() != mark) return;
  // The steady clock is CLOCK_MONOTONIC, which an absolute FUTEX_WAIT_BITSET counts in. A wake
  // between the load above and the wait makes the wait return at once; so do signals.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  if (ns <= 0) return;
  const timespec deadline{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::syscall(SYS_futex, &header_->wakes, FUTEX_WAIT_BITSET, mark, &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void FrameBuffer::Wake() {
  if (grabber_) {
    x11::WakeWaiters();
    return;
  }
  std::atomic_ref<uint32_t>(header_->wakes).fetch_add(1);
  // Not a private futex: painters and waiters may be different processes.
  ::syscall(SYS_futex, &header_->wakes, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint64_t FrameBuffer::Paints() const {
  if (grabber_) return x11::Paints(index_);
  return std::atomic_ref<uint64_t>(header_->paints).load();
}

std::vector<RECT> FrameBuffer::LastDirty() const {
  if (grabber_) {
    const uint64_t paints = Paints();
    return paints ? x11::DirtySince(index_, paints - 1) : std::vector<RECT>{};
  }
  const size_t n = std::min<uint32_t>(header_->dirtyCount, 16);
  return std::vector<RECT>(header_->dirty, header_->dirty + n);
}

std::shared_ptr<FrameBuffer> FrameBuffer::Open(const MonitorRecord& monitor) {
  const LONG width = std::max<LONG>(monitor.setup.width, 0);
  const LONG height = std::max<LONG>(monitor.setup.height, 0);
  if (!FileBacked(monitor)) {
    auto grabber = x11::Grabber::Open(monitor.setup.x, monitor.setup.y, width, height);
    if (!grabber) return nullptr;
    std::shared_ptr<FrameBuffer> fb(new FrameBuffer);
    fb->grabber_ = std::move(grabber);
    fb->width_ = width;
    fb->height_ = height;
    fb->index_ = monitor.index;
    fb->generation_ = monitor.generation;
    fb->Refresh();
    return fb;
  }
  const size_t bytes = kHeaderBytes + size_t(width) * size_t(height) * 4;
  const std::string path = FramePathOf(monitor).string();
  // Mapping the file afresh costs a page fault on every page a paint touches, which made each
  // small paint take milliseconds: the mapping of the file that is there now is kept and shared
  // (a replaced file has another inode, so nobody keeps drawing into a removed one). One mapping
  // per monitor number is kept, so the files of roots left behind are let go; while it is kept
  // its inode cannot be handed to another file.
  static std::mutex cacheMutex;
  static auto& cache = *new std::map<size_t, std::shared_ptr<FrameBuffer>>;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::lock_guard lock(cacheMutex);
    const auto it = cache.find(FrameKey(monitor));
    if (it != cache.end() && it->second->inode_ == st.st_ino && it->second->device_ == st.st_dev &&
        it->second->width_ == width && it->second->height_ == height)
      return it->second;
  }
  if (!EnsureDir(sim::Root() / "display")) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < bytes &&
                                ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  std::shared_ptr<FrameBuffer> fb(new FrameBuffer);
  fb->mapping_ = mapping;
  fb->bytes_ = bytes;
  fb->inode_ = st.st_ino;
  fb->device_ = st.st_dev;
  fb->header_ = static_cast<Header*>(mapping);
  fb->width_ = width;
  fb->height_ = height;
  if (fb->header_->magic != kFrameMagic) {
    // A file that a current SetMonitors did not make (the default monitor, or an older size).
    fb->header_->width = width;
    fb->header_->height = height;
    fb->header_->generation = monitor.generation;
    fb->header_->magic = kFrameMagic;
  }
  std::lock_guard lock(cacheMutex);
  cache[FrameKey(monitor)] = fb;
  return fb;
}

}  // namespace detail

BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data) {
  detail::ApiCall call("EnumDisplayMonitors");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (dc != nullptr || clip != nullptr) {
    call.Unmodelled(dc ? "device context" : "clip rectangle");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (callback == nullptr) return call.FailBool(ERROR_INVALID_PARAMETER);
  for (auto& m : detail::CurrentMonitors()) {
    RECT r{m.setup.x, m.setup.y, m.setup.x + m.setup.width, m.setup.y + m.setup.height};
    if (!callback(m.handle, nullptr, &r, data)) return call.Return(FALSE);
  }
  return call.Return(TRUE);
}

BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
  detail::ApiCall call("GetMonitorInfoW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (info == nullptr ||
      (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXW)))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto m = detail::FindMonitor(monitor);
  if (!m) return call.FailBool(ERROR_INVALID_MONITOR_HANDLE);
  call.SetSubject(detail::ToUtf8(m->device));
  info->rcMonitor = {m->setup.x, m->setup.y, m->setup.x + m->setup.width,
                     m->setup.y + m->setup.height};
  info->rcWork = info->rcMonitor;
  info->dwFlags = m->setup.primary ? MONITORINFOF_PRIMARY : 0;
  if (info->cbSize == sizeof(MONITORINFOEXW))
    CopyName(m->device, static_cast<MONITORINFOEXW*>(info)->szDevice, CCHDEVICENAME);
  return call.Return(TRUE);
}

namespace {

// EnumDisplayDevicesW over a scripted display configuration: the sources are the display
// devices, the targets of a source's active paths its monitors.
BOOL EnumScriptedDisplayDevices(detail::ApiCall& call, const sim::DisplayTopology& topology,
                                LPCWSTR device, DWORD index, DISPLAY_DEVICEW* info, DWORD flags) {
  if (device == nullptr) {
    if (index >= topology.sources.size()) return call.Return(FALSE);
    const auto& source = topology.sources[index];
    CopyName(source.gdiName, info->DeviceName, 32);
    CopyName(source.virtualAdapter ? kVirtualAdapterString : kAdapterString, info->DeviceString,
             128);
    bool attached = false;
    for (const auto& p : topology.paths) attached = attached || (p.active && p.source == index);
    info->StateFlags = attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0;
    CopyName(source.virtualAdapter ? u"ZarnVirtualMonitors" : u"PCI\\VEN_1234&DEV_1111",
             info->DeviceID, 128);
    return call.Return(TRUE);
  }
  const auto name = detail::FromWide(device);
  call.SetSubject(detail::ToUtf8(name));
  std::vector<const sim::TopologyTarget*> shown;
  for (const auto& p : topology.paths) {
    if (!p.active || p.source >= topology.sources.size() || p.target >= topology.targets.size())
      continue;
    if (topology.sources[p.source].gdiName == name) shown.push_back(&topology.targets[p.target]);
  }
  if (index >= shown.size()) return call.Return(FALSE);
  const auto& target = *shown[index];
  CopyName(name + u"\\Monitor" + detail::ToUtf16(std::to_string(index)), info->DeviceName, 32);
  CopyName(u"Generic PnP Monitor", info->DeviceString, 128);
  info->StateFlags = DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED;
  if ((flags & EDD_GET_DEVICE_INTERFACE_NAME) && target.devicePath)
    CopyName(*target.devicePath, info->DeviceID, 128);
  else
    CopyName(u"MONITOR\\SIM0001", info->DeviceID, 128);
  return call.Return(TRUE);
}

}  // namespace

BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, DISPLAY_DEVICEW* info, DWORD flags) {
  detail::ApiCall call("EnumDisplayDevicesW", {}, "index " + std::to_string(index));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (info == nullptr || info->cb < sizeof(DISPLAY_DEVICEW))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  const DWORD cb = info->cb;
  std::memset(info, 0, sizeof(DISPLAY_DEVICEW));
  info->cb = cb;
  if (const auto topology = detail::ScriptedTopology())
    return EnumScriptedDisplayDevices(call, *topology, device, index, info, flags);
  const auto monitors = detail::CurrentMonitors();
  if (device == nullptr) {
    if (index >= monitors.size()) return call.Return(FALSE);
    const auto& m = monitors[index];
    CopyName(m.device, info->DeviceName, 32);
    CopyName(m.setup.virtualIndex ? kVirtualAdapterString : kAdapterString, info->DeviceString,
             128);
    info->StateFlags =
        DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (m.setup.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
    CopyName(m.setup.virtualIndex ? u"ZarnVirtualMonitors" : u"PCI\\VEN_1234&DEV_1111",
             info->DeviceID, 128);
    return call.Return(TRUE);
  }
  const auto name = detail::FromWide(device);
  call.SetSubject(detail::ToUtf8(name));
  const auto m = detail::FindMonitorByDevice(name);
  if (!m || index != 0) return call.Return(FALSE);
  CopyName(m->device + u"\\Monitor0", info->DeviceName, 32);
  CopyName(u"Generic PnP Monitor", info->DeviceString, 128);
  info->StateFlags = DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED;
  if (flags & EDD_GET_DEVICE_INTERFACE_NAME) {
    CopyName(detail::EnsureMonitorNode(*m), info->DeviceID, 128);
  } else {
    CopyName(u"MONITOR\\SIM0001", info->DeviceID, 128);
  }
  return call.Return(TRUE);
}

namespace {

// The mode of a monitor's current setup as a mode list entry.
sim::DisplayModeSetup CurrentMode(const sim::MonitorSetup& setup) {
  return {static_cast<DWORD>(std::max<LONG>(setup.width, 0)),
          static_cast<DWORD>(std::max<LONG>(setup.height, 0)), setup.bitsPerPel, setup.refreshHz,
          0};
}

BOOL ReadDisplaySettings(detail::ApiCall& call, LPCWSTR device, DWORD mode, DEVMODEW* devMode) {
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (devMode == nullptr) return call.FailBool(ERROR_INVALID_PARAMETER);
  if (device == nullptr) {
    call.Unmodelled("null device");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto name = detail::FromWide(device);
  call.SetSubject(detail::ToUtf8(name));
  const auto m = detail::FindMonitorByDevice(name);
  if (!m) return call.Return(FALSE);
  sim::DisplayModeSetup chosen = CurrentMode(m->setup);
  if (mode == ENUM_REGISTRY_SETTINGS) {
    if (m->setup.registryMode) chosen = *m->setup.registryMode;
  } else if (mode != ENUM_CURRENT_SETTINGS) {
    const auto& modes = m->setup.modes;
    if (modes.empty() ? mode != 0 : mode >= modes.size()) return call.Return(FALSE);
    if (!modes.empty()) chosen = modes[mode];
  }
  const WORD size = devMode->dmSize;
  const WORD extra = devMode->dmDriverExtra;
  std::memset(devMode, 0, sizeof(DEVMODEW));
  devMode->dmSize = size;
  devMode->dmDriverExtra = extra;
  CopyName(m->device.substr(4), devMode->dmDeviceName, 32);
  devMode->dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT |
                      DM_DISPLAYFREQUENCY | DM_DISPLAYORIENTATION;
  devMode->dmPosition = {m->setup.x, m->setup.y};
  devMode->dmDisplayOrientation = chosen.orientation;
  devMode->dmBitsPerPel = chosen.bitsPerPel;
  devMode->dmPelsWidth = chosen.width;
  devMode->dmPelsHeight = chosen.height;
  devMode->dmDisplayFrequency = chosen.refreshHz;
  return call.Return(TRUE);
}

}  // namespace

BOOL EnumDisplaySettingsW(LPCWSTR device, DWORD mode, DEVMODEW* devMode) {
  detail::ApiCall call("EnumDisplaySettingsW",
                       device ? detail::ToUtf8(detail::FromWide(device)) : std::string(),
                       "mode " + std::to_string(mode));
  return ReadDisplaySettings(call, device, mode, devMode);
}

BOOL EnumDisplaySettingsExW(LPCWSTR device, DWORD mode, DEVMODEW* devMode, DWORD flags) {
  detail::ApiCall call("EnumDisplaySettingsExW",
                       device ? detail::ToUtf8(detail::FromWide(device)) : std::string(),
                       "mode " + std::to_string(mode) + " flags " + std::to_string(flags));
  if ((flags & ~EDS_ROTATEDMODE) != 0) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  return ReadDisplaySettings(call, device, mode, devMode);
}

bool detail::UpdateMonitorSetup(size_t index,
                                const std::function<bool(sim::MonitorSetup&)>& change) {
  if (x11::Active()) return false;
  bool found = false;
  LayoutFile().Update([&](std::string& text) {
    Layout layout = ParseLayout(text);
    if (index >= layout.monitors.size()) return false;
    found = true;
    if (!change(layout.monitors[index])) return false;
    text = SerializeLayout(layout);
    return true;
  });
  return found;
}

namespace {

// The system broadcasts WM_DISPLAYCHANGE to every process's windows. Each process that has a
// top-level window watches the layout's folder on a thread of its own and broadcasts to its
// windows when the layout reaches a generation that this process has neither made nor told.
struct DisplayChangeWatch {
  std::mutex mutex;
  std::filesystem::path root;  // the root `told` belongs to
  uint64_t told = 0;           // the newest generation told to (or made by) this process
  uint64_t delivered = 0;      // the newest generation whose broadcast has reached the windows
  std::condition_variable deliveredChanged;
  // Held while the thread reads the layout; set at exit, before the layout's reader goes.
  std::mutex reading;
  bool exiting = false;
};

DisplayChangeWatch& ChangeWatch() {
  static auto& watch = *new DisplayChangeWatch;
  return watch;
}

// Notes `generation` of the layout under `root`; true when it is news to this process. A root
// seen for the first time is taken as told.
bool NoteGeneration(const std::filesystem::path& root, uint64_t generation) {
  DisplayChangeWatch& watch = ChangeWatch();
  std::lock_guard lock(watch.mutex);
  if (watch.root != root) {
    watch.root = root;
    watch.told = generation;
    watch.delivered = generation;
    watch.deliveredChanged.notify_all();
    return false;
  }
  if (generation <= watch.told) return false;
  watch.told = generation;
  return true;
}

// Notes that this process's windows have been told of `generation` under `root`.
void NoteDelivered(const std::filesystem::path& root, uint64_t generation) {
  DisplayChangeWatch& watch = ChangeWatch();
  std::lock_guard lock(watch.mutex);
  if (watch.root != root || generation <= watch.delivered) return;
  watch.delivered = generation;
  watch.deliveredChanged.notify_all();
}

[[noreturn]] void WatchDisplayChanges() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  // The program's tests change the environment while this thread runs.
  detail::TakeRootFromOtherThreads();
  std::filesystem::path watched;
  int wd = -1;
  for (;;) {
    const std::filesystem::path root = sim::Root();
    const std::filesystem::path dir = root / "display";
    if (fd >= 0 && dir != watched && detail::EnsureDir(dir)) {
      if (wd >= 0) ::inotify_rm_watch(fd, wd);
      wd = ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
      watched = dir;
    }
    // A quarter of a second at most: the root may change without the folder doing so.
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&p, 1, 250) > 0) {
      char events[4096];
      while (::read(fd, events, sizeof events) == sizeof events) {
      }
    } else if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    bool news = false;
    uint64_t generation = 0;
    {
      std::lock_guard lock(ChangeWatch().reading);
      if (ChangeWatch().exiting) break;
      generation = ReadLayout().generation;
      news = NoteGeneration(root, generation);
    }
    if (news) {
      sim::Broadcast(WM_DISPLAYCHANGE, 32, 0);
      NoteDelivered(root, generation);
    }
  }
  // The process is ending.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void detail::HearOtherProcessesDisplayChanges() {
  static std::once_flag once;
  std::call_once(once, [] {
    // What there is now is known here: only later changes are news. (The layout's reader is
    // made now, so it goes after the exit handler below has run.)
    NoteGeneration(sim::Root(), ReadLayout().generation);
    std::atexit([] {
      std::lock_guard lock(ChangeWatch().reading);
      ChangeWatch().exiting = true;
    });
    std::thread(WatchDisplayChanges).detach();
  });
}

namespace {

// Writes the monitors; with `expected`, only while the layout is still at that generation
// (false, nothing written, when it moved on).
bool WriteMonitors(const std::vector<sim::MonitorSetup>& monitors,
                   const std::vector<sim::MonitorSetup>& detached, bool saved,
                   std::optional<uint64_t> expected) {
  const bool x11 = detail::x11::Active();
  bool changed = true;
  bool stale = false;
  uint64_t generation = 0;
  LayoutFile().Update([&](std::string& text) {
    Layout layout = ParseLayout(text);
    if (expected && layout.generation != *expected) {
      stale = true;
      changed = false;
      return false;
    }
    layout.generation += 1;
    layout.monitors = monitors;
    layout.detached = detached;
    NameAdapters(layout.monitors, layout.detached);
    if (x11) {
      // The X server's monitors stay as it shows them: only the virtual monitor driver's are
      // kept here, and only a change of those changes the monitors.
      const auto driverOnly = [](std::vector<sim::MonitorSetup> list) {
        std::erase_if(list, [](const sim::MonitorSetup& m) { return !m.virtualIndex; });
        return SerializeSetups(list);
      };
      const Layout before = ParseLayout(text);
      if (driverOnly(before.monitors) == driverOnly(layout.monitors) &&
          driverOnly(before.detached) == driverOnly(layout.detached)) {
        changed = false;
        return false;
      }
      std::erase_if(layout.monitors, [](const sim::MonitorSetup& m) { return !m.virtualIndex; });
      std::erase_if(layout.detached, [](const sim::MonitorSetup& m) { return !m.virtualIndex; });
    }
    const auto exists = [&](uint32_t adapter) {
      const auto has = [adapter](const auto& m) { return m.adapter == adapter; };
      return std::any_of(layout.monitors.begin(), layout.monitors.end(), has) ||
             std::any_of(layout.detached.begin(), layout.detached.end(), has);
    };
    if (saved || layout.savedPrimary == 0 || !exists(layout.savedPrimary)) {
      layout.savedPrimary = 0;
      for (const auto& m : layout.monitors)
        if (m.primary) layout.savedPrimary = m.adapter;
      if (layout.savedPrimary == 0 && !layout.monitors.empty())
        layout.savedPrimary = layout.monitors.front().adapter;
    }
    // Fresh black buffers replace the old files; processes that mapped those keep them.
    for (size_t i = 0; i < layout.monitors.size(); ++i) {
      detail::MonitorRecord r;
      r.setup = layout.monitors[i];
      r.index = i;
      r.generation = layout.generation;
      if (!FileBacked(r)) continue;
      std::error_code ec;
      std::filesystem::remove(FramePathOf(r), ec);
      detail::FrameBuffer::Open(r);
    }
    text = SerializeLayout(layout);
    NoteGeneration(sim::Root(), layout.generation);
    generation = layout.generation;
    return true;
  });
  if (changed) {
    sim::Broadcast(WM_DISPLAYCHANGE, 32, 0);
    NoteDelivered(sim::Root(), generation);
  }
  return !stale;
}

}  // namespace

void detail::ReplaceMonitors(const std::vector<sim::MonitorSetup>& monitors,
                             const std::vector<sim::MonitorSetup>& detached, bool saved) {
  WriteMonitors(monitors, detached, saved, std::nullopt);
}

void detail::ChangeMonitors(const std::function<std::optional<MonitorReplacement>()>& compute) {
  for (;;) {
    // Read first: a write after it and before `compute` reads makes this write stale too.
    const uint64_t generation = ReadLayout().generation;
    const auto replacement = compute();
    if (!replacement ||
        WriteMonitors(replacement->monitors, replacement->detached, replacement->saved, generation))
      return;
  }
}

uint32_t detail::SavedPrimaryAdapter() {
  if (x11::Active()) return 0;
  return ReadLayout().savedPrimary;
}

namespace sim {

bool AwaitDisplayChangeTold(DWORD timeoutMs) {
  const std::filesystem::path root = sim::Root();
  const uint64_t generation = ReadLayout().generation;
  DisplayChangeWatch& watch = ChangeWatch();
  std::unique_lock lock(watch.mutex);
  return watch.deliveredChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return watch.root == root && watch.delivered >= generation;
  });
}

void SetMonitors(const std::vector<MonitorSetup>& monitors) {
  // With nothing detached the new monitors are what the registry stores.
  const auto detached = DetachedMonitors();
  detail::ReplaceMonitors(monitors, detached, detached.empty());
}

void UpdateMonitors(
    const std::function<std::optional<std::vector<MonitorSetup>>(std::vector<MonitorSetup>)>&
        change) {
  detail::ChangeMonitors([&]() -> std::optional<detail::MonitorReplacement> {
    std::vector<MonitorSetup> now;
    for (const auto& m : detail::CurrentMonitors()) now.push_back(m.setup);
    auto next = change(std::move(now));
    if (!next) return std::nullopt;
    auto detached = DetachedMonitors();
    const bool saved = detached.empty();
    return detail::MonitorReplacement{std::move(*next), std::move(detached), saved};
  });
}

std::vector<MonitorSetup> DetachedMonitors() {
  std::vector<MonitorSetup> detached = ReadLayout().detached;
  // The X server detaches none of its monitors.
  if (detail::x11::Active())
    std::erase_if(detached, [](const MonitorSetup& m) { return !m.virtualIndex; });
  return detached;
}

void ClearDetachedMonitors() {
  LayoutFile().Update([&](std::string& text) {
    Layout layout = ParseLayout(text);
    layout.detached.clear();
    text = SerializeLayout(layout);
    return true;
  });
}

namespace {

// `exact`: the paint changes nothing outside `dirty`.
bool Paint(size_t index, const std::function<void(const MonitorPixels&)>& paint,
           const std::vector<RECT>& dirty, bool exact) {
  const auto monitors = detail::CurrentMonitors();
  if (index >= monitors.size()) return false;
  // The X server's own clients paint its screen.
  if (!FileBacked(monitors[index])) return false;
  const auto fb = detail::FrameBuffer::Open(monitors[index]);
  if (!fb) return false;
  paint(MonitorPixels{fb->Pixels(), fb->Stride(), fb->Width(), fb->Height()});
  fb->NotePaint(dirty, exact);
  return true;
}

}  // namespace

bool PaintMonitor(size_t index, const std::function<void(const MonitorPixels&)>& paint,
                  const std::vector<RECT>& dirty) {
  // Whatever the painter names, it may have drawn anywhere.
  return Paint(index, paint, dirty, false);
}

bool FillMonitor(size_t index, const RECT& rect, uint32_t bgra) {
  return Paint(
      index,
      [&](const MonitorPixels& p) {
        const LONG left = std::max<LONG>(rect.left, 0), top = std::max<LONG>(rect.top, 0);
        const LONG right = std::min(rect.right, p.width), bottom = std::min(rect.bottom, p.height);
        for (LONG y = top; y < bottom; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(p.data + y * p.stride);
          std::fill(row + left, row + std::max(left, right), bgra);
        }
      },
      {rect}, true);
}

void DisconnectDisplay() { detail::x11::Disconnect(); }

std::vector<MonitorState> DisplaySystem() {
  std::vector<MonitorState> out;
  for (auto& m : detail::CurrentMonitors()) {
    MonitorState s;
    s.setup = m.setup;
    s.handle = m.handle;
    s.device = m.device;
    if (const auto fb = detail::FrameBuffer::Open(m)) {
      s.paints = fb->Paints();
      s.lastDirty = fb->LastDirty();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace sim
}  // namespace win32
