/*
 * Answers queries about the machine: its names, SID, processors, processor times and versions.
 * Most of the state is a set of JSON facts in machine.json, which the sim setters write and the
 * API functions look up at each call; a fact that is not set gives way to the Linux host or to a
 * default. Scripted processor times are the exception and live in this process only. File versions
 * come from a fact, from the simulated OS version for kernel32.dll, or from a section of an ELF
 * file, and are packed into a version block that VerQueryValueW later picks apart.
 */
#include <elf.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/Files.h"
#include "win32/SystemInfoSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Machine.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace detail {
namespace {

// The one store behind names, facts and the generated machine id, so they all share a file and a
// version.
StoreFile& MachineFile() {
  static auto* file = new StoreFile("machine.json");  // outlives exiting threads' calls
  return *file;
}

// The false argument turns parse exceptions off, and whatever is not an object becomes an empty
// one. Empty text, broken text and "[1]" all give {}, so callers can look up keys without checking
// first.
nlohmann::json Parse(const std::string& text) {
  auto j = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// value() throws when a key holds another type than asked for. One such key gives up all four
// names for the defaults, so that no half-read set is returned.
MachineNames FromJson(const nlohmann::json& j) {
  MachineNames names;
  try {
    names.computer = j.value("computerName", names.computer);
    names.domainNetBios = j.value("domain", "");
    names.domainDns = j.value("dnsDomain", "");
    names.domainSid = j.value("domainSid", "");
  } catch (const nlohmann::json::exception&) {
    return MachineNames{};
  }
  return names;
}

}  // namespace

MachineNames ReadMachineNames() { return FromJson(Parse(MachineFile().Read().value_or(""))); }

// Replaces only the four name keys in the parsed object. The other facts in the same file, such as
// "osVersion" or "machineSid", are written back as they were.
void UpdateMachineNames(const std::function<void(MachineNames&)>& change) {
  MachineFile().Update([&](std::string& text) {
    auto j = Parse(text);
    MachineNames names = FromJson(j);
    change(names);
    j["computerName"] = names.computer;
    j["domain"] = names.domainNetBios;
    j["dnsDomain"] = names.domainDns;
    j["domainSid"] = names.domainSid;
    text = j.dump(1);
    return true;
  });
}

namespace {

// Shared and const, so that holders of the kept facts need no copy of their own and cannot change
// them for others.
std::shared_ptr<const nlohmann::json> KeptFacts(const std::string& text) {
  return std::make_shared<const nlohmann::json>(Parse(text));
}

// The file as parsed and its version, kept while the file stays the same: facts are looked up
// on hot paths (the machine's SID for every session look-up). Null when it cannot be read.
std::shared_ptr<const nlohmann::json> MachineFacts(uint64_t& version) {
  auto facts = MachineFile().ReadParsed<nlohmann::json, KeptFacts>(&version);
  return facts ? std::move(*facts) : nullptr;
}

}  // namespace

// A file that cannot be read, a missing key and a stored null all come back as JSON null, so
// callers test for the type they need. The value is a copy and outlives the kept facts.
nlohmann::json MachineFact(std::string_view key) {
  uint64_t version = 0;
  const auto facts = MachineFacts(version);
  if (!facts) return nullptr;
  const auto it = facts->find(key);
  return it == facts->end() ? nlohmann::json() : *it;
}

// A null value removes the key, which brings back the fallback its reader uses. The result is the
// store's answer to the update.
bool SetMachineFact(std::string_view key, const nlohmann::json& value) {
  return MachineFile().Update([&](std::string& text) {
    auto j = Parse(text);
    if (value.is_null()) {
      j.erase(std::string(key));
    } else {
      j[std::string(key)] = value;
    }
    text = j.dump(1);
    return true;
  });
}

namespace {

std::string DeriveMachineSid() {
  const auto pinned = MachineFact("machineSid");
  // A pinned SID wins over the derived one and is passed on without a check of its form.
  if (pinned.is_string()) return pinned.get<std::string>();
  // Three sub-authorities from a digest of the machine id: the same id gives the same SID.
  const std::string id = sim::MachineId();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  std::string sid = "S-1-5-21";
  for (int i = 0; i < 3; ++i) {
    uint32_t part;
    // Takes digest bytes 0-3, 4-7 and 8-11 in turn, in the host's byte order. Copying avoids a
    // misaligned read. On a little-endian host the bytes 05 01 00 00 give 261, which adds "-261".
    std::memcpy(&part, digest + 4 * i, sizeof part);
    sid += "-" + std::to_string(part);
  }
  return sid;
}

}  // namespace

// Compares the version of the facts with the one the kept SID was made from, and derives again
// when they differ. When the facts cannot be read there is no version to compare, so nothing is
// kept and each call derives.
std::string MachineSid() {
  // Derived once per version of the facts: the session table's defaults ask for it on every look.
  struct Kept {
    std::mutex mutex;
    // The all-ones start value stands for nothing derived yet.
    uint64_t version = ~uint64_t{0};
    std::string sid;
  };
  static auto* kept = new Kept;  // outlives exiting threads' calls
  uint64_t version = ~uint64_t{0};
  const auto facts = MachineFacts(version);
  if (facts) {
    std::lock_guard lock(kept->mutex);
    if (kept->version == version) return kept->sid;
  }
  // Runs without the lock, so two threads may both derive. The version kept below was read before
  // this call: a fact that changes in between leaves an older version in place, and the next call
  // derives again instead of holding on to an outdated SID.
  const std::string sid = DeriveMachineSid();
  if (facts) {
    std::lock_guard lock(kept->mutex);
    kept->version = version;
    kept->sid = sid;
  }
  return sid;
}

}  // namespace detail

