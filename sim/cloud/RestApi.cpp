/*
 * Serves the cloud's REST side on a loopback HTTP server and records what clients send. Requests
 * pass through one handler into Route, which tries scripted redirects, faults and scripted answers
 * before the real endpoints, and are recorded once their answer is known. Results for a device
 * leave through the push hook rather than the HTTP reply. Handlers run on the server's threads, so
 * the scripts, the ack policy and the recorded data are guarded by mutex_.
 */
#include "cloud/RestApi.h"

#include <fstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cloud/Base64.h"
#include "cloud/Faults.h"
#include "cloud/FrameCodec.h"
#include "cloud/Recorder.h"

namespace cloud::sim {
namespace {

using zarn::connect::ConnectServerMesg;

// Maps random key bytes to letters by their remainder modulo 26. If n exceeds the key's length the
// bytes are used again from the start, so the letters repeat.
std::string RandomLetters(size_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string raw = TokenMint::NewKey();
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kLetters[uint8_t(raw[i % raw.size()]) % 26];
  return out;
}

// rfind with position 0 can match only at the start, so the rest of the text is not searched.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string UrlDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present: "c%2Fd" becomes "c/d", while a cut-off "%2" at the end is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(uint8_t(text[i + 1])) &&
        std::isxdigit(uint8_t(text[i + 2]))) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

RestApi::RestApi(Directory& directory, Recorder& recorder, Faults& faults, RestHooks hooks)
    : directory_(directory), recorder_(recorder), faults_(faults), hooks_(std::move(hooks)) {}

RestApi::~RestApi() { Stop(); }

uint16_t RestApi::Start() {
  server_ = std::make_unique<httplib::Server>();
  // Everything is routed here, on the raw target: the library's routing sees decoded paths.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RestRequest request;
    request.method = req.method;
    // The raw target still holds the query string; scripts and redirect hops are matched against
    // it in this form.
    request.path = req.target;
    for (const auto& [name, value] : req.headers) request.headers.emplace(name, value);
    request.body = req.body;
    const Answer answer = Route(request);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(answer.body, answer.contentType);
    request.status = answer.status;
    // Recorded before the library sends the reply, so WaitForRequest can return slightly before
    // the client has its answer.
    Record(std::move(request));
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  // Binding here, not in the thread, makes the port known to the caller on return and turns a
  // failed bind into an exception.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("REST backend: cannot bind 127.0.0.1");
  port_ = uint16_t(port);
  listenDone_ = std::make_shared<std::atomic<bool>>(false);
  // The thread holds a plain pointer to the server, so Stop must join it before destroying the
  // server.
  thread_ = std::thread([server = server_.get(), done = listenDone_] {
    server->listen_after_bind();
    done->store(true);
  });
  return port_;
}

// Does nothing without a server, so the destructor may follow an explicit Stop, and a Stop without
// a Start is fine.
void RestApi::Stop() {
  if (!server_) return;
  // A stop that comes before the listening loop has started would be lost, and the join would
  // wait for ever: wait for the loop (or its end) first.
  while (!listenDone_->load() && !server_->is_running()) std::this_thread::yield();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// Registers the script and unrolls its redirects. With redirects {"/a", "/b"}, hops_ gets "/a" ->
// "/b" and "/b" -> "", and finals_ keeps the script under "/b". The new script goes to the front,
// so it wins over older ones whose prefix also matches.
void RestApi::Script(const std::string& pathPrefix, RestScript script) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < script.redirects.size(); ++i) {
    hops_[script.redirects[i]] = i + 1 < script.redirects.size() ? script.redirects[i + 1] : "";
  }
  if (!script.redirects.empty()) finals_[script.redirects.back()] = script;
  scripts_.insert(scripts_.begin(), {pathPrefix, std::move(script)});
}

// `keep` later runs with mutex_ held, so it must not call back into methods of this class that
// lock it.
void RestApi::SetAckPolicy(AckPolicy policy, size_t firstN,
                           std::function<bool(const zarn::connect::ConnectClientMesgEvent&)> keep) {
  std::lock_guard lock(mutex_);
  ackPolicy_ = policy;
  ackFirstN_ = firstN;
  ackKeep_ = std::move(keep);
}

