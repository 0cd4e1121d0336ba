/*
 * Emulates device installation: it parses INF files, keeps a device tree as JSON in the store and
 * publishes driver packages as numbered files in the INF folder. Device information sets hold
 * copies of devices, which callers address by the index in SP_DEVINFO_DATA. A new device exists in
 * its set alone until DIF_REGISTERDEVICE writes it to the tree, and DIF_REMOVE takes it out again.
 * UpdateDriverForPlugAndPlayDevicesW ties an INF to the tree's devices that carry the hardware id
 * and starts their driver hosts; FindDriverModule leads from hardware ids back to the module. Tree
 * changes and publishing both run inside UpdateTree, under its lock.
 */
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "win32/DevicesSim.h"
#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Registry.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/DeviceInterfaces.h"
#include "win32/internal/DeviceNodes.h"
#include "win32/internal/Devices.h"
#include "win32/internal/DriverHosts.h"
#include "win32/internal/Display.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// Compares without regard to case. The sizes are checked first because std::equal would read past
// a shorter `b`; the casts are needed because std::tolower is undefined for negative char values.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Text of nothing but spaces gives an empty string: the first loop reaches the end and the second
// has nothing left to do.
std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// ---- INF files ------------------------------------------------------------------------------

struct InfLine {
  // Empty for a line without "=", whose whole text then goes into the fields.
  std::string key;
  std::vector<std::string> fields;  // the values after "="
};
// Sections of the same name are kept apart in file order; lookups by name use the first.
struct InfSection {
  std::string name;
  std::vector<InfLine> lines;
};
struct InfFile {
  std::vector<InfSection> sections;

  // The pointer leads into `sections` and is valid until that vector changes.
  const InfSection* Find(std::string_view name) const {
    for (const auto& s : sections)
      if (SameText(s.name, name)) return &s;
    return nullptr;
  }
  // The first value of the key in the section, or nothing.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const {
    // A key with nothing after "=" still has one empty field, so it yields an empty string;
    // "nothing" means that the key or the section is missing.
    if (const auto* s = Find(section)) {
      for (const auto& line : s->lines)
        if (SameText(line.key, key) && !line.fields.empty()) return line.fields[0];
    }
    return std::nullopt;
  }
};

// Turns the file's bytes into UTF-8 by their byte order mark: FF FE is UTF-16, a UTF-8 mark is cut
// off, and bytes without a mark are taken as they are.
std::string DecodeText(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // The copy takes the units in the host's byte order, so it relies on a little-endian machine.
    // An odd last byte is dropped by the division.
    std::u16string wide((bytes.size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), bytes.data() + 2, wide.size() * 2);
    return detail::ToUtf8(wide);
  }
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return bytes.substr(3);
  return bytes;
}

