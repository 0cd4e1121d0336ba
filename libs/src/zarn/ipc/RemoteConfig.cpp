#include "zarn/ipc/RemoteConfig.h"

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/ConfigValue.h"
#include "zarn/protocol/messages/LocalServiceMessages.h"

namespace zarn {

namespace {

void ReadFrom(const std::vector<ConfigEntry>& entries, ConfigEntry& entry) {
  for (const auto& mirrored : entries) {
    if (mirrored.name == entry.name) {
      entry = mirrored;
      return;
    }
  }
}

std::vector<ConfigEntry> EntriesFrom(const connect::ServerConfigMesg& message) {
  std::vector<ConfigEntry> entries;
  entries.reserve(message.values_size());
  for (const auto& value : message.values()) {
    ConfigEntry entry;
    ConfigValueToEntry(value, entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

RemoteConnectServer_ClientConfig::~RemoteConnectServer_ClientConfig() { entries_.clear(); }

void RemoteConnectServer_ClientConfig::ReadValue(ConfigEntry& entry) { ReadFrom(entries_, entry); }

bool RemoteConnectServer_ClientConfig::WriteValue(const ConfigEntry& entry) {
  if (!output_) return true;
  bool replaced = false;
  for (auto& mirrored : entries_) {
    if (mirrored.name == entry.name) {
      mirrored = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) entries_.push_back(entry);
  connect::RemoteConnectClientMesg message;
  *message.mutable_set_server_config()->mutable_value() = ConfigEntryToValue(entry);
  WriteDelimitedMessage(*output_, message);
  return true;
}

void RemoteConnectServer_ClientConfig::RemoveValue(const ConfigEntry& entry) {
  if (!output_) return;
  connect::RemoteConnectClientMesg message;
  message.mutable_delete_server_config()->set_name(entry.name);
  WriteDelimitedMessage(*output_, message);
}

void RemoteConnectServer_ClientConfig::ReplaceAll(const connect::ServerConfigMesg& message) {
  entries_ = EntriesFrom(message);
  ValueChanged(std::string());
}

RemoteReadonlyConfig::~RemoteReadonlyConfig() { entries_.clear(); }

void RemoteReadonlyConfig::ReadValue(ConfigEntry& entry) { ReadFrom(entries_, entry); }

bool RemoteReadonlyConfig::LoadFromBytes(Logger::LogComponent& log, const std::string& bytes) {
  StaticMemoryStream stream(static_cast<const void*>(bytes.data()), bytes.size());
  connect::ServerConfigMesg message;
  if (!ReadDelimitedMessage(log, stream, message)) return false;
  entries_ = EntriesFrom(message);
  return true;
}

namespace {

// The tokens setting with every token cut down to its claims; false when it does not parse.
bool RedactTokens(ConfigEntry& entry) {
  ConnectTokens tokens;
  if (!tokens.FromJson(entry.stringValue)) return false;
  for (auto& token : tokens.tokens) token.token = RedactTokenForClients(token.token);
  entry.stringValue = tokens.ToJson();
  return true;
}

}  // namespace

std::optional<std::string> SerializeConfigForProxy(ConnectConfig& config) {
  connect::ServerConfigMesg message;
  for (auto entry : config.GetAllValues()) {
    if (entry.name == keys::CloudDeviceConfig().name) continue;
    // The key table decides what is secret, whatever flag a backing store hands back.
    const ConfigEntry* key = FindConfigKey(entry.name);
    if (entry.secure || (key && key->secure)) {
      // The tokens go as the pipe clients get them, claims without signatures: the proxies read
      // the device id from them, and no usable token leaves the service.
      if (entry.name != keys::ServerAuthTokensEncoded().name || !RedactTokens(entry)) continue;
    }
    *message.add_values() = ConfigEntryToValue(entry);
  }
  GrowableMemoryStream stream;
  if (!WriteDelimitedMessage(stream, message)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Length());
}

connect::ServerConfigMesg ConfigForClients(ConnectConfig& config) {
  connect::ServerConfigMesg message;
  for (auto entry : config.GetAllValues()) {
    const ConfigEntry* key = FindConfigKey(entry.name);
    // The host's certificate is public (every LAN viewer gets it in the handshake), and the
    // tools build the direct-connection link from it; its private key stays in the service.
    const bool certificate = entry.name == keys::ServerSelfSignedCertDer().name;
    if ((entry.secure || (key && key->secure)) && !certificate) {
      if (entry.name == keys::ServerAuthTokensEncoded().name) {
        if (!RedactTokens(entry)) entry.stringValue.clear();
      } else {
        entry.stringValue.clear();
        entry.stringListValue.clear();
        entry.intValue = 0;
        entry.boolValue = false;
        entry.doubleValue = 0.0;
      }
    }
    *message.add_values() = ConfigEntryToValue(entry);
  }
  return message;
}

}  // namespace zarn