namespace {

// A file that is missing or cannot be read gives an empty string, which callers take as no value.
std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Each digit uses four random bits, so the id has 128 bits in 32 lowercase hex digits, the form of
// /etc/machine-id.
std::string RandomId() {
  std::random_device random;
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += hex[random() & 0xF];
  return id;
}

// A logical processor: its package and its core within the package.
struct Logical {
  DWORD package;
  DWORD core;
};

std::vector<Logical> SysfsProcessors() {
  std::vector<Logical> out;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Stops at 64 because a processor is later one bit of a 64-bit mask. Offline processors use up a
  // number but do not count: with three online and cpu1 offline, cpu0, cpu2 and cpu3 are listed.
  for (long i = 0; i < 64 && static_cast<long>(out.size()) < online; ++i) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(i);
    if (!std::filesystem::exists(dir)) break;
    // Only an explicit "0" means offline. The file is often absent for cpu0, and the empty line
    // read then counts as online.
    if (ReadFirstLine((dir + "/online").c_str()) == "0") continue;
    const std::string core = ReadFirstLine((dir + "/topology/core_id").c_str());
    const std::string package = ReadFirstLine((dir + "/topology/physical_package_id").c_str());
    // Without topology every logical processor counts as a core of its own.
    out.push_back({package.empty() ? 0u : static_cast<DWORD>(std::stoul(package)),
                   core.empty() ? static_cast<DWORD>(i) : static_cast<DWORD>(std::stoul(core))});
  }
  // Without the sysfs directories each online processor becomes a core of its own in package 0.
  if (out.empty()) {
    for (long i = 0; i < std::min(online, 64L); ++i) out.push_back({0, static_cast<DWORD>(i)});
  }
  return out;
}

// A scripted "processors" fact replaces the host's layout as a whole; counts it leaves out are 1.
// Threads vary fastest, so 1 package with 2 cores of 2 threads gives {0,0}, {0,0}, {0,1}, {0,1}.
// Each loop also stops at 64 entries, the width of the masks.
std::vector<Logical> CurrentProcessors() {
  const auto fact = detail::MachineFact("processors");
  if (!fact.is_object()) return SysfsProcessors();
  const DWORD packages = fact.value("packages", DWORD{1});
  const DWORD cores = fact.value("coresPerPackage", DWORD{1});
  const DWORD threads = fact.value("threadsPerCore", DWORD{1});
  std::vector<Logical> out;
  for (DWORD p = 0; p < packages && out.size() < 64; ++p)
    for (DWORD c = 0; c < cores && out.size() < 64; ++c)
      for (DWORD t = 0; t < threads && out.size() < 64; ++t) out.push_back({p, c});
  return out;
}

