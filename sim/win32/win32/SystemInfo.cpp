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
  return Parse(MachineFile().Read().value_or("")).value(key, nlohmann::json());
}

bool SetMachineFact(std::string_view key, const nlohmann::json& value) {
  return MachineFile().Update([&](std::string& text) {
    auto j = Parse(text);
    if (value.is_null())
      j.erase(std::string(key));
    else
      j[std::string(key)] = value;
    text = j.dump(1);
    return true;
  });
}

}  // namespace detail

namespace {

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

namespace sim {

void SetComputerName(const std::string& name) {
  detail::UpdateMachineNames([&](detail::MachineNames& names) { names.computer = name; });
}

}  // namespace sim
}  // namespace win32
