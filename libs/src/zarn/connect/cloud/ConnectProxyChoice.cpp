/*
 * Turns proxy settings into the record the connection code takes and decides which proxy the next
 * attempt uses. The functions keep no state: the caller passes in the detected proxy and the
 * failure count, picks with ChooseEffectiveProxy, then gives that result to
 * RotateProxyForFailures. A choice that comes from the settings is built by ToRtcProxyInfo.
 */
#include "zarn/connect/cloud/ConnectProxyChoice.h"

namespace zarn {

rtc::ProxyInfo ToRtcProxyInfo(const ProxyInfo& settings) {
  rtc::ProxyInfo proxy;
  switch (settings.type) {
    case ProxyInfo::None:
      proxy.type = rtc::PROXY_NONE;
      break;
    case ProxyInfo::Https:
      proxy.type = rtc::PROXY_HTTPS;
      break;
    case ProxyInfo::Socks5:
      proxy.type = rtc::PROXY_SOCKS5;
      break;
    default:
      // Same type as an explicit None; the autodetect flag is what tells the two apart.
      proxy.type = rtc::PROXY_NONE;
      proxy.autodetect = true;
      break;
  }
  // A text that does not parse leaves the address empty; callers have judged it already.
  if (!settings.address.empty()) proxy.address.FromString(settings.address);
  proxy.username = settings.userName;
  rtc::InsecureCryptStringImpl secret;
  secret.password() = settings.password;
  proxy.password = rtc::CryptString(secret);
  return proxy;
}

rtc::ProxyInfo ChooseEffectiveProxy(const ProxyInfo& settings, const rtc::ProxyInfo& detected,
                                    Logger::LogComponent& log) {
  if (settings.type == ProxyInfo::DetectSystem) return detected;
  // An empty address is not judged invalid: SOCKS5 with "" stays SOCKS5, with a nil address and no
  // warning.
  if (settings.address.empty()) return ToRtcProxyInfo(settings);
  rtc::SocketAddress address;
  // None passes whatever its address text, since no proxy is contacted then.
  if (address.FromString(settings.address) || settings.type == ProxyInfo::None) {
    return ToRtcProxyInfo(settings);
  }
  log.Log(Logger::Warn,
          "Forcing proxy address to auto - invalid address (must have address:port format): {}",
          ProxyAddressForLog(settings.address));
  return detected;
}

rtc::ProxyInfo RotateProxyForFailures(rtc::ProxyInfo chosen, int consecutiveFailures,
                                      int32_t settingsType, const rtc::ProxyInfo& detected,
                                      Logger::LogComponent& log) {
  // Needed because 1 % 3 is 1, which would drop the proxy after a single failure.
  if (consecutiveFailures <= 1) return chosen;
  switch (consecutiveFailures % 3) {
    case 1:
      if (chosen.type != rtc::PROXY_NONE) {
        log.Log(Logger::Warn,
                "Setting proxy to NONE for next connection attempt due to consecutive failures");
        // Address and credentials stay in the record; the type alone switches the proxy off.
        chosen.type = rtc::PROXY_NONE;
      }
      break;
    case 2:
      // Under DetectSystem the choice already is the detected proxy, so there is nothing to swap
      // in.
      if (settingsType != ProxyInfo::DetectSystem && detected.type != rtc::PROXY_NONE) {
        log.Log(Logger::Warn,
                "Setting proxy to auto proxy info for next connection attempt due to consecutive "
                "failures");
        chosen = detected;
      }
      break;
    default:
      break;
  }
  return chosen;
}

void LogProxyChoice(const rtc::ProxyInfo& proxy, Logger::LogComponent& log) {
  switch (proxy.type) {
    case rtc::PROXY_NONE:
      log.Log(Logger::Info, "Proxy is NONE, autodetect = {}", proxy.autodetect ? "yes" : "no");
      break;
    case rtc::PROXY_HTTPS:
      log.Log(Logger::Info, "Proxy is HTTPS, address = {}",
              ProxyAddressForLog(proxy.address.ToString()));
      break;
    case rtc::PROXY_SOCKS5:
      log.Log(Logger::Info, "Proxy is SOCKS5, address = {}",
              ProxyAddressForLog(proxy.address.ToString()));
      break;
    default:
      log.Log(Logger::Error, "Unknown proxy");
      break;
  }
}

std::string ProxyAddressForLog(const std::string& address) {
  // The last "@" counts, so a password containing one is cut off whole: "a:b@c@h:1" gives "h:1".
  const size_t at = address.rfind('@');
  return at == std::string::npos ? address : address.substr(at + 1);
}

}  // namespace zarn