std::vector<RestRequest> RestApi::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<zarn::connect::ConnectClientMesgEvent> RestApi::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RestApi::Uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

bool RestApi::WaitForRequest(const std::string& prefix, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    // Counts from the first recorded request on, not from this call, so earlier requests can
    // satisfy the wait immediately.
    for (const RestRequest& r : requests_) count += StartsWith(r.path, prefix) ? 1 : 0;
    return count >= n;
  });
}

void RestApi::Record(RestRequest request) {
  recorder_.Note("rest " + request.method + " " + request.path + " -> " +
                 std::to_string(request.status));
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void RestApi::Violate(const std::string& what) { recorder_.Violate("rest", what); }

std::optional<DeviceId> RestApi::Bearer(const RestRequest& request) {
  auto it = request.headers.find("Authorization");
  if (it == request.headers.end() || !StartsWith(it->second, "Bearer ")) return std::nullopt;
  // Skips the seven characters of "Bearer ". An empty result means a missing header, another
  // scheme or a token the directory does not accept.
  return directory_.DeviceForBearer(it->second.substr(7));
}

RestApi::Answer RestApi::Route(const RestRequest& request) {
  // Redirect hops of a scripted chain.
  {
    std::unique_lock lock(mutex_);
    // Hops need the exact target, query included. They come before faults and scripts, so
    // following a chain neither meets a fault nor uses up a script's `times`.
    auto hop = hops_.find(request.path);
    if (hop != hops_.end()) {
      if (!hop->second.empty()) {
        return {302, "", "text/plain", {{"Location", hooks_.restBaseUrl() + hop->second}}};
      }
      // Script stores a finals_ entry for the last path of a chain, the one whose hop is empty;
      // at() relies on that.
      const RestScript& final = finals_.at(request.path);
      return {final.status, final.body, "application/json", final.headers};
    }
  }
  if (const auto fault = faults_.Take(FaultTrigger::Rest, request.path)) {
    // Hold and Delay only put the answer off; the request then continues through the steps below.
    // No lock is held meanwhile, so other requests can proceed.
    if (fault->action == FaultAction::Hold) faults_.WaitOpen(fault->gate, std::chrono::minutes(10));
    if (fault->action == FaultAction::Delay) std::this_thread::sleep_for(fault->delay);
  }
  std::optional<RestScript> script;
  {
    std::lock_guard lock(mutex_);
    for (auto& [prefix, candidate] : scripts_) {
      // The first matching script with uses left answers. With times = 1 it answers once, drops to
      // 0 and is skipped from then on; a negative value never runs down.
      if (!StartsWith(request.path, prefix) || candidate.times == 0) continue;
      if (candidate.times > 0) --candidate.times;
      // Copied so that the wait on its gate below happens without mutex_.
      script = candidate;
      break;
    }
  }
  if (script) {
    if (!script->holdGate.empty()) faults_.WaitOpen(script->holdGate, std::chrono::minutes(10));
    // Only this first answer comes from the script itself; the client's next requests are then
    // served from hops_.
    if (!script->redirects.empty()) {
      return {302, "", "text/plain", {{"Location", hooks_.restBaseUrl() + script->redirects[0]}}};
    }
    return {script->status, script->body, "application/json", script->headers};
  }

  const std::string path = request.path.substr(0, request.path.find('?'));
  if (path == "/_sim/health") return {200, "ok", "text/plain", {}};
  if (request.method == "POST") {
    static const std::string kRedeem = "/v1/invite/redeem/";
    static const std::string kUpload = "/v1/connect/diagnostics/upload/";
    // The length test requires a non-empty code after the prefix; a bare prefix ends up as an
    // unknown request.
    if (StartsWith(path, kRedeem) && path.size() > kRedeem.size()) {
      return Redeem(request, UrlDecode(path.substr(kRedeem.size()), true));
    }
    if (path == "/v1/shorturl") return ShortUrl(request);
    if (path == "/v1/connect/events") return Events(request);
    if (StartsWith(path, kUpload) && path.size() > kUpload.size()) {
      return Upload(request, UrlDecode(path.substr(kUpload.size()), true));
    }
  }
  Violate("unknown REST request " + request.method + " " + request.path);
  return {404, "{}", "application/json", {}};
}

// Redeems an invite for the device behind the bearer and pushes the outcome to it. An ID-token
// invite takes two calls: for state "abcdefghij" the first pushes auth code "id-abcdefgh", and a
// second call with that code and the same state completes the sign-in.
RestApi::Answer RestApi::Redeem(const RestRequest& request, const std::string& code) {
  const std::optional<DeviceId> device = Bearer(request);
  if (!device) {
    Violate("redeem without a valid bearer");
    return {401, "", "application/json", {}};
  }
  // With exceptions off, malformed JSON gives a discarded value, which fails the is_object test
  // below.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("quelmId", "") != *device || !body.contains("state") ||
      !body.contains("deviceName")) {
    Violate("redeem body: quelmId, state and deviceName expected");
    return {400, "{}", "application/json", {}};
  }
  const std::string state = body.value("state", "");
  // The second redeem of an ID-token flow names the state of the first.
  std::string inviteCode = code;
  bool secondStep = false;
  {
    std::lock_guard lock(mutex_);
    auto it = idTokenStates_.find(state);
    if (it != idTokenStates_.end()) {
      // The "id-" code is not an invite, so the original code is looked up again; the directory
      // therefore sees it in both steps.
      inviteCode = it->second;
      secondStep = code == "id-" + state.substr(0, 8);
      if (secondStep) idTokenStates_.erase(it);
    }
  }
  const std::optional<Invite> invite = directory_.RedeemInvite(inviteCode);
  // An unknown invite is an ordinary answer here, not a violation by the client.
  if (!invite) return {404, "{}", "application/json", {}};
  ConnectServerMesg push;
  if (invite->flow == InviteFlow::IdTokenRequired && !secondStep) {
    {
      std::lock_guard lock(mutex_);
      idTokenStates_[state] = inviteCode;
    }
    auto* required = push.mutable_redeem_auth_code_id_token_required();
    required->set_state(state);
    required->set_auth_code("id-" + state.substr(0, 8));
  } else {
    auto* completed = push.mutable_auth_completed();
    completed->set_state(state);
    completed->set_token(directory_.IssueAccountToken(invite->email));
    auto* info = completed->mutable_peer_info();
    info->set_email(invite->email);
    // Without an account for the address, the peer info carries the email alone.
    if (const std::optional<Profile> profile = directory_.Account(invite->email)) {
      info->set_first_name(profile->firstName);
      info->set_last_name(profile->lastName);
      if (!profile->team.empty()) info->set_team_name(profile->team);
    }
  }
  // Pushed before the HTTP reply is returned, so the device may see the message ahead of its 200.
  hooks_.push(*device, push);
  return {200, "{}", "application/json", {}};
}

