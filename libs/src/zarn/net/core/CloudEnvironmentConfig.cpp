#include "zarn/net/core/CloudEnvironmentConfig.h"

#include <cstdlib>

#include <fmt/format.h>

#include "zarn/base/Logger.h"
#include "zarn/net/core/Url.h"

namespace zarn {
namespace {

// The deployments' domains; the three hosts of an environment are "quelm.", "api." and "app."
// followed by its domain.
constexpr const char* kDomains[] = {"zarn.cloud", "staging.zarn.cloud", "dev.zarn.cloud"};
constexpr const char* kNames[] = {"", "staging", "dev", "localhost"};

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& component =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("sconfig", {}));
  return *component;
}

std::string Scope(bool viewer) { return viewer ? "viewer" : "device"; }

}  // namespace

CloudEnvironmentConfig& CloudEnvironmentConfig::Instance() {
  static CloudEnvironmentConfig* const instance = [] {
    auto* config = new CloudEnvironmentConfig();
    config->InitFromEnvironment();
    return config;
  }();
  return *instance;
}

CloudEnvironmentConfig::CloudEnvironmentConfig(Variables variableOverrides)
    : variableOverrides_(std::move(variableOverrides)) {}

std::string CloudEnvironmentConfig::GetVariable(const std::string& name,
                                                const std::string& defaultValue) const {
  const auto it = variableOverrides_.find(name);
  if (it != variableOverrides_.end()) return it->second;
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : defaultValue;
}

void CloudEnvironmentConfig::InitFromEnvironment() {
  const std::string value = GetVariable("ZARN_ENV", "prod");
  int32_t index = -1;
  if (value == "prod" || value.empty()) {
    index = Production;
  } else if (value == "staging") {
    index = Staging;
  } else if (value == "dev") {
    index = Development;
  } else if (value == "localhost") {
    index = Local;
  }
  if (index < 0) {
    Log().Log(Logger::Warn, "Unknown env value: {}", value);
    return;
  }
  SetEnvironment(index);
}

void CloudEnvironmentConfig::SetEnvironment(int32_t index) {
  if (index < Production || index > Local) return;
  std::string scheme;
  std::string signalingHost, restHost, webAppHost;
  int signalingPort = 0, restPort = 0, webAppPort = 0;
  Endpoints next;
  if (index == Local) {
    const std::string host = GetVariable("ZARN_QUELM_HOST", "localhost");
    signalingHost = restHost = webAppHost = host;
    scheme = "http";
    next.tls = false;
    next.local = true;
    signalingPort = 8000;
    restPort = 8000;
    webAppPort = 3000;
  } else {
    const char* domain = kDomains[index];
    signalingHost = fmt::format("quelm.{}", domain);
    restHost = fmt::format("api.{}", domain);
    webAppHost = fmt::format("app.{}", domain);
    scheme = "https";
    next.tls = true;
    next.local = false;
    signalingPort = restPort = webAppPort = 443;
  }
  next.signalingAddress = fmt::format("{}:{}", signalingHost, signalingPort);
  next.signalingUrl = fmt::format("{}://{}", scheme, next.signalingAddress);
  next.webAppUrl = fmt::format("{}://{}:{}", scheme, webAppHost, webAppPort);
  next.restBaseUrl = fmt::format("{}://{}:{}", scheme, restHost, restPort);
  next.name = kNames[index];

  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_ = std::move(next);
}

CloudEnvironmentConfig::Endpoints CloudEnvironmentConfig::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoints_;
}

void CloudEnvironmentConfig::SetEndpointsForTesting(const Endpoints& endpoints) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_ = endpoints;
}

std::string CloudEnvironmentConfig::GetAuthInviteUrl(bool viewer, const std::string& quelmId,
                                                     const std::string& state,
                                                     const std::string& code) const {
  return fmt::format("{}/user/auth/invite?scope={}&quelmid={}&state={}&code={}", Get().webAppUrl,
                     UrlEncode(Scope(viewer)), UrlEncode(quelmId), UrlEncode(state),
                     UrlEncode(code));
}

std::string CloudEnvironmentConfig::GetAuthUrl(bool viewer, const std::string& quelmId,
                                               const std::string& state) const {
  return fmt::format("{}/user/auth?scope={}&quelmid={}&state={}", Get().webAppUrl,
                     UrlEncode(Scope(viewer)), UrlEncode(quelmId), UrlEncode(state));
}

}  // namespace zarn