// A processor's position in the list is its bit in the masks. With 2 packages of 1 core and 2
// threads the core masks are 0x3 and 0xC, the package masks are the same and the node mask is 0xF.
// That makes five records: cores first, then packages, then the node.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> ProcessorRecords() {
  const auto logical = CurrentProcessors();
  // The key needs the package too, as core numbers repeat from package to package; without it,
  // equal cores of two packages would merge.
  std::map<std::pair<DWORD, DWORD>, ULONG_PTR> cores;
  std::map<DWORD, ULONG_PTR> packages;
  ULONG_PTR all = 0;
  for (size_t i = 0; i < logical.size(); ++i) {
    const ULONG_PTR bit = ULONG_PTR{1} << i;
    cores[{logical[i].package, logical[i].core}] |= bit;
    packages[logical[i].package] |= bit;
    all |= bit;
  }
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> out;
  auto add = [&](ULONG_PTR mask, LOGICAL_PROCESSOR_RELATIONSHIP relationship) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION record;
    std::memset(&record, 0, sizeof record);
    record.ProcessorMask = mask;
    record.Relationship = relationship;
    out.push_back(record);
    // The pointer holds only until the next add, which may move the records, so callers use it at
    // once.
    return &out.back();
  };
  for (const auto& [key, mask] : cores) {
    auto* record = add(mask, RelationProcessorCore);
    // Clearing the lowest set bit leaves something only when the core has more than one thread:
    // 0x3 & 0x2 is 2, while 0x4 & 0x3 is 0.
    if ((mask & (mask - 1)) != 0) record->ProcessorCore.Flags = LTP_PC_SMT;
  }
  for (const auto& [key, mask] : packages) add(mask, RelationProcessorPackage);
  // The whole machine is one NUMA node, whatever the number of packages.
  if (all) add(all, RelationNumaNode)->NumaNode.NodeNumber = 0;
  return out;
}

// Copies the name out by the rules both calls share; `tooSmall` is the error of a short buffer.
BOOL NameOut(detail::ApiCall& call, const std::string& name, LPWSTR buffer, DWORD* size,
             DWORD tooSmall) {
  if (!size) return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string wide = detail::ToUtf16(name);
  // On failure the size counts the terminator, on success it does not. "HOST" needs 5: a size of 4
  // fails and becomes 5, and a size of 5 succeeds and becomes 4. Lengths are in UTF-16 units, so
  // they are taken after the conversion.
  if (!buffer || *size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    return call.FailBool(tooSmall);
  }
  detail::CopyOut(wide, buffer, *size);
  *size = static_cast<DWORD>(wide.size());
  return call.Return(TRUE);
}

}  // namespace

// Differs from GetComputerNameExW in the error for a short buffer: ERROR_BUFFER_OVERFLOW here,
// ERROR_MORE_DATA there. Callers that ask for the size first depend on it.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
  detail::ApiCall call("GetComputerNameW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  return NameOut(call, detail::ReadMachineNames().computer, buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size) {
  detail::ApiCall call("GetComputerNameExW", {}, "format " + std::to_string(format));
  if (auto code = call.Fault()) return call.FailBool(*code);
  const auto names = detail::ReadMachineNames();
  std::string name;
  // Physical and plain formats answer alike. Without a DNS domain, the domain formats succeed with
  // an empty name if there is room for the terminator.
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = names.computer;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      name = names.domainDns;
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      // Without a domain the bare computer name is the full one, so no trailing dot appears.
      name = names.domainDns.empty() ? names.computer : names.computer + "." + names.domainDns;
      break;
    default:
      return call.FailBool(ERROR_INVALID_PARAMETER);
  }
  return NameOut(call, name, buffer, size, ERROR_MORE_DATA);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  detail::ApiCall call("GetSystemInfo");
  // The function returns nothing, so it has no way to report an error and leaves a null pointer
  // alone.
  if (!info) return;
  const auto logical = CurrentProcessors();
  // Fields not set below stay 0.
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFEFFFF});
  info->dwNumberOfProcessors = static_cast<DWORD>(logical.size());
  // Shifting a 64-bit value by 64 is undefined, so a full list gets all ones directly. Four
  // processors give (1 << 4) - 1 = 0xF.
  info->dwActiveProcessorMask =
      logical.size() >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << logical.size()) - 1;
  info->dwProcessorType = PROCESSOR_AMD_X8664;
  info->dwAllocationGranularity = 0x10000;
  info->wProcessorLevel = 6;
}

