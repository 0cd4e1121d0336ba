/*
 * Reads a JSON scenario and applies it to a cloud in two steps: one overload of ApplyTo changes
 * the options, the other fills a server with accounts, invites, ICE servers, faults and held
 * gates. Parse checks the fault names up front and keeps the document as text, which each ApplyTo
 * parses again.
 */
#include "cloud/ScenarioFile.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cloud/CloudServer.h"

namespace cloud::sim {

ScenarioFile ScenarioFile::Load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read scenario " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

ScenarioFile ScenarioFile::Parse(const std::string& text) {
  // Syntax errors do not throw here; they give a discarded value, which the next line rejects
  // together with arrays and plain values.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) throw std::runtime_error("scenario is not a JSON object");
  const nlohmann::json faultsList = json.value("faults", nlohmann::json::array());
  for (const auto& fault : faultsList) {
    // Rejecting unknown names here lets ApplyTo dereference the parsed trigger and action without
    // a check.
    if (!ParseFaultTrigger(fault.value("trigger", "")) ||
        !ParseFaultAction(fault.value("action", ""))) {
      throw std::runtime_error("scenario fault with an unknown trigger or action: " + fault.dump());
    }
  }
  ScenarioFile scenario;
  scenario.json_ = json.dump();
  return scenario;
}

// Only keys present in the scenario replace an option; the others keep the caller's value.
void ScenarioFile::ApplyTo(CloudOptions& options) const {
  const nlohmann::json json = nlohmann::json::parse(json_);
  if (json.contains("cloudPort")) options.cloudPort = json["cloudPort"].get<uint16_t>();
  if (json.contains("webPort")) options.webPort = json["webPort"].get<uint16_t>();
  if (json.contains("tokens")) {
    // Any value but "strict" selects Adopt; revokeMode below likewise falls back to Notify.
    options.tokens = json["tokens"] == "strict" ? TokenPolicy::Strict : TokenPolicy::Adopt;
  }
  if (json.contains("autoEnrol")) options.autoEnrol = json["autoEnrol"].get<bool>();
  if (json.contains("revokeMode")) {
    options.revokeMode = json["revokeMode"] == "notify-and-update" ? RevokeMode::NotifyAndUpdate
                                                                   : RevokeMode::Notify;
  }
}

void ScenarioFile::ApplyTo(CloudServer& server) const {
  const nlohmann::json json = nlohmann::json::parse(json_);
  const nlohmann::json accountsList = json.value("accounts", nlohmann::json::array());
  for (const auto& a : accountsList) {
    server.AddAccount({a.value("email", ""), a.value("firstName", ""), a.value("lastName", ""),
                       a.value("team", "")});
  }
  const nlohmann::json invitesList = json.value("invites", nlohmann::json::array());
  for (const auto& i : invitesList) {
    server.CreateInvite(
        i.value("code", ""), i.value("email", ""),
        i.value("flow", "direct") == "idtoken" ? InviteFlow::IdTokenRequired : InviteFlow::Direct);
  }
  // Without this key the server's own list stays; an empty array replaces it with an empty one.
  if (json.contains("iceServers")) {
    zarn::connect::ConnectServerMesgIceServers list;
    for (const auto& s : json["iceServers"]) {
      // Hides the CloudServer parameter inside the loop; SetIceServers below is called on the
      // parameter again.
      auto* server = list.add_servers();
      server->set_url(s.value("url", ""));
      // Set only when given, so that an absent username stays unset in the message instead of
      // being an empty string.
      if (s.contains("username")) server->set_username(s.value("username", ""));
      if (s.contains("credential")) server->set_credential(s.value("credential", ""));
    }
    server.SetIceServers(list);
  }
  const nlohmann::json faultsList = json.value("faults", nlohmann::json::array());
  for (const auto& f : faultsList) {
    FaultRule rule;
    rule.trigger = *ParseFaultTrigger(f.value("trigger", ""));
    rule.action = *ParseFaultAction(f.value("action", ""));
    rule.kind = f.value("kind", "");
    rule.client = f.value("client", "");
    rule.nthConnection = f.value("connection", 0);
    rule.count = f.value("count", 1);
    // Close codes are kept within 1 to 5: 0 becomes 1, 9 becomes 5, and a missing code gives 2.
    rule.closeCode = std::clamp(f.value("code", 2), 1, 5);
    rule.closeText = f.value("text", "");
    rule.gate = f.value("gate", "");
    rule.delay = std::chrono::milliseconds(f.value("delayMs", 0));
    server.Faults().Add(rule);
  }
  const nlohmann::json holdsList = json.value("holds", nlohmann::json::array());
  for (const auto& gate : holdsList) {
    // A gate entry must be a string; any other JSON type makes get throw.
    server.Faults().Hold(gate.get<std::string>());
  }
}

}  // namespace cloud::sim
