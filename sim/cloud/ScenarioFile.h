#pragma once

#include <filesystem>
#include <string>

#include "cloud/CloudOptions.h"

namespace cloud::sim {

class CloudServer;

// A JSON scenario for the program:
// {"cloudPort": 8000, "webPort": 3000, "tokens": "adopt"|"strict", "autoEnrol": true,
//  "accounts": [{"email": "...", "firstName": "...", "lastName": "...", "team": "..."}],
//  "invites": [{"code": "...", "email": "...", "flow": "direct"|"idtoken"}],
//  "iceServers": [{"url": "...", "username": "...", "credential": "..."}],
//  "faults": [{"trigger": "connect", "action": "close", "code": 3, "count": 5, ...}],
//  "holds": ["gate", ...]}
class ScenarioFile {
 public:
  // Throws std::runtime_error with the reason when the file cannot be read or is not valid.
  static ScenarioFile Load(const std::filesystem::path& file);
  static ScenarioFile Parse(const std::string& text);

  // Overrides the options the scenario names.
  void ApplyTo(CloudOptions& options) const;
  // Seeds accounts, invites, ICE servers, faults and gates.
  void ApplyTo(CloudServer& server) const;

 private:
  std::string json_;
};

}  // namespace cloud::sim