RestApi::Answer RestApi::ShortUrl(const RestRequest& request) {
  // Noted as a violation, but the request is still answered.
  if (request.headers.count("Authorization") > 0) Violate("shorturl with an Authorization header");
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const std::string url = body.is_object() ? body.value("url", "") : "";
  const size_t quelm = url.find("collab#quelmid=");
  const size_t code = url.find("&authcode=");
  const size_t rtc = url.find("&rtcv2=");
  // The three markers must come in this order and the flag must end the url:
  // "collab#quelmid=Q&authcode=A&rtcv2=1" passes, while anything after the 1 fails.
  const bool shaped = quelm != std::string::npos && code != std::string::npos &&
                      rtc != std::string::npos && quelm < code && code < rtc &&
                      (url.substr(rtc) == "&rtcv2=0" || url.substr(rtc) == "&rtcv2=1");
  if (!shaped) {
    Violate("shorturl url not of the form collab#quelmid=...&authcode=...&rtcv2=0/1: " + url);
    return {400, "{}", "application/json", {}};
  }
  const std::string id = RandomLetters(9);
  // Registers only the part from "collab#" on, without the host, and does so before the client
  // learns the link.
  hooks_.registerShortLink("/" + id, url.substr(quelm));
  nlohmann::json answer = {
      {"id", id}, {"shorturl", hooks_.webUrl() + "/" + id}, {"url", url}, {"expiresinsec", 7200}};
  return {200, answer.dump(), "application/json", {}};
}