// Splits at `separator` outside double quotes.
std::vector<std::string> SplitOutsideQuotes(std::string_view text, char separator) {
  // Starting with one part means that empty text gives one empty part, not none. Quotes stay in
  // the parts for Unquote to remove: `a,"b,c",d` gives `a`, `"b,c"` and `d`.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == separator && !quoted) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

// Trims the text and removes one enclosing pair of quotes; text without such a pair is returned
// just trimmed.
std::string Unquote(const std::string& text) {
  const std::string trimmed = Trim(text);
  if (trimmed.size() < 2 || trimmed.front() != '"' || trimmed.back() != '"') return trimmed;
  std::string out;
  // Runs between the outer quotes. For `"a""b"` it copies a, copies one quote and skips its twin,
  // then copies b, which gives a"b.
  for (size_t k = 1; k + 1 < trimmed.size(); ++k) {
    out += trimmed[k];
    if (trimmed[k] == '"' && trimmed[k + 1] == '"') ++k;  // "" stands for one quote
  }
  return out;
}

// Replaces %name% by the value from the strings section and %% by a single percent sign. Inserted
// values are not scanned again, so a reference inside a value stays as it is.
std::string Substitute(const std::string& text, const InfSection* strings) {
  std::string out;
  for (size_t k = 0; k < text.size(); ++k) {
    // A percent sign without a partner is ordinary text. With Name = X, "%Name% 100%" becomes "X
    // 100%": the last sign finds no second one.
    const size_t end = text[k] == '%' ? text.find('%', k + 1) : std::string::npos;
    if (end == std::string::npos) {
      out += text[k];
      continue;
    }
    const std::string name = text.substr(k + 1, end - k - 1);
    std::optional<std::string> value;
    if (name.empty()) value = "%";
    for (size_t s = 0; strings && !value && s < strings->lines.size(); ++s) {
      const auto& line = strings->lines[s];
      if (SameText(line.key, name) && !line.fields.empty()) value = line.fields[0];
    }
    // An unknown name is kept with its percent signs, which leaves numeric directory ids such as
    // %12% in place.
    out += value ? *value : text.substr(k, end - k + 1);
    k = end;
  }
  return out;
}

// Works in two passes: the lines are split first and the %names% replaced afterwards, because the
// strings section may stand below the lines that use it. There is no failure result, so callers
// test for the Version signature.
InfFile ParseInf(const std::string& bytes) {
  InfFile inf;
  std::istringstream lines(DecodeText(bytes));
  std::string raw;
  while (std::getline(lines, raw)) {
    // Comments start at a ";" outside quotes.
    bool quoted = false;
    // The quote state starts afresh on each line, so an unclosed quote cannot hide comments
    // further down.
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '"') quoted = !quoted;
      if (raw[k] == ';' && !quoted) {
        raw.resize(k);
        break;
      }
    }
    // This also removes the carriage return that getline leaves on lines ending in CR LF.
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      inf.sections.push_back({Trim(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    // Text before the first section header belongs nowhere and is dropped.
    if (inf.sections.empty()) continue;
    InfLine entry;
    auto halves = SplitOutsideQuotes(line, '=');
    std::string values = line;
    if (halves.size() > 1) {
      entry.key = Unquote(halves[0]);
      // Cuts at the first "=" and keeps later ones in the value: "a = b=c" has the key "a" and the
      // value "b=c".
      values = line.substr(halves[0].size() + 1);
    }
    for (const auto& field : SplitOutsideQuotes(values, ','))
      entry.fields.push_back(Unquote(field));
    inf.sections.back().lines.push_back(std::move(entry));
  }
  const InfSection* strings = inf.Find("Strings");
  // A file without strings gets an empty section here, so its unknown %names% stay as written.
  const InfSection stringsCopy = strings ? *strings : InfSection{};
  for (auto& section : inf.sections) {
    // The strings themselves are literal text and are not expanded.
    if (SameText(section.name, "Strings")) continue;
    for (auto& line : section.lines) {
      line.key = Substitute(line.key, &stringsCopy);
      for (auto& field : line.fields) field = Substitute(field, &stringsCopy);
    }
  }
  return inf;
}

// Binary mode keeps the bytes exact, which Publish needs to recognise an identical package. An
// empty file gives an empty string; nothing means that it could not be opened.
std::optional<std::string> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Worked out on each call, so it follows the current simulation root.
std::filesystem::path InfDirectory() { return sim::Root() / "Windows" / "INF"; }

// A path, or a bare name looked up in the Windows INF folder (ignoring case).
std::filesystem::path ResolveInf(const std::string& name) {
  // A name with a slash is a path and is used as it is, whether or not the file exists.
  if (name.find('/') != std::string::npos) return name;
  // With the error code a missing folder ends the loop at once instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(InfDirectory(), ec))
    if (SameText(entry.path().filename().string(), name)) return entry.path();
  // Not found: the path is returned all the same, and the caller's read then fails.
  return InfDirectory() / name;
}

// The parsed file behind an INF handle. It is not changed after opening, so the section and line
// numbers in an INFCONTEXT stay right even if the file on disk changes.
struct InfObject : detail::KernelObject {
  const char* Kind() const override { return "inf"; }
  InfFile inf;
};

// True when a value outside the strings section equals the id. It does not follow the manufacturer
// and model sections, and keys are not compared.
bool NamesHardwareId(const InfFile& inf, std::string_view hardwareId) {
  for (const auto& section : inf.sections) {
    if (SameText(section.name, "Strings")) continue;
    for (const auto& line : section.lines)
      for (const auto& field : line.fields)
        if (SameText(field, hardwareId)) return true;
  }
  return false;
}

// ---- GUIDs ----------------------------------------------------------------------------------

std::string GuidText(const GUID& g) {
  // The text has 38 characters, 36 for the GUID and two braces, so 40 hold it with its terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// ---- Device tree and driver store -----------------------------------------------------------

detail::StoreFile& TreeFile() {
  static detail::StoreFile file("devices/tree.json");
  return file;
}

std::vector<sim::Device> ParseTree(const std::string& text) {
  std::vector<sim::Device> devices;
  // Exceptions are off for the parse, so broken JSON yields a value that is not an array and the
  // tree counts as empty.
  const auto j = nlohmann::json::parse(text.empty() ? "[]" : text, nullptr, false);
  if (!j.is_array()) return devices;
  try {
    for (const auto& d : j) {
      // A missing member takes its default, but one of the wrong type throws. The values are
      // positional and have to follow the member order of sim::Device.
      devices.push_back({d.value("instanceId", ""),
                         d.value("hardwareIds", std::vector<std::string>{}),
                         d.value("classGuid", ""), d.value("className", ""),
                         d.value("driverInf", ""), d.value("parent", "")});
    }
  } catch (const nlohmann::json::exception&) {
    // One bad entry empties the result, so callers do not see half a tree.
    devices.clear();
  }
  return devices;
}

// The member names have to match those ParseTree reads; a name that differs would come back as a
// default.
std::string SerializeTree(const std::vector<sim::Device>& devices) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& d : devices) {
    j.push_back({{"instanceId", d.instanceId},
                 {"hardwareIds", d.hardwareIds},
                 {"classGuid", d.classGuid},
                 {"className", d.className},
                 {"driverInf", d.driverInf},
                 {"parent", d.parent}});
  }
  return j.dump(1);
}

// A snapshot that can be outdated as soon as it is returned. To change the tree, decide on the
// list UpdateTree passes in, not on this one.
std::vector<sim::Device> ReadTree() { return ParseTree(TreeFile().Read().value_or("")); }

// Changes the tree (and the driver store) under the tree's lock; false when `change` refuses.
bool UpdateTree(const std::function<bool(std::vector<sim::Device>&)>& change) {
  return TreeFile().Update([&](std::string& text) {
    auto devices = ParseTree(text);
    // A refusal leaves the stored text as it was. RunPnputil uses this to publish under the lock
    // without touching the devices.
    if (!change(devices)) return false;
    text = SerializeTree(devices);
    return true;
  });
}

bool HasHardwareId(const sim::Device& device, std::string_view id) {
  return std::any_of(device.hardwareIds.begin(), device.hardwareIds.end(),
                     [&](const std::string& h) { return SameText(h, id); });
}

// Published packages by number: "oem<N>.inf".
std::map<int, std::filesystem::path> Published() {
  // Ordered by number, so oem2 comes before oem10, which sorting by name would reverse. Publish
  // takes the last entry for its next number.
  std::map<int, std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(InfDirectory(), ec)) {
    const std::string name = entry.path().filename().string();
    int number = -1;
    char tail[8] = {};
    // The three letters are matched but not counted, so 2 means number and tail. "oem12.inf" gives
    // 12 and ".inf"; for "oem12.inf.source" the tail is cut to ".inf.so" and the file is skipped.
    if (std::sscanf(name.c_str(), "%*1[oO]%*1[eE]%*1[mM]%d%7s", &number, tail) == 2 &&
        SameText(tail, ".inf") && number >= 0)
      out[number] = entry.path();
  }
  return out;
}