namespace {

// Unlike the facts in machine.json, scripted times are seen by this process alone.
std::mutex gSystemTimesMutex;
std::optional<sim::SystemTimes> gSystemTimes;  // guarded by gSystemTimesMutex

// The first line of /proc/stat: every processor's ticks by state, turned into 100 ns units.
std::optional<sim::SystemTimes> ProcStatTimes() {
  std::ifstream in("/proc/stat");
  std::string label;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  // A line with fewer than eight counters fails as a whole, and the label must be the total's
  // "cpu", not that of one processor such as "cpu0".
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) ||
      label != "cpu")
    return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // There are 10,000,000 units of 100 ns in a second. At 100 ticks a second, 250 ticks give
  // 25,000,000 units, or 2.5 s. Multiplying before dividing keeps the part below a second.
  const auto units = [hz](uint64_t ticks) { return ticks * 10'000'000u / uint64_t(hz); };
  sim::SystemTimes t;
  t.idle = units(idle + iowait);
  // Windows counts idle time as part of kernel time, so callers get the busy time as kernel + user
  // - idle. Leaving idle out here would make that sum too small.
  t.kernel = units(system + irq + softirq + steal) + t.idle;
  t.user = units(user + nice);
  return t;
}

// A null output is skipped, so a caller may ask for only some of the times. The value is split
// into halves: 0x100000002 gives high 1 and low 2.
void PutFileTime(FILETIME* out, uint64_t value) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

}  // namespace

BOOL GetSystemTimes(FILETIME* idleTime, FILETIME* kernelTime, FILETIME* userTime) {
  detail::ApiCall call("GetSystemTimes");
  if (auto code = call.Fault()) return call.FailBool(*code);
  std::optional<sim::SystemTimes> times;
  {
    // The lock covers only the copy, so /proc/stat is read without it.
    std::lock_guard lock(gSystemTimesMutex);
    times = gSystemTimes;
  }
  if (!times) times = ProcStatTimes();
  if (!times) return call.FailBool(ERROR_NOT_SUPPORTED);
  PutFileTime(idleTime, times->idle);
  PutFileTime(kernelTime, times->kernel);
  PutFileTime(userTime, times->user);
  return call.Return(TRUE);
}

BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length) {
  detail::ApiCall call("GetLogicalProcessorInformation");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!length) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto records = ProcessorRecords();
  const DWORD needed = static_cast<DWORD>(records.size() * sizeof(records[0]));
  // Supports the usual two calls: the first, with length 0 or no buffer, fails and leaves the size
  // needed in `length`; the second passes a buffer of that size. The length is in bytes, not
  // records.
  if (*length < needed || (!buffer && needed > 0)) {
    *length = needed;
    return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  }
  if (needed) std::memcpy(buffer, records.data(), needed);
  *length = needed;
  return call.Return(TRUE);
}

namespace sim {

void SetComputerName(const std::string& name) {
  detail::UpdateMachineNames([&](detail::MachineNames& names) { names.computer = name; });
}

// Looks for a scripted id, then the host's, and only then makes one. Later calls find the
// generated id as the "machineId" fact.
std::string MachineId() {
  const auto fact = detail::MachineFact("machineId");
  if (fact.is_string()) return fact.get<std::string>();
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const std::string id = ReadFirstLine(path);
    if (!id.empty()) return id;
  }
  // No id on this machine: make one and keep it, so that it stays the same.
  std::string id;
  detail::MachineFile().Update([&](std::string& text) {
    auto j = detail::Parse(text);
    // Looks again in the text the update works on, so that an id stored since the look-up above is
    // kept rather than replaced.
    if (!j.contains("machineId") || !j["machineId"].is_string()) j["machineId"] = RandomId();
    id = j["machineId"].get<std::string>();
    text = j.dump(1);
    return true;
  });
  return id;
}

// Also changes the derived machine SID, unless "machineSid" is pinned.
void SetMachineId(const std::string& id) { detail::SetMachineFact("machineId", id); }

std::string MachineSid() { return detail::MachineSid(); }

// nullopt turns into JSON null, which removes the pin, and the SID is derived from the machine id
// again.
void SetMachineSid(const std::optional<std::string>& sid) {
  detail::SetMachineFact("machineSid", sid ? nlohmann::json(*sid) : nlohmann::json());
}

