#pragma once

#include <string>

#include "rtc/ProxyInfo.h"
#include "zarn/base/Logger.h"
#include "zarn/net/core/ProxyInfo.h"

namespace zarn {

// The settings' proxy in the form the signalling client and the session proxies take: "no
// proxy" and "HTTPS"/"SOCKS5" as set, and "detect the system proxy" (or any unknown type) as no
// proxy with the autodetect flag. A non-empty address is parsed as host and port; one that does
// not parse leaves the address empty.
rtc::ProxyInfo ToRtcProxyInfo(const ProxyInfo& settings);

// The proxy the settings ask for: the detected system proxy when they ask to detect it, or
// when an HTTPS or SOCKS5 address has no port (logged at WARN); otherwise the settings.
rtc::ProxyInfo ChooseEffectiveProxy(const ProxyInfo& settings, const rtc::ProxyInfo& detected,
                                    Logger::LogComponent& log);

// After failed attempts in a row the choice rotates so that a wrong proxy setting cannot keep
// the host offline: after 2, 5, 8, ... failures the detected proxy (when the settings name a
// proxy of their own and one was detected), after 4, 7, 10, ... no proxy, otherwise the choice.
rtc::ProxyInfo RotateProxyForFailures(rtc::ProxyInfo chosen, int consecutiveFailures,
                                      int32_t settingsType, const rtc::ProxyInfo& detected,
                                      Logger::LogComponent& log);

// Logs which proxy the next attempt uses; never its credentials.
void LogProxyChoice(const rtc::ProxyInfo& proxy, Logger::LogComponent& log);

// An address text for a log line: anything up to an "@" (credentials typed into the address)
// is left out.
std::string ProxyAddressForLog(const std::string& address);

}  // namespace zarn