// Publishes a package (call under the tree's lock); its "oem<N>.inf" name, or nothing.
// With the INF's own path, the folder the package came from is kept beside it
// ("oem<N>.inf.source"): the package's files are found there.
std::optional<std::string> Publish(const std::string& content, const std::string& infPath = {}) {
  const auto published = Published();
  std::optional<std::string> name;
  for (const auto& [number, path] : published) {
    // The same bytes are published once: a second attempt gets the existing name, the
    // highest-numbered one if several files match.
    if (ReadBytes(path) == content) name = path.filename().string();
  }
  if (!name) {
    // One above the highest number, without filling gaps: after oem0 and oem4 comes oem5. The
    // first package is oem0.
    const int number = published.empty() ? 0 : published.rbegin()->first + 1;
    name = "oem" + std::to_string(number) + ".inf";
    if (!detail::EnsureDir(InfDirectory())) return std::nullopt;
    std::ofstream out(InfDirectory() / *name, std::ios::binary);
    out << content;
    if (!out) return std::nullopt;
  }
  // Written even when the package was already published, so the note names the folder of the
  // latest installation.
  if (!infPath.empty())
    std::ofstream(InfDirectory() / (*name + ".source"), std::ios::binary)
        << std::filesystem::absolute(infPath).parent_path().string();
  return name;
}

// The one piece of device state held in memory instead of the store, so it needs a reset hook of
// its own.
struct DeviceState {
  std::mutex mutex;
  bool rebootRequired = false;
};
DeviceState& State() {
  // Made on first use and not freed, so the reset hook's pointer stays valid for the whole
  // process.
  static auto* state = [] {
    auto* s = new DeviceState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->rebootRequired = false;
    });
    return s;
  }();
  return *state;
}

// ---- Device information sets ----------------------------------------------------------------

struct Element {
  sim::Device device;       // for a registered element: its instance id is what counts
  bool registered = false;  // in the device tree
  bool removeGlobal = false;
};

// Elements are appended and not removed while the set lives, so an index handed out in
// SP_DEVINFO_DATA keeps its meaning. The mutex guards the vectors, and with them the pointers
// ElementOf returns.
struct DevInfoSet : detail::KernelObject {
  const char* Kind() const override { return "devinfo"; }
  std::mutex mutex;
  std::optional<GUID> classGuid;
  std::vector<Element> elements;
  std::vector<detail::DeviceInterfaceRecord> interfaces;  // DIGCF_DEVICEINTERFACE
};

// The returned pointer shares ownership, so a set stays alive through a running call even when
// another thread destroys its handle. Callers report null as an invalid handle.
std::shared_ptr<DevInfoSet> SetOf(HDEVINFO handle) {
  return detail::FindHandleAs<DevInfoSet>(handle);
}

// The set's element `data` stands for; null with the error otherwise.
Element* ElementOf(DevInfoSet& set, const SP_DEVINFO_DATA* data, DWORD& error) {
  // A wrong structure size and an index outside the set give different errors; `error` is
  // untouched on success.
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    error = ERROR_INVALID_USER_BUFFER;
    return nullptr;
  }
  if (data->Reserved >= set.elements.size()) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // Points into the vector: use it under the set's lock and not beyond the next append.
  return &set.elements[data->Reserved];
}

// Fills in the caller's structure for one element. The caller holds the set's lock and has checked
// cbSize, which stays as it is.
void Describe(const DevInfoSet& set, size_t index, SP_DEVINFO_DATA* data) {
  // A class that is not a readable GUID is reported as the zero GUID instead of failing the call.
  const auto guid = detail::ParseGuid(set.elements[index].device.classGuid);
  data->ClassGuid = guid.value_or(GUID{});
  // The device's node in the device-node family, which answers parents and properties; 0 (no
  // node) for a device that family does not hold.
  data->DevInst = detail::FindDevNode(detail::ToUtf16(set.elements[index].device.instanceId));
  // The link back to the element: ElementOf reads this index in later calls.
  data->Reserved = index;
}

// The current record of an element: the tree's for a registered one.
std::optional<sim::Device> Current(const Element& element) {
  // New devices and monitors are not in the tree, so the set's copy is the record. A registered
  // one is read again, which shows changes made since the set was built and gives nothing once the
  // device has been removed.
  if (!element.registered) return element.device;
  for (const auto& d : ReadTree())
    if (SameText(d.instanceId, element.device.instanceId)) return d;
  return std::nullopt;
}

HANDLE InvalidHandle() { return INVALID_HANDLE_VALUE; }

}  // namespace

// ---- INF calls ------------------------------------------------------------------------------

HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, UINT* errorLine) {
  detail::ApiCall call("SetupOpenInfFileW");
  // Cleared up front, so it is defined on each way out; the parser reports no line numbers.
  if (errorLine) *errorLine = 0;
  if (auto code = call.Fault()) {
    // This call fails with INVALID_HANDLE_VALUE instead of FALSE, so each failure sets the last
    // error by hand.
    SetLastError(*code);
    return call.Return<HINF>(InvalidHandle());
  }
  std::string name;
  if (const DWORD e = detail::FilePath(fileName, name)) {
    SetLastError(e);
    return call.Return<HINF>(InvalidHandle());
  }
  call.SetSubject(name);
  if (infClass || infStyle != INF_STYLE_WIN4) {
    call.Unmodelled("class filter or INF style " + std::to_string(infStyle));
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return<HINF>(InvalidHandle());
  }
  const auto bytes = ReadBytes(ResolveInf(name));
  if (!bytes) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return call.Return<HINF>(InvalidHandle());
  }
  auto object = std::make_shared<InfObject>();
  object->inf = ParseInf(*bytes);
  // The signature just has to be present; its value is not compared.
  if (!object->inf.Value("Version", "Signature")) {
    SetLastError(ERROR_WRONG_INF_STYLE);
    return call.Return<HINF>(InvalidHandle());
  }
  return call.Return<HINF>(detail::AddHandle(object, "SetupOpenInfFileW", name));
}