// nullopt brings back the host's times from /proc/stat.
void SetSystemTimes(const std::optional<SystemTimes>& times) {
  std::lock_guard lock(gSystemTimesMutex);
  gSystemTimes = times;
}

// nullopt removes the fact, so the host's own layout is reported again.
void SetProcessors(const std::optional<Processors>& processors) {
  if (!processors) {
    detail::SetMachineFact("processors", nullptr);
    return;
  }
  detail::SetMachineFact("processors", {{"packages", processors->packages},
                                        {"coresPerPackage", processors->coresPerPackage},
                                        {"threadsPerCore", processors->threadsPerCore}});
}

}  // namespace sim
}  // namespace win32

// ---- Versions -----------------------------------------------------------------------------

namespace win32 {
namespace {

// ---- Version blocks -----------------------------------------------------------------------

// The layout of a version resource's root: a header, the key "VS_VERSION_INFO", padding to a
// 32-bit boundary and the fixed file information (absent when the value length is 0).
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";
// Three words: the length of the whole block, the length of the value and the type.
constexpr size_t kHeaderSize = 3 * sizeof(WORD);
// Rounds up to a multiple of 4. The key takes 15 characters and a terminator, 32 bytes; 6 + 32 =
// 38, which becomes 40.
constexpr size_t kValueOffset = (kHeaderSize + sizeof(kVersionKey) + 3) & ~size_t{3};
// An ELF file carries its VS_FIXEDFILEINFO in this section; VersionBlockOf reads it.
constexpr char kElfSection[] = ".zarn_version";

// Packs two 16-bit parts into one number with the more significant part on top: 10.2 becomes
// 0x000A0002. Ls does the same with build and revision.
DWORD Ms(const sim::VersionNumber& v) { return DWORD{v.major} << 16 | v.minor; }
DWORD Ls(const sim::VersionNumber& v) { return DWORD{v.build} << 16 | v.revision; }

VS_FIXEDFILEINFO FixedInfo(const sim::FileVersion& version, DWORD fileType) {
  VS_FIXEDFILEINFO info{};
  info.dwSignature = VS_FFI_SIGNATURE;
  info.dwStrucVersion = VS_FFI_STRUCVERSION;
  info.dwFileVersionMS = Ms(version.file);
  info.dwFileVersionLS = Ls(version.file);
  info.dwProductVersionMS = Ms(version.product);
  info.dwProductVersionLS = Ls(version.product);
  info.dwFileFlagsMask = 0x3F;
  info.dwFileOS = VOS_NT_WINDOWS32;
  info.dwFileType = fileType;
  return info;
}

// Builds the block from zeros, so the padding after the key needs no step of its own. With fixed
// information it is 40 + 52 = 92 bytes; with a null `info` it is the 40 bytes of header and key,
// and a value length of 0.
std::vector<BYTE> Block(const VS_FIXEDFILEINFO* info) {
  std::vector<BYTE> block(kValueOffset + (info ? sizeof(VS_FIXEDFILEINFO) : 0), 0);
  const WORD header[3] = {static_cast<WORD>(block.size()),
                          static_cast<WORD>(info ? sizeof(VS_FIXEDFILEINFO) : 0), 0};
  std::memcpy(block.data(), header, sizeof header);
  std::memcpy(block.data() + kHeaderSize, kVersionKey, sizeof kVersionKey);
  if (info) std::memcpy(block.data() + kValueOffset, info, sizeof *info);
  return block;
}

// Writes an array in the fixed order major, minor, build, revision; VersionFromJson reads it back
// by position, so both have to change together.
nlohmann::json ToJson(const sim::VersionNumber& v) {
  return {v.major, v.minor, v.build, v.revision};
}

sim::VersionNumber VersionFromJson(const nlohmann::json& j) {
  sim::VersionNumber v;
  // Anything but an array of four gives the default version instead of an error.
  if (!j.is_array() || j.size() != 4) return v;
  v.major = j[0].get<WORD>();
  v.minor = j[1].get<WORD>();
  v.build = j[2].get<WORD>();
  v.revision = j[3].get<WORD>();
  return v;
}

// Each scripted file's version is a fact of its own.
std::string FileVersionKey(const std::string& path) {
  // Normalising makes "/a/./b" and "/a/b" one key for writer and reader. It works on the text
  // alone, so links are not followed and the file need not exist.
  return "fileVersion:" + std::filesystem::path(path).lexically_normal().string();
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// True for kernel32.dll directly in the system directory. The file name is compared without regard
// to case, the directory exactly.
bool IsKernel32(const std::filesystem::path& path) {
  WCHAR buffer[1024];
  const UINT n = GetSystemDirectoryW(buffer, 1024);
  // 0 is a failure, and a result as large as the buffer is the size needed rather than the length
  // of a text that was written.
  if (n == 0 || n >= 1024) return false;
  return path.lexically_normal().parent_path() ==
             std::filesystem::path(detail::ToUtf8({buffer, n})).lexically_normal() &&
         Lower(path.filename().string()) == "kernel32.dll";
}

// The contents of a section of a 64-bit little-endian ELF file; nullopt when the file is not
// one or has no such section.
std::optional<std::vector<BYTE>> ReadElfSection(const std::string& path, std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return std::nullopt;
  // The entry size must match Elf64_Shdr because the section table is read in one piece. The last
  // test also turns away a file without sections, so the index of the name table is always valid
  // below.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  in.seekg(static_cast<std::streamoff>(header.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()),
               static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
    return std::nullopt;
  const auto readBytes = [&](const Elf64_Shdr& s,
                             size_t limit) -> std::optional<std::vector<BYTE>> {
    // A NOBITS section takes no space in the file, so there is nothing to read. The size comes
    // from the file and is held to the limit before memory is set aside for it. An empty section
    // gives an empty vector, not nullopt, and VersionBlockOf tells the two apart.
    if (s.sh_type == SHT_NOBITS || s.sh_size > limit) return std::nullopt;
    std::vector<BYTE> bytes(s.sh_size);
    in.seekg(static_cast<std::streamoff>(s.sh_offset));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
      return std::nullopt;
    return bytes;
  };
  const auto names = readBytes(sections[header.e_shstrndx], size_t{1} << 24);
  if (!names) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    // A name offset beyond the name table is skipped. strnlen stops at the table's end even if the
    // last name has no terminator.
    if (s.sh_name >= names->size()) continue;
    const char* begin = reinterpret_cast<const char*>(names->data()) + s.sh_name;
    const size_t length = strnlen(begin, names->size() - s.sh_name);
    if (std::string_view(begin, length) == name) return readBytes(s, 4096);
  }
  return std::nullopt;
}

// The version block of a file, or the error GetFileVersionInfoSizeW reports.
DWORD VersionBlockOf(std::string path, std::vector<BYTE>& block) {
  // A scripted version comes first, so it also covers paths where no file exists and can replace
  // that of kernel32.dll.
  const auto scripted = detail::MachineFact(FileVersionKey(path));
  if (scripted.is_object()) {
    const sim::FileVersion version{VersionFromJson(scripted.value("file", nlohmann::json())),
                                   VersionFromJson(scripted.value("product", nlohmann::json()))};
    const VS_FIXEDFILEINFO info = FixedInfo(version, VFT_APP);
    block = Block(&info);
    return ERROR_SUCCESS;
  }
  // The DLL reports the simulated OS version as both file and product version, so programs that
  // read the OS version from it agree with VerifyVersionInfoW.
  if (IsKernel32(path)) {
    const sim::OsVersion os = sim::GetOsVersion();
    const sim::VersionNumber number{os.major, os.minor, os.build, os.revision};
    const VS_FIXEDFILEINFO info = FixedInfo({number, number}, VFT_DLL);
    block = Block(&info);
    return ERROR_SUCCESS;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return ERROR_FILE_NOT_FOUND;
  const auto section = ReadElfSection(path, kElfSection);
  if (!section) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  // An empty section stands for a version resource without fixed information: the call succeeds,
  // but the block's value length is 0.
  if (section->empty()) {
    block = Block(nullptr);
    return ERROR_SUCCESS;
  }
  VS_FIXEDFILEINFO info{};
  // The size is checked before the copy and the signature after it; a section that fails either is
  // reported as bad resource data, not as a missing resource.
  if (section->size() != sizeof info) return ERROR_RESOURCE_DATA_NOT_FOUND;
  std::memcpy(&info, section->data(), sizeof info);
  if (info.dwSignature != VS_FFI_SIGNATURE) return ERROR_RESOURCE_DATA_NOT_FOUND;
  block = Block(&info);
  return ERROR_SUCCESS;
}

// ---- Version comparison -------------------------------------------------------------------

BYTE ConditionOf(ULONGLONG mask, DWORD type) {
  for (int bit = 0; bit < 8; ++bit)
    if (type == (DWORD{1} << bit)) return static_cast<BYTE>((mask >> (3 * bit)) & 7);
  return 0;
}

// The 64-bit parameters hold every DWORD without a change of sign. Codes other than the five
// comparisons are never met.
bool Meets(BYTE condition, int64_t actual, int64_t wanted) {
  switch (condition) {
    case VER_EQUAL:
      return actual == wanted;
    case VER_GREATER:
      return actual > wanted;
    case VER_GREATER_EQUAL:
      return actual >= wanted;
    case VER_LESS:
      return actual < wanted;
    case VER_LESS_EQUAL:
      return actual <= wanted;
    default:
      return false;
  }
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  detail::ApiCall call("GetFileVersionInfoSizeW");
  if (handle) *handle = 0;
  std::string path;
  DWORD e = detail::FilePath(fileName, path);
  call.SetSubject(path);
  if (auto code = call.Fault()) e = *code;
  std::vector<BYTE> block;
  // The block is built only when there is no error so far; the assignment inside the condition
  // keeps its error for SetLastError. A return of 0 is how the caller sees the failure.
  if (e || (e = VersionBlockOf(path, block))) {
    SetLastError(e);
    return call.Return(DWORD{0});
  }
  return call.Return(static_cast<DWORD>(block.size()));
}

// Builds the block anew instead of using anything from the size call, so a version that changed in
// between shows up here. A buffer that is too small gets nothing, not a part of the block.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID data) {
  detail::ApiCall call("GetFileVersionInfoW");
  std::string path;
  DWORD e = detail::FilePath(fileName, path);
  call.SetSubject(path);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (e) return call.FailBool(e);
  if (!data) return call.FailBool(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> block;
  if ((e = VersionBlockOf(path, block))) return call.FailBool(e);
  if (size < block.size()) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(data, block.data(), block.size());
  return call.Return(TRUE);
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  detail::ApiCall call("VerQueryValueW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!block || !subBlock || !buffer || !length) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto* bytes = static_cast<const BYTE*>(block);
  WORD header[3];
  std::memcpy(header, bytes, sizeof header);
  // Tells a version block by its length, at least the 40 bytes up to the value, and by its key
  // with the terminator.
  if (header[0] < kValueOffset ||
      std::memcmp(bytes + kHeaderSize, kVersionKey, sizeof kVersionKey) != 0)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string name = detail::FromWide(subBlock);
  call.SetSubject(detail::ToUtf8(name));
  // Only the root "\" is answered; other sub-blocks, such as string tables, are reported as not
  // modelled.
  if (name != u"\\") {
    call.Unmodelled("sub-block " + detail::ToUtf8(name));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  *buffer = const_cast<BYTE*>(bytes + kValueOffset);
  *length = header[1];
  // The result points into the caller's block and lives only as long as that does. A block without
  // fixed information also succeeds, with length 0, so callers must look at the length before they
  // read the structure.
  return call.Return(TRUE);
}

// Built up call by call, each taking the mask the last one returned. Type 2 with condition 3 on an
// empty mask gives 3 << 3 = 0x18.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  for (int bit = 0; bit < 8; ++bit) {
    if (!(typeMask & (DWORD{1} << bit))) continue;
    // Clears the old three bits first; otherwise a second condition for the same type would mix
    // with the first.
    conditionMask &= ~(ULONGLONG{7} << (3 * bit));
    conditionMask |= ULONGLONG{condition & 7u} << (3 * bit);
  }
  return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* versionInfo, DWORD typeMask, ULONGLONG conditionMask) {
  detail::ApiCall call("VerifyVersionInfoW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!versionInfo || typeMask == 0 || (typeMask & ~DWORD{0xFF}))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  if (typeMask & VER_SUITENAME) {
    call.Unmodelled("VER_SUITENAME");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // Each requested type needs one of the comparisons from VER_EQUAL to VER_LESS_EQUAL. Checking
  // them all up front means a forgotten condition is a parameter error, not a version that does
  // not match.
  for (int bit = 0; bit < 8; ++bit) {
    const DWORD type = DWORD{1} << bit;
    if ((typeMask & type) && (ConditionOf(conditionMask, type) < VER_EQUAL ||
                              ConditionOf(conditionMask, type) > VER_LESS_EQUAL))
      return call.FailBool(ERROR_INVALID_PARAMETER);
  }
  const sim::OsVersion os = sim::GetOsVersion();
  bool met = true;
  // Major, minor and the service pack as one version: the first item that differs decides,
  // with its own condition; when all are equal, the least significant item's condition does.
  const struct {
    DWORD type;
    int64_t actual;
    int64_t wanted;
  } versionItems[] = {
      {VER_MAJORVERSION, os.major, versionInfo->dwMajorVersion},
      {VER_MINORVERSION, os.minor, versionInfo->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, os.servicePackMajor, versionInfo->wServicePackMajor},
      {VER_SERVICEPACKMINOR, os.servicePackMinor, versionInfo->wServicePackMinor},
  };
  BYTE lastCondition = 0;
  bool decided = false;
  for (const auto& item : versionItems) {
    if (!(typeMask & item.type)) continue;
    lastCondition = ConditionOf(conditionMask, item.type);
    // For OS 10.0 against a wanted 6.1 with VER_GREATER_EQUAL, the major numbers differ and 10 >=
    // 6 decides. The minor numbers, 0 and 1, are not compared; item by item the test would fail.
    if (item.actual != item.wanted) {
      met = Meets(lastCondition, item.actual, item.wanted);
      decided = true;
      break;
    }
  }
  // Comparing 0 with 0 asks whether the condition accepts equality: true for VER_EQUAL and the two
  // "or equal" ones, false for VER_GREATER and VER_LESS. A condition of 0 means that no version
  // item was requested, and `met` stays true.
  if (!decided && lastCondition) met = Meets(lastCondition, 0, 0);
  // Build, platform and product type stand outside that order, and each must hold by itself. A
  // newer major version does not make up for a build number that is too low.
  if (typeMask & VER_BUILDNUMBER)
    met = met &&
          Meets(ConditionOf(conditionMask, VER_BUILDNUMBER), os.build, versionInfo->dwBuildNumber);
  if (typeMask & VER_PLATFORMID)
    met = met && Meets(ConditionOf(conditionMask, VER_PLATFORMID), VER_PLATFORM_WIN32_NT,
                       versionInfo->dwPlatformId);
  if (typeMask & VER_PRODUCT_TYPE)
    met = met && Meets(ConditionOf(conditionMask, VER_PRODUCT_TYPE), os.productType,
                       versionInfo->wProductType);
  if (!met) return call.FailBool(ERROR_OLD_WIN_VERSION);
  return call.Return(TRUE);
}

namespace sim {

// Members missing from the fact keep the defaults of OsVersion, so a partial fact changes only
// what it names.
OsVersion GetOsVersion() {
  const auto j = detail::MachineFact("osVersion");
  OsVersion v;
  if (!j.is_object()) return v;
  v.major = j.value("major", v.major);
  v.minor = j.value("minor", v.minor);
  v.build = j.value("build", v.build);
  v.revision = j.value("revision", v.revision);
  v.servicePackMajor = j.value("servicePackMajor", v.servicePackMajor);
  v.servicePackMinor = j.value("servicePackMinor", v.servicePackMinor);
  v.productType = j.value("productType", v.productType);
  return v;
}

// Replaces the fact as a whole. To change one member, start from GetOsVersion, or the others go to
// whatever `v` holds.
void SetOsVersion(const OsVersion& v) {
  detail::SetMachineFact("osVersion", {{"major", v.major},
                                       {"minor", v.minor},
                                       {"build", v.build},
                                       {"revision", v.revision},
                                       {"servicePackMajor", v.servicePackMajor},
                                       {"servicePackMinor", v.servicePackMinor},
                                       {"productType", v.productType}});
}

// The path has to be in the form that detail::FilePath produces, since the API functions look the
// fact up under that.
void SetFileVersion(const std::string& path, const FileVersion& version) {
  detail::SetMachineFact(FileVersionKey(path),
                         {{"file", ToJson(version.file)}, {"product", ToJson(version.product)}});
}

}  // namespace sim
}  // namespace win32
