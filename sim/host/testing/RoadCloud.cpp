/*
 * Steers a web server on this machine through its /_sim/ paths and reads its state back as JSON.
 * Waiting goes through WaitForCloud, which fetches the state anew until the caller's function
 * finds a non-empty string in it; the authorisation builds on that twice, first for the device,
 * then for its token.
 */
#include "testing/RoadCloud.h"

#include <chrono>
#include <thread>

#include <httplib.h>

#include "cloud/Base64.h"

namespace zarn::host_test {
namespace {

constexpr const char* kWebHost = "127.0.0.1";
constexpr int kWebPort = 3000;

bool CloudControl(const std::string& route, const httplib::Params& params) {
  httplib::Client web(kWebHost, kWebPort);
  const auto reply = web.Get("/_sim/" + route, params, httplib::Headers{});
  return reply && reply->status == 200;
}

}  // namespace

// Null when the server does not answer with 200, a discarded value when the body is no JSON;
// callers tell both by is_object().
nlohmann::json CloudState() {
  httplib::Client web(kWebHost, kWebPort);
  const auto reply = web.Get("/_sim/state");
  if (!reply || reply->status != 200) return nullptr;
  return nlohmann::json::parse(reply->body, nullptr, false);
}

// Asks every 100 ms for about 30 s. An empty string from `found` means "not yet", and an
// unanswered request is simply tried again.
std::string WaitForCloud(const std::function<std::string(const nlohmann::json&)>& found) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const nlohmann::json state = CloudState();
    if (state.is_object()) {
      std::string value = found(state);
      if (!value.empty()) return value;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

std::string OnlineDevice() {
  return WaitForCloud([](const nlohmann::json& state) -> std::string {
    // The rfind is a prefix test: "v-1" is passed over, "dev-1" is taken.
    for (const auto& id : state.value("online", nlohmann::json::array()))
      if (id.is_string() && id.get<std::string>().rfind("v-", 0) != 0) return id;
    return {};
  });
}

bool PushDeviceConfig(const std::string& device, const std::string& config) {
  return CloudControl("device-config",
                      {{"device", device}, {"config", cloud::sim::Base64Encode(config)}});
}

std::string AuthoriseDeviceForTheAccount() {
  const std::string device = OnlineDevice();
  if (device.empty()) return {};
  // The invite goes first, and when it fails the redeem is not sent.
  if (!CloudControl("invite", {{"code", "road-invite"}, {"email", kRoadAccount}}) ||
      !CloudControl("redeem", {{"device", device}, {"code", "road-invite"}}))
    return {};
  // Authorised once it presents a token of the account.
  return WaitForCloud([&](const nlohmann::json& state) -> std::string {
    // A device without a view yet gives an empty object, so no token matches and the wait goes on.
    const nlohmann::json view = state["deviceViews"].value(device, nlohmann::json::object());
    for (const auto& token : view.value("tokens", nlohmann::json::array()))
      if (token.value("email", "") == kRoadAccount && token.value("status", "") == "valid")
        return device;
    return {};
  });
}

}  // namespace zarn::host_test