void SetupCloseInfFile(HINF inf) {
  detail::ApiCall call("SetupCloseInfFile");
  // A handle that is not an open INF is left alone, as the call has no way to report it.
  if (detail::FindHandleAs<InfObject>(inf)) detail::RemoveHandle(inf);
}

// Finds a line and stores its position, which SetupGetStringFieldW then reads. A null key asks for
// the first line of the section.
BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, INFCONTEXT* context) {
  const std::string sectionName = detail::ToUtf8(detail::FromWide(section));
  const std::string keyName = detail::ToUtf8(detail::FromWide(key));
  detail::ApiCall call("SetupFindFirstLineW", sectionName + "/" + keyName);
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto object = detail::FindHandleAs<InfObject>(inf);
  if (!object) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!context || !section) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto& sections = object->inf.sections;
  for (size_t s = 0; s < sections.size(); ++s) {
    if (!SameText(sections[s].name, sectionName)) continue;
    for (size_t l = 0; l < sections[s].lines.size(); ++l) {
      if (key && !SameText(sections[s].lines[l].key, keyName)) continue;
      *context = {inf, inf, static_cast<UINT>(s), static_cast<UINT>(l)};
      return call.Return(TRUE);
    }
    // The search ends with the first section of that name, even if a later one of the same name
    // holds the key, in line with InfFile::Find.
    return call.FailBool(ERROR_LINE_NOT_FOUND);
  }
  return call.FailBool(ERROR_LINE_NOT_FOUND);
}

BOOL SetupGetStringFieldW(INFCONTEXT* context, DWORD fieldIndex, LPWSTR buffer, DWORD size,
                          DWORD* required) {
  detail::ApiCall call("SetupGetStringFieldW", {}, std::to_string(fieldIndex));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!context) return call.FailBool(ERROR_INVALID_PARAMETER);
  auto object = detail::FindHandleAs<InfObject>(context->Inf);
  if (!object) return call.FailBool(ERROR_INVALID_HANDLE);
  const auto& sections = object->inf.sections;
  // The context is the caller's memory, so its numbers are checked before they index the parsed
  // file.
  if (context->Section >= sections.size() ||
      context->Line >= sections[context->Section].lines.size())
    return call.FailBool(ERROR_INVALID_PARAMETER);
  const InfLine& line = sections[context->Section].lines[context->Line];
  // Field 0 is the key and values count from 1: for "Key = A, B" the fields 0, 1 and 2 give Key, A
  // and B, and 3 is refused.
  if (fieldIndex > line.fields.size()) return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string text =
      detail::ToUtf16(fieldIndex == 0 ? line.key : line.fields[fieldIndex - 1]);
  // Counts characters with the terminator, and is set before the buffer is examined so that a
  // short buffer still yields the size.
  if (required) *required = static_cast<DWORD>(text.size() + 1);
  // Asking for the size with a null buffer succeeds here, unlike in SetupDiGetDeviceInstanceIdW,
  // where it fails with ERROR_INSUFFICIENT_BUFFER.
  if (!buffer) return call.Return(TRUE);
  if (size < text.size() + 1) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  detail::CopyOut(text, buffer, size);
  return call.Return(TRUE);
}

// ---- Device information sets ----------------------------------------------------------------

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
  detail::ApiCall call("SetupDiGetClassDevsW", {}, "flags " + std::to_string(flags));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return<HDEVINFO>(InvalidHandle());
  }
  if ((flags & DIGCF_PROFILE) || enumerator) {
    call.Unmodelled("profiles or enumerators");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return<HDEVINFO>(InvalidHandle());
  }
  // Such a set carries interfaces and no elements, so SetupDiEnumDeviceInfo reports its end at
  // index 0. A missing class, or DIGCF_ALLCLASSES, asks for interfaces of every class.
  if (flags & DIGCF_DEVICEINTERFACE) {
    auto set = std::make_shared<DevInfoSet>();
    set->interfaces = detail::DeviceInterfaces(
        (flags & DIGCF_ALLCLASSES) || !classGuid ? std::nullopt : std::optional<GUID>(*classGuid));
    return call.Return<HDEVINFO>(detail::AddHandle(set, "SetupDiGetClassDevsW"));
  }
  // Without DIGCF_ALLCLASSES a class is required; the filters below dereference the pointer on the
  // strength of this check.
  if (!(flags & DIGCF_ALLCLASSES) && !classGuid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return<HDEVINFO>(InvalidHandle());
  }
  auto set = std::make_shared<DevInfoSet>();
  for (const auto& device : ReadTree()) {
    // A device whose class text cannot be parsed equals no class, so it shows up under
    // DIGCF_ALLCLASSES alone.
    if (!(flags & DIGCF_ALLCLASSES) && detail::ParseGuid(device.classGuid) != *classGuid) continue;
    set->elements.push_back({device, true});
  }
  // The display system's monitors are present devices too.
  for (const auto& device : detail::MonitorDevices()) {
    if (!(flags & DIGCF_ALLCLASSES) && detail::ParseGuid(device.classGuid) != *classGuid) continue;
    // A monitor that is also in the tree is listed once, with the tree's record, because the
    // tree's devices were added first.
    const bool listed = std::any_of(set->elements.begin(), set->elements.end(), [&](auto& e) {
      return SameText(e.device.instanceId, device.instanceId);
    });
    // Marked as not registered because the tree does not hold it: Current then answers from this
    // copy.
    if (!listed) set->elements.push_back({device, false});
  }
  return call.Return<HDEVINFO>(detail::AddHandle(set, "SetupDiGetClassDevsW"));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* data) {
  detail::ApiCall call("SetupDiEnumDeviceInfo", {}, std::to_string(index));
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  // The caller has to set cbSize beforehand; a wrong value is refused before anything is written.
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA))
    return call.FailBool(ERROR_INVALID_USER_BUFFER);
  std::lock_guard lock(set->mutex);
  // The normal end of an enumeration that counts up from 0, and at once for an empty set.
  if (index >= set->elements.size()) return call.FailBool(ERROR_NO_MORE_ITEMS);
  Describe(*set, index, data);
  return call.Return(TRUE);
}

