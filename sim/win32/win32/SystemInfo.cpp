#include <unistd.h>

#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/SystemInfoSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Machine.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace detail {
namespace {

StoreFile& MachineFile() {
  static StoreFile file("machine.json");
  return file;
}

nlohmann::json Parse(const std::string& text) {
  auto j = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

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

nlohmann::json MachineFact(std::string_view key) {
  const auto text = MachineFile().Read();
  if (!text) return nullptr;
  const auto j = Parse(*text);
  const auto it = j.find(key);
  return it == j.end() ? nlohmann::json() : *it;
}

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

std::string MachineSid() {
  const auto pinned = MachineFact("machineSid");
  if (pinned.is_string()) return pinned.get<std::string>();
  // Three sub-authorities from a digest of the machine id: the same id gives the same SID.
  const std::string id = sim::MachineId();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  std::string sid = "S-1-5-21";
  for (int i = 0; i < 3; ++i) {
    uint32_t part;
    std::memcpy(&part, digest + 4 * i, sizeof part);
    sid += "-" + std::to_string(part);
  }
  return sid;
}

}  // namespace detail

namespace {

std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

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
  for (long i = 0; i < 64 && static_cast<long>(out.size()) < online; ++i) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(i);
    if (!std::filesystem::exists(dir)) break;
    if (ReadFirstLine((dir + "/online").c_str()) == "0") continue;
    const std::string core = ReadFirstLine((dir + "/topology/core_id").c_str());
    const std::string package = ReadFirstLine((dir + "/topology/physical_package_id").c_str());
    // Without topology every logical processor counts as a core of its own.
    out.push_back({package.empty() ? 0u : static_cast<DWORD>(std::stoul(package)),
                   core.empty() ? static_cast<DWORD>(i) : static_cast<DWORD>(std::stoul(core))});
  }
  if (out.empty()) {
    for (long i = 0; i < std::min(online, 64L); ++i) out.push_back({0, static_cast<DWORD>(i)});
  }
  return out;
}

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

std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> ProcessorRecords() {
  const auto logical = CurrentProcessors();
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
    return &out.back();
  };
  for (const auto& [key, mask] : cores) {
    auto* record = add(mask, RelationProcessorCore);
    if ((mask & (mask - 1)) != 0) record->ProcessorCore.Flags = LTP_PC_SMT;
  }
  for (const auto& [key, mask] : packages) add(mask, RelationProcessorPackage);
  if (all) add(all, RelationNumaNode)->NumaNode.NodeNumber = 0;
  return out;
}

// Copies the name out by the rules both calls share; `tooSmall` is the error of a short buffer.
BOOL NameOut(detail::ApiCall& call, const std::string& name, LPWSTR buffer, DWORD* size,
             DWORD tooSmall) {
  if (!size) return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string wide = detail::ToUtf16(name);
  if (!buffer || *size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    return call.FailBool(tooSmall);
  }
  detail::CopyOut(wide, buffer, *size);
  *size = static_cast<DWORD>(wide.size());
  return call.Return(TRUE);
}

}  // namespace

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
      name = names.domainDns.empty() ? names.computer : names.computer + "." + names.domainDns;
      break;
    default:
      return call.FailBool(ERROR_INVALID_PARAMETER);
  }
  return NameOut(call, name, buffer, size, ERROR_MORE_DATA);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  detail::ApiCall call("GetSystemInfo");
  if (!info) return;
  const auto logical = CurrentProcessors();
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFEFFFF});
  info->dwNumberOfProcessors = static_cast<DWORD>(logical.size());
  info->dwActiveProcessorMask =
      logical.size() >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << logical.size()) - 1;
  info->dwProcessorType = PROCESSOR_AMD_X8664;
  info->dwAllocationGranularity = 0x10000;
  info->wProcessorLevel = 6;
}

BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length) {
  detail::ApiCall call("GetLogicalProcessorInformation");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!length) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto records = ProcessorRecords();
  const DWORD needed = static_cast<DWORD>(records.size() * sizeof(records[0]));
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
    if (!j.contains("machineId") || !j["machineId"].is_string()) j["machineId"] = RandomId();
    id = j["machineId"].get<std::string>();
    text = j.dump(1);
    return true;
  });
  return id;
}

void SetMachineId(const std::string& id) { detail::SetMachineFact("machineId", id); }

std::string MachineSid() { return detail::MachineSid(); }

void SetMachineSid(const std::optional<std::string>& sid) {
  detail::SetMachineFact("machineSid", sid ? nlohmann::json(*sid) : nlohmann::json());
}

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