RestApi::Answer RestApi::Events(const RestRequest& request) {
  if (!Bearer(request)) {
    Violate("events without a valid bearer");
    return {401, "", "application/json", {}};
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const std::optional<std::string> bytes =
      body.is_object() && body.contains("connectevent") && body["connectevent"].is_string()
          ? Base64Decode(body["connectevent"].get<std::string>())
          : std::nullopt;
  zarn::connect::ConnectClientMesg message;
  if (!bytes || !FrameCodec::ParseDelimited(*bytes, message)) {
    Violate("connectevent is not base64 of a length-prefixed message");
    return {400, "{}", "application/json", {}};
  }
  // Other message kinds are reported, but the events sent along with them are still taken.
  if (message.has_connect() || message.has_send() || message.has_ping() ||
      message.has_presence_info() || message.has_update_tokens() || message.has_broadcast_send() ||
      message.has_revoke_tokens()) {
    Violate("connectevent carries more than events");
  }
  nlohmann::json acks = nlohmann::json::array();
  // Held through the loop, so Violate takes the recorder's lock inside mutex_. Code that holds the
  // recorder's lock, such as a WaitFor condition, must not take mutex_, or the two could deadlock.
  std::lock_guard lock(mutex_);
  size_t index = 0;
  for (const auto& event : message.events()) {
    if (!event.has_header()) Violate("event without a header");
    // Stored whether or not it is acknowledged, so an event the client sends again appears twice.
    events_.push_back(event);
    bool ack = false;
    switch (ackPolicy_) {
      case AckPolicy::All:
      case AckPolicy::AsObject:
        ack = true;
        break;
      case AckPolicy::None:
        break;
      case AckPolicy::FirstN:
        // `index` restarts with each request: with a limit of 2, five events get two acks, and so
        // do the next five.
        ack = index < ackFirstN_;
        break;
      case AckPolicy::Predicate:
        ack = ackKeep_ && ackKeep_(event);
        break;
    }
    if (ack) acks.push_back(event.header().event_id());
    ++index;
  }
  changed_.notify_all();
  nlohmann::json answer;
  if (ackPolicy_ == AckPolicy::AsObject) {
    // Set first so that no acks still gives {} and not null. One ack gives {"e1": true} here and
    // ["e1"] under the other policies.
    answer["ack"] = nlohmann::json::object();
    for (const auto& id : acks) answer["ack"][id.get<std::string>()] = true;
  } else {
    answer["ack"] = acks;
  }
  return {200, answer.dump(), "application/json", {}};
}

RestApi::Answer RestApi::Upload(const RestRequest& request, const std::string& id) {
  if (!Bearer(request)) {
    Violate("diagnostics upload without a valid bearer");
    return {401, "", "application/json", {}};
  }
  auto type = request.headers.find("Content-Type");
  if (type == request.headers.end() || type->second != "application/octet-stream") {
    Violate("diagnostics upload not application/octet-stream");
  }
  // Zip files begin with the letters "PK". As with a wrong content type, the upload is reported
  // but still kept.
  if (request.body.rfind("PK", 0) != 0) Violate("diagnostics upload is not a zip");
  {
    std::lock_guard lock(mutex_);
    uploads_.push_back(request.body);
  }
  if (!hooks_.uploadDir.empty()) {
    std::filesystem::create_directories(hooks_.uploadDir);
    std::string name;
    // Characters other than letters, digits, "-" and "_" become "_", so a decoded "a/b" is stored
    // as "a_b.zip" directly in the upload directory. Ids that map to the same name overwrite each
    // other.
    for (char c : id) name += std::isalnum(uint8_t(c)) || c == '-' || c == '_' ? c : '_';
    const std::filesystem::path file = hooks_.uploadDir / (name + ".zip");
    // The temporary stream closes at the end of the statement, so the content is written before
    // the permissions change.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << request.body;
    // Diagnostics hold logs: owner-only.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  return {200, "{}", "application/json", {}};
}

}  // namespace cloud::sim
