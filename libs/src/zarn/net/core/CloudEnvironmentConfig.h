#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zarn {

// The cloud deployment the host talks to and the endpoints derived from it: the signalling
// service, the REST API and the web application. One instance serves the process; it is chosen
// from "ZARN_ENV" when first used and may be switched later from the saved "CloudEnvironment"
// setting.
class CloudEnvironmentConfig {
 public:
  enum Environment : int32_t { Production = 0, Staging = 1, Development = 2, Local = 3 };

  // A consistent copy of the endpoint texts and flags.
  struct Endpoints {
    std::string signalingAddress;  // host:port
    std::string signalingUrl;      // scheme://host:port
    std::string webAppUrl;
    std::string restBaseUrl;
    std::string name;  // "", "staging", "dev" or "localhost"; also the secure-value suffix
    bool tls = true;
    bool local = false;  // the local test deployment; any server certificate is accepted
  };

  // The process-wide record, made on first use and then filled from "ZARN_ENV".
  static CloudEnvironmentConfig& Instance();

  using Variables = std::map<std::string, std::string>;

  // An unapplied record (all texts empty). `variableOverrides` answer GetVariable before the
  // process environment does.
  explicit CloudEnvironmentConfig(Variables variableOverrides = {});
  CloudEnvironmentConfig(const CloudEnvironmentConfig&) = delete;
  CloudEnvironmentConfig& operator=(const CloudEnvironmentConfig&) = delete;

  // Applies the environment named by "ZARN_ENV" ("prod" when unset); an unknown name is logged
  // and applies nothing.
  void InitFromEnvironment();
  // Applies one environment; an index outside 0-3 changes nothing.
  void SetEnvironment(int32_t index);
  // The variable's value, or `defaultValue` when it is not set (a variable set to the empty
  // text gives the empty text).
  std::string GetVariable(const std::string& name, const std::string& defaultValue) const;

  Endpoints Get() const;
  // Test seam: replaces the endpoint texts and both flags as they stand, so that tests point the
  // host at a cloud stand-in on loopback.
  void SetEndpointsForTesting(const Endpoints& endpoints);

  // Web-application sign-in links; every inserted value is percent-encoded.
  std::string GetAuthInviteUrl(bool viewer, const std::string& quelmId, const std::string& state,
                               const std::string& code) const;
  std::string GetAuthUrl(bool viewer, const std::string& quelmId, const std::string& state) const;

 private:
  const Variables variableOverrides_;
  mutable std::mutex mutex_;
  Endpoints endpoints_;
};

}  // namespace zarn
