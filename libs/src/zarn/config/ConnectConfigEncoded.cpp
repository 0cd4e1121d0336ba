/*
 * Converts between typed values and the text that the settings store can hold. Messages are
 * framed, then base64 encoded; addresses are plain base64; tokens are JSON. The typed functions
 * name a key and hand over to GetMessage or SetMessage, or convert in place, and reach the store
 * through Read and Write, so defaults, overrides and change announcements work as they do for
 * other keys.
 */
#include "zarn/base/Base64.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/ConnectConfig.h"

namespace zarn {

// Settings that hold a message keep the base64 text of one length-prefixed frame of at most
// kMaxEncodedMessageSize bytes; the empty text means that no value is set.

template <typename Message>
std::optional<Message> ConnectConfig::GetMessage(const ConfigEntry& key) {
  const std::string text = Read<kConfigString>(key);
  if (text.empty()) return std::nullopt;
  std::string bytes;
  {
    // The decoded buffer lives only in this block: its content is copied to bytes and released
    // before the message is parsed.
    GrowableMemoryStream decoded(kMaxEncodedMessageSize);
    Base64DecodeToStream(text, decoded);
    bytes.assign(reinterpret_cast<const char*>(decoded.Data()), decoded.Length());
  }
  // Reads straight from bytes, which must stay unchanged until parsing is done.
  StaticMemoryStream stream(static_cast<const void*>(bytes.data()), bytes.size());
  Message message;
  // A missing prefix, a body cut short and a body that does not parse all end here, so callers
  // cannot tell them from an unset value.
  if (!ReadDelimitedMessage(*log_, stream, message)) return std::nullopt;
  return message;
}

bool ConnectConfig::SetMessage(const ConfigEntry& key,
                               const google::protobuf::MessageLite& message) {
  GrowableMemoryStream framed(kMaxEncodedMessageSize);
  if (!WriteDelimitedMessage(framed, message)) return false;  // over 2 MiB: nothing is stored
  return Write<kConfigString>(key, Base64Encode(framed.Data(), framed.Length()));
}

std::optional<connect::ConnectDeviceConfig_USBConfig> ConnectConfig::GetUsbRedirConfig() {
  return GetMessage<connect::ConnectDeviceConfig_USBConfig>(keys::UsbRedirConfig());
}

bool ConnectConfig::GetUsbRedirEnabled() {
  const auto usb = GetUsbRedirConfig();
  return usb && usb->usb_redirect_enabled();
}

bool ConnectConfig::SetUsbRedirEnabled(bool enabled) {
  // Starts from the stored policy so its other fields survive the change; with none stored, or one
  // that does not decode, the message defaults are used.
  auto usb = GetUsbRedirConfig().value_or(connect::ConnectDeviceConfig_USBConfig());
  usb.set_usb_redirect_enabled(enabled);
  return SetUsbRedirConfig(usb);
}

bool ConnectConfig::SetUsbRedirConfig(const connect::ConnectDeviceConfig_USBConfig& config) {
  return SetMessage(keys::UsbRedirConfig(), config);
}

std::optional<connect::ConnectDeviceConfig> ConnectConfig::GetCloudDeviceConfig() {
  return GetMessage<connect::ConnectDeviceConfig>(keys::CloudDeviceConfig());
}

bool ConnectConfig::SetCloudDeviceConfig(const connect::ConnectDeviceConfig& config) {
  return SetMessage(keys::CloudDeviceConfig(), config);
}

std::optional<connect::ConnectDeviceConfig_WatermarkConfig> ConnectConfig::GetWatermarkConfig() {
  return GetMessage<connect::ConnectDeviceConfig_WatermarkConfig>(keys::WatermarkConfig());
}

// Looks at the text alone: text that does not decode still gives true here, while
// GetWatermarkConfig returns no value.
bool ConnectConfig::HasWatermarkConfig() {
  return !Read<kConfigString>(keys::WatermarkConfig()).empty();
}

std::optional<connect::ConnectDeviceConfig_VirtualMonitorConfig>
ConnectConfig::GetRtcVirtualMonitorConfig() {
  return GetMessage<connect::ConnectDeviceConfig_VirtualMonitorConfig>(
      keys::RtcVirtualMonitorConfig());
}

std::string ConnectConfig::GetMacAddresses() {
  return Base64DecodeToString(Read<kConfigString>(keys::MacAddresses()));
}

bool ConnectConfig::SetMacAddresses(const std::string& bytes) {
  return Write<kConfigString>(keys::MacAddresses(), Base64Encode(bytes));
}

ConnectTokens ConnectConfig::GetServerAuthTokensEncoded() {
  ConnectTokens tokens;
  tokens.FromJson(Read<kConfigString>(keys::ServerAuthTokensEncoded()));
  return tokens;
}

bool ConnectConfig::SetServerAuthTokens(const ConnectTokens& tokens) {
  return SetServerAuthTokensEncoded(tokens.ToJson());
}

}  // namespace zarn