namespace {

// What both hardware-id calls check first; `body` gets the element with its set locked.
BOOL WithHardwareIdElement(detail::ApiCall& call, HDEVINFO handle, SP_DEVINFO_DATA* data,
                           DWORD property, const std::function<BOOL(Element&)>& body) {
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  if (property != SPDRP_HARDWAREID) {
    call.Unmodelled("property " + std::to_string(property));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // Held while `body` runs, so the body may use the element freely but must not lock the set
  // again.
  std::lock_guard lock(set->mutex);
  DWORD error = ERROR_SUCCESS;
  Element* element = ElementOf(*set, data, error);
  if (!element) return call.FailBool(error);
  return body(*element);
}

}  // namespace

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property,
                                       DWORD* regType, BYTE* buffer, DWORD size, DWORD* required) {
  detail::ApiCall call("SetupDiGetDeviceRegistryPropertyW", {}, std::to_string(property));
  return WithHardwareIdElement(call, handle, data, property, [&](Element& element) {
    const auto device = Current(element);
    // The device was in the tree when the set was built and has been removed since.
    if (!device) return call.FailBool(ERROR_NO_SUCH_DEVINST);
    call.SetSubject(device->instanceId);
    // A device without hardware ids fails here; no empty list is returned.
    if (device->hardwareIds.empty()) return call.FailBool(ERROR_INVALID_DATA);
    std::u16string multi;
    for (const auto& id : device->hardwareIds) multi += detail::ToUtf16(id) + u'\0';
    multi += u'\0';
    const DWORD bytes = static_cast<DWORD>(multi.size() * sizeof(WCHAR));
    // Type and size are filled in before the buffer is checked, so one failing call tells the
    // caller what to allocate. The size is in bytes.
    if (regType) *regType = REG_MULTI_SZ;
    if (required) *required = bytes;
    if (!buffer || size < bytes) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, multi.data(), bytes);
    return call.Return(TRUE);
  });
}

BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property,
                                       const BYTE* buffer, DWORD size) {
  detail::ApiCall call("SetupDiSetDeviceRegistryPropertyW", {}, std::to_string(property));
  return WithHardwareIdElement(call, handle, data, property, [&](Element& element) {
    // The size is in bytes, and an odd number cannot be whole characters.
    if (!buffer || size % sizeof(WCHAR) != 0) return call.FailBool(ERROR_INVALID_PARAMETER);
    // Copied into a string because the byte buffer need not be aligned for 16-bit characters.
    std::u16string multi(size / sizeof(WCHAR), u'\0');
    std::memcpy(multi.data(), buffer, size);
    // A multi-string ends with an empty string: two terminating zeros.
    if (multi.size() < 2 || multi[multi.size() - 1] != 0 || multi[multi.size() - 2] != 0)
      return call.FailBool(ERROR_INVALID_DATA);
    std::vector<std::string> ids;
    for (size_t start = 0; start < multi.size();) {
      const size_t end = multi.find(u'\0', start);
      // An empty string ends the list. For "A\0B\0\0" the loop takes A at 0 and B at 2, then stops
      // at 4, where the zero is found at once. The check above guarantees a final zero, so the
      // search finds an end each time.
      if (end == start) break;
      ids.push_back(detail::ToUtf8(multi.substr(start, end - start)));
      start = end + 1;
    }
    call.SetSubject(element.device.instanceId);
    element.device.hardwareIds = ids;
    // A registered device is changed in the tree as well. A new one keeps the ids in the set until
    // DIF_REGISTERDEVICE copies the whole device.
    if (element.registered) {
      UpdateTree([&](std::vector<sim::Device>& devices) {
        for (auto& d : devices)
          if (SameText(d.instanceId, element.device.instanceId)) d.hardwareIds = ids;
        return true;
      });
    }
    return call.Return(TRUE);
  });
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO handle, SP_DEVINFO_DATA* data, LPWSTR buffer, DWORD size,
                                 DWORD* required) {
  detail::ApiCall call("SetupDiGetDeviceInstanceIdW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  std::lock_guard lock(set->mutex);
  DWORD error = ERROR_SUCCESS;
  const Element* element = ElementOf(*set, data, error);
  if (!element) return call.FailBool(error);
  const std::u16string id = detail::ToUtf16(element->device.instanceId);
  call.SetSubject(element->device.instanceId);
  // In characters, not bytes, and written even when the buffer turns out to be null or too short.
  if (required) *required = static_cast<DWORD>(id.size() + 1);
  if (!buffer || size < id.size() + 1) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  detail::CopyOut(id, buffer, size);
  return call.Return(TRUE);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA*, const GUID* interfaceClass,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data) {
  detail::ApiCall call("SetupDiEnumDeviceInterfaces", {}, std::to_string(index));
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!interfaceClass || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return call.FailBool(ERROR_INVALID_USER_BUFFER);
  std::lock_guard lock(set->mutex);
  DWORD seen = 0;
  for (size_t k = 0; k < set->interfaces.size(); ++k) {
    // `index` counts the interfaces of the requested class, while Reserved stores the position in
    // the whole list. With classes X, Y, X, index 1 for X skips the first, passes over Y uncounted
    // and ends at position 2.
    if (!(set->interfaces[k].interfaceClass == *interfaceClass) || seen++ != index) continue;
    data->InterfaceClassGuid = *interfaceClass;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = k;
    return call.Return(TRUE);
  }
  return call.FailBool(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                      DWORD* required, SP_DEVINFO_DATA*) {
  detail::ApiCall call("SetupDiGetDeviceInterfaceDetailW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return call.FailBool(ERROR_INVALID_USER_BUFFER);
  std::lock_guard lock(set->mutex);
  // Reserved comes back from the caller, so it is checked against the set before use.
  if (data->Reserved >= set->interfaces.size()) return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string path = detail::ToUtf16(set->interfaces[data->Reserved].devicePath);
  // The fixed part up to DevicePath plus the path with its terminator: a path of 10 characters
  // adds 22 bytes.
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(WCHAR));
  if (required) *required = needed;
  if (!detail || size < needed) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  // This is the size of the declared structure, not of the buffer. It is checked after the size,
  // so a query with a null pointer gets its answer without it.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    return call.FailBool(ERROR_INVALID_USER_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return call.Return(TRUE);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  detail::ApiCall call("SetupDiDestroyDeviceInfoList");
  // Checking the kind first keeps this call from closing a handle that belongs to something else.
  if (!SetOf(handle)) return call.FailBool(ERROR_INVALID_HANDLE);
  detail::RemoveHandle(handle);
  return call.Return(TRUE);
}

BOOL SetupDiGetINFClassW(LPCWSTR infName, GUID* classGuid, LPWSTR className, DWORD size,
                         DWORD* required) {
  detail::ApiCall call("SetupDiGetINFClassW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  std::string path;
  if (const DWORD e = detail::FilePath(infName, path)) return call.FailBool(e);
  call.SetSubject(path);
  if (!classGuid) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto bytes = ReadBytes(ResolveInf(path));
  if (!bytes) return call.FailBool(ERROR_FILE_NOT_FOUND);
  const InfFile inf = ParseInf(*bytes);
  const auto name = inf.Value("Version", "Class");
  const auto guid = detail::ParseGuid(inf.Value("Version", "ClassGuid").value_or(""));
  // Both the class name and a readable class GUID are needed before anything is written.
  if (!name || !guid) return call.FailBool(ERROR_INVALID_CLASS);
  const std::u16string wide = detail::ToUtf16(*name);
  if (required) *required = static_cast<DWORD>(wide.size() + 1);
  // A size query fails with this error and leaves classGuid unset; the GUID is written on success
  // alone.
  if (!className || size < wide.size() + 1) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  detail::CopyOut(wide, className, size);
  *classGuid = *guid;
  return call.Return(TRUE);
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND) {
  detail::ApiCall call("SetupDiCreateDeviceInfoList");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return<HDEVINFO>(InvalidHandle());
  }
  // Starts empty; SetupDiCreateDeviceInfoW and SetupDiOpenDeviceInfoW add the elements.
  auto set = std::make_shared<DevInfoSet>();
  if (classGuid) set->classGuid = *classGuid;
  return call.Return<HDEVINFO>(detail::AddHandle(set, "SetupDiCreateDeviceInfoList"));
}

BOOL SetupDiCreateDeviceInfoW(HDEVINFO handle, LPCWSTR deviceName, const GUID* classGuid, LPCWSTR,
                              HWND, DWORD flags, SP_DEVINFO_DATA* data) {
  const std::string name = detail::ToUtf8(detail::FromWide(deviceName));
  detail::ApiCall call("SetupDiCreateDeviceInfoW", name);
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  if (flags != DICD_GENERATE_ID) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // The name becomes the middle part of the instance id, where a backslash would add another
  // level.
  if (name.empty() || name.find('\\') != std::string::npos || !classGuid)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  if (data && data->cbSize != sizeof(SP_DEVINFO_DATA))
    return call.FailBool(ERROR_INVALID_USER_BUFFER);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Held from the search for a number to the append, so two calls on one set cannot pick the same
  // id. Two sets still can; registering the second device then fails.
  std::lock_guard lock(set->mutex);
  // The first free number among the tree's devices and the set's new ones.
  const auto tree = ReadTree();
  std::string instanceId;
  // With ROOT\HWID\0000 in the tree, the name "hwid" gives ROOT\HWID\0001. The number has at least
  // four digits and grows beyond them when needed.
  for (int number = 0; instanceId.empty(); ++number) {
    char candidate[16];
    std::snprintf(candidate, sizeof candidate, "%04d", number);
    const std::string id = "ROOT\\" + upper + "\\" + candidate;
    const auto taken = [&](const sim::Device& d) { return SameText(d.instanceId, id); };
    if (std::none_of(tree.begin(), tree.end(), taken) &&
        std::none_of(set->elements.begin(), set->elements.end(),
                     [&](const Element& e) { return taken(e.device); }))
      instanceId = id;
  }
  call.SetSubject(instanceId);
  Element element;
  element.device.instanceId = instanceId;
  element.device.classGuid = GuidText(*classGuid);
  element.device.className = name;
  // The device is in the set alone and has no hardware ids yet; both follow through later calls.
  set->elements.push_back(element);
  if (data) Describe(*set, set->elements.size() - 1, data);
  return call.Return(TRUE);
}

BOOL SetupDiOpenDeviceInfoW(HDEVINFO handle, LPCWSTR instanceId, HWND, DWORD flags,
                            SP_DEVINFO_DATA* data) {
  const std::string id = detail::ToUtf8(detail::FromWide(instanceId));
  detail::ApiCall call("SetupDiOpenDeviceInfoW", id);
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  if (flags != 0) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (data && data->cbSize != sizeof(SP_DEVINFO_DATA))
    return call.FailBool(ERROR_INVALID_USER_BUFFER);
  for (const auto& device : ReadTree()) {
    if (!SameText(device.instanceId, id)) continue;
    std::lock_guard lock(set->mutex);
    // Appended even if the set already holds the device, so indexes given out before are not
    // disturbed.
    set->elements.push_back({device, true});
    if (data) Describe(*set, set->elements.size() - 1, data);
    return call.Return(TRUE);
  }
  return call.FailBool(ERROR_NO_SUCH_DEVINST);
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO handle, SP_DEVINFO_DATA* data,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size) {
  detail::ApiCall call("SetupDiSetClassInstallParamsW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto set = SetOf(handle);
  if (!set) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!params || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
    return call.FailBool(ERROR_INVALID_USER_BUFFER);
  // The header's cbSize covers the header alone, so `size` has to show that the whole parameter
  // structure is there before the cast below reads Scope.
  if (params->InstallFunction != DIF_REMOVE || size < sizeof(SP_REMOVEDEVICE_PARAMS)) {
    call.Unmodelled("install function " + std::to_string(params->InstallFunction));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto* remove = reinterpret_cast<const SP_REMOVEDEVICE_PARAMS*>(params);
  if (remove->Scope != DI_REMOVEDEVICE_GLOBAL) {
    call.Unmodelled("configuration-specific removal");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  std::lock_guard lock(set->mutex);
  DWORD error = ERROR_SUCCESS;
  Element* element = ElementOf(*set, data, error);
  if (!element) return call.FailBool(error);
  element->removeGlobal = true;
  return call.Return(TRUE);
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO handle, SP_DEVINFO_DATA* data) {
  detail::ApiCall call("SetupDiCallClassInstaller", {}, "function " + std::to_string(function));
  auto set = SetOf(handle);
  Element* element = nullptr;
  DWORD error = ERROR_INVALID_HANDLE;
  // Declared outside the block so that the set stays locked until the call returns, while
  // `element` points into it.
  std::unique_lock<std::mutex> lock;
  if (set) {
    lock = std::unique_lock(set->mutex);
    element = ElementOf(*set, data, error);
  }
  // The element is looked up before the fault check so that a call ended by a fault is still
  // recorded with its device. The lookup's own error waits until after that check.
  if (element) call.SetSubject(element->device.instanceId);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!element) return call.FailBool(error);
  if (function == DIF_REGISTERDEVICE) {
    if (element->registered) return call.FailBool(ERROR_DEVINST_ALREADY_EXISTS);
    const sim::Device device = element->device;
    // The duplicate check runs inside the update, on the tree as it is at that moment, so check
    // and append are one step even when two sets generated the same id.
    const bool added = UpdateTree([&](std::vector<sim::Device>& devices) {
      if (std::any_of(devices.begin(), devices.end(), [&](const sim::Device& d) {
            return SameText(d.instanceId, device.instanceId);
          }))
        return false;
      devices.push_back(device);
      return true;
    });
    if (!added) return call.FailBool(ERROR_DEVINST_ALREADY_EXISTS);
    // Set after the tree has accepted the device; a refused one stays new in its set.
    element->registered = true;
    return call.Return(TRUE);
  }
  if (function == DIF_REMOVE) {
    if (!element->registered) return call.FailBool(ERROR_NO_SUCH_DEVINST);
    const std::string id = element->device.instanceId;
    const bool removed = UpdateTree([&](std::vector<sim::Device>& devices) {
      const auto before = devices.size();
      devices.erase(
          std::remove_if(devices.begin(), devices.end(),
                         [&](const sim::Device& d) { return SameText(d.instanceId, id); }),
          devices.end());
      // If nothing was erased the update is refused, which becomes ERROR_NO_SUCH_DEVINST below.
      return devices.size() != before;
    });
    if (!removed) return call.FailBool(ERROR_NO_SUCH_DEVINST);
    // The element stays in the set so that other indexes keep their meaning, and it can be
    // registered again.
    element->registered = false;
    return call.Return(TRUE);
  }
  call.Unmodelled("install function " + std::to_string(function));
  return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
}

// Checks the INF first, then matches and publishes in one tree update, and starts the drivers
// last. A package with no matching device is therefore not published.
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR hardwareId, LPCWSTR fullInfPath,
                                        DWORD installFlags, BOOL* rebootRequired) {
  const std::string id = detail::ToUtf8(detail::FromWide(hardwareId));
  detail::ApiCall call("UpdateDriverForPlugAndPlayDevicesW", id);
  if (rebootRequired) *rebootRequired = FALSE;
  if (auto code = call.Fault()) return call.FailBool(*code);
  // INSTALLFLAG_FORCE is accepted but changes nothing below; other flags count as not modelled.
  if (installFlags & ~INSTALLFLAG_FORCE) {
    call.Unmodelled("install flags " + std::to_string(installFlags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  std::string path;
  if (const DWORD e = detail::FilePath(fullInfPath, path)) return call.FailBool(e);
  call.SetArgs(path);
  if (id.empty() || !std::filesystem::path(path).is_absolute())
    return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto bytes = ReadBytes(path);
  if (!bytes) return call.FailBool(ERROR_FILE_NOT_FOUND);
  const InfFile inf = ParseInf(*bytes);
  if (!inf.Value("Version", "Signature")) return call.FailBool(ERROR_WRONG_INF_STYLE);
  // Tells an INF that does not name the id from a tree without such a device, which gives
  // ERROR_NO_SUCH_DEVINST further down.
  if (!NamesHardwareId(inf, id)) return call.FailBool(ERROR_NO_DRIVER_SELECTED);
  DWORD error = ERROR_SUCCESS;
  std::vector<std::string> installed;
  UpdateTree([&](std::vector<sim::Device>& devices) {
    // Cleared at the start, so the list holds just the devices of this run of the function.
    installed.clear();
    // Pointers into `devices`, valid because the list does not grow or shrink before they are
    // used.
    std::vector<sim::Device*> matching;
    for (auto& d : devices)
      if (HasHardwareId(d, id)) matching.push_back(&d);
    if (matching.empty()) {
      error = ERROR_NO_SUCH_DEVINST;
      return false;
    }
    const auto published = Publish(*bytes, path);
    if (!published) {
      error = ERROR_ACCESS_DENIED;
      return false;
    }
    for (auto* d : matching) {
      d->driverInf = *published;
      installed.push_back(d->instanceId);
    }
    return true;
  });
  // The lambda leaves its reason here, since a plain false from UpdateTree could not tell the
  // cases apart.
  if (error != ERROR_SUCCESS) return call.FailBool(error);
  // Each device now has its driver: it runs in a driver host of its own.
  for (const auto& instance : installed) detail::StartRootDeviceHost(instance, id);
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // Simply the value set through sim::SetRebootRequired; installing does not change it.
    if (rebootRequired) *rebootRequired = s.rebootRequired ? TRUE : FALSE;
  }
  return call.Return(TRUE);
}

// ---- The emulated pnputil -------------------------------------------------------------------

namespace detail {

// Goes through the published packages by rising number and returns the module of the first that
// names one of the ids and has a usable one; an empty string means none.
std::string FindDriverModule(const std::vector<std::string>& hardwareIds) {
  for (const auto& [number, path] : Published()) {
    const auto bytes = ReadBytes(path);
    if (!bytes) continue;
    const InfFile inf = ParseInf(*bytes);
    if (std::none_of(hardwareIds.begin(), hardwareIds.end(),
                     [&](const std::string& id) { return NamesHardwareId(inf, id); }))
      continue;
    // Without the note the package's own folder is unknown, so its files cannot be found and the
    // next package is tried.
    const auto source = ReadBytes(path.string() + ".source");
    if (!source) continue;
    // A user-mode driver's package also names the system's reflector (a ".sys" it does not
    // bring): its own ".dll" is the module; otherwise a kernel-mode ".sys" the package brings.
    std::string kernelModule;
    for (const auto& section : inf.sections)
      for (const auto& line : section.lines) {
        if (!SameText(line.key, "ServiceBinary") || line.fields.empty()) continue;
        const std::string& binary = line.fields[0];
        // Keeps what follows the last backslash: "%12%\UMDF\drv.dll" gives "drv.dll". Without a
        // backslash the search result plus one wraps to 0, and the whole text is the file name.
        const std::string file = binary.substr(binary.find_last_of('\\') + 1);
        const std::string extension = file.size() > 4 ? file.substr(file.size() - 4) : "";
        const auto module = std::filesystem::path(*source) / file;
        // A ".dll" ends the search at once, even after a ".sys" was found, and is returned without
        // a check that it exists.
        if (SameText(extension, ".dll")) return module.string();
        std::error_code ec;
        // The first ".sys" present in the package's folder is remembered, while the search goes on
        // for a ".dll".
        if (SameText(extension, ".sys") && kernelModule.empty() &&
            std::filesystem::exists(module, ec))
          kernelModule = module.string();
      }
    if (!kernelModule.empty()) return kernelModule;
  }
  return {};
}

// Takes the arguments without the program name and returns an error code. Switches are matched
// without regard to case, and an unknown one is refused before anything changes.
DWORD RunPnputil(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && SameText(arguments[0], "/add-driver")) {
    for (size_t k = 2; k < arguments.size(); ++k)
      if (!SameText(arguments[k], "/install")) return ERROR_INVALID_PARAMETER;
    const auto bytes = ReadBytes(arguments[1]);
    // A missing file and a file without a signature give the same error.
    if (!bytes || !ParseInf(*bytes).Value("Version", "Signature")) return ERROR_FILE_NOT_FOUND;
    bool published = false;
    UpdateTree([&](std::vector<sim::Device>&) {
      // Published inside an update although no device changes, because Publish picks its number
      // from the folder and needs the tree's lock for that.
      published = Publish(*bytes, arguments[1]).has_value();
      return false;  // the tree itself stays as it is
    });
    return published ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  if (arguments.size() >= 2 && SameText(arguments[0], "/delete-driver")) {
    bool force = false;
    for (size_t k = 2; k < arguments.size(); ++k) {
      if (SameText(arguments[k], "/force")) {
        force = true;
      } else if (!SameText(arguments[k], "/uninstall")) {
        return ERROR_INVALID_PARAMETER;
      }
    }
    // Stands when no published package has the given name.
    DWORD result = ERROR_FILE_NOT_FOUND;
    UpdateTree([&](std::vector<sim::Device>& devices) {
      for (const auto& [number, path] : Published()) {
        const std::string name = path.filename().string();
        if (!SameText(name, arguments[1])) continue;
        const bool inUse = std::any_of(devices.begin(), devices.end(), [&](const sim::Device& d) {
          return SameText(d.driverInf, name);
        });
        // A package that a device still uses is kept unless /force is given; the refusal also
        // leaves the tree unchanged.
        if (inUse && !force) {
          result = ERROR_ACCESS_DENIED;
          return false;
        }
        // With /force the devices stay in the tree but no longer name a driver.
        for (auto& d : devices)
          if (SameText(d.driverInf, name)) d.driverInf.clear();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // The note has to go too: deleting the highest package frees its number, and a later
        // package under that number must not find the old folder.
        std::filesystem::remove(path.string() + ".source", ec);
        result = ERROR_SUCCESS;
        return true;
      }
      return false;
    });
    return result;
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace detail

namespace sim {

std::vector<Device> Devices() { return ReadTree(); }

void AddDevice(const Device& device) {
  UpdateTree([&](std::vector<Device>& devices) {
    // Appended without a check for an existing instance id; unique ids are up to the caller.
    devices.push_back(device);
    return true;
  });
}

bool RemoveDevice(const std::string& instanceId) {
  return UpdateTree([&](std::vector<Device>& devices) {
    // Removes each device with that id; if there was none, the update is refused and the call
    // returns false.
    return std::erase_if(devices,
                         [&](const Device& d) { return SameText(d.instanceId, instanceId); }) > 0;
  });
}

std::vector<std::string> PublishedInfs() {
  std::vector<std::string> names;
  // In the order of the package numbers, not of the names.
  for (const auto& [number, path] : Published()) names.push_back(path.filename().string());
  return names;
}

void SetRebootRequired(bool required) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // Reported by later driver updates until it is changed or a reset clears it.
  s.rebootRequired = required;
}

}  // namespace sim
}  // namespace win32
