/*
 * Runs a simulated cloud service inside the process: one port for signalling and REST behind a
 * PortMux, and a second for the web application and its control routes. Start opens both ports and
 * a dedicated I/O thread, and Stop takes them down again. Calls from other threads reach the live
 * sessions through Impl::OnIo, which runs them on that thread. Messages for a client are built as
 * a ConnectServerMesg and usually go through Push, which sends them or keeps them until the client
 * signs on. Accounts, tokens and policies are held by the Directory, and callers that wait for an
 * event do so through the Recorder.
 */
#include "cloud/CloudServer.h"

#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include <openssl/rand.h>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "cloud/Base64.h"
#include "cloud/FrameCodec.h"
#include "cloud/Loopback.h"
#include "cloud/PortMux.h"
#include "cloud/WebApp.h"

namespace cloud::sim {

using zarn::connect::ConnectServerMesg;

namespace {

// Six bytes from "aa:bb:cc:dd:ee:ff", with ":" or "-" between the pairs, or 12 hex digits.
std::optional<std::string> ParseMac(const std::string& text) {
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The cast matters because isxdigit is undefined for a negative char.
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if ((c != ':' && c != '-') || i % 3 != 2 || text.size() != 17) {
      return std::nullopt;
    }
  }
  // A 17-character text with a digit where a separator belongs passes the loop but holds more than
  // 12 digits, so it is refused here, as are texts with too few digits.
  if (digits.size() != 12) return std::nullopt;
  std::string bytes;
  // Both characters are known to be hex digits, so stoi cannot throw; "0a" becomes the byte 10.
  for (size_t i = 0; i < 12; i += 2) bytes += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

// Clients, views, pushes, iceServers and viewerIds have no mutex: they belong to the I/O thread,
// and code on other threads must go through OnIo to touch them. The endpoints and the counters for
// waiters are guarded by their own mutexes instead.
struct CloudServer::Impl : SignallingHub {
  // The hooks given to rest and web capture this and look up the URLs at call time, because the
  // ports are not known until Start has run. An empty stateDir is passed on as empty paths rather
  // than as a bare "state.json" in the working directory.
  explicit Impl(CloudOptions o)
      : options(std::move(o)),
        directory(options.stateDir.empty() ? std::filesystem::path()
                                           : options.stateDir / "state.json"),
        rest(directory, recorder, faults,
             RestHooks{[this](const DeviceId& d, const ConnectServerMesg& m) { Push(d, m); },
                       [this] { return Ep().restBaseUrl; }, [this] { return Ep().webUrl; },
                       [this](const std::string& path, const std::string& target) {
                         // The member web is constructed after rest, so this hook must not be
                         // called while rest is still being constructed.
                         web.RegisterShortLink(path, target);
                       },
                       options.stateDir.empty() ? std::filesystem::path()
                                                : options.stateDir / "uploads"}),
        web(directory, recorder,
            WebHooks{[this](const DeviceId& d, const std::string& state, const std::string& email) {
                       return WebCompleteAuth(d, state, email);
                     },
                     [this] { return Ep().webUrl; }, [this] { return StateJson(); },
                     [this](const std::string& route,
                            const std::multimap<std::string, std::string>& query) {
                       return Control(route, query);
                     }}) {}

  // SignallingHub
  asio::io_context& Io() override { return io; }
  const CloudOptions& Options() const override { return options; }
  Directory& Dir() override { return directory; }
  Recorder& Rec() override { return recorder; }
  cloud::sim::Faults& Fault() override { return faults; }
  std::string WebUrl() const override { return Ep().webUrl; }
  // The endpoints, read by the HTTP threads while Start fills them.
  Endpoints Ep() const {
    // Returns a copy made under the lock, so a caller sees either the texts from before Start
    // filled them or the complete set, not a mixture.
    std::lock_guard lock(endpointsMutex);
    return endpoints;
  }
  zarn::connect::ConnectServerMesgIceServers IceServers() const override { return iceServers; }
  DeviceView& View(const DeviceId& id) override {
    // Creates the view on first use. The reference stays valid while other views are added, since
    // std::map does not move its nodes and Impl erases none of them.
    DeviceView& view = views[id];
    view.id = id;
    return view;
  }

  std::string NextViewerId() override {
    // Ids queued by SetNextViewerId are used up first, in the order they were queued, which makes
    // a test's viewer ids predictable. After that the id is "v-" and 12 random hex digits.
    if (!viewerIds.empty()) {
      std::string id = viewerIds.front();
      viewerIds.pop_front();
      return id;
    }
    unsigned char raw[6];
    RAND_bytes(raw, sizeof raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "v-";
    for (unsigned char c : raw) {
      id += kHex[c >> 4];
      id += kHex[c & 15];
    }
    return id;
  }

  void SignedOn(const std::shared_ptr<SignallingSession>& session) override {
    auto it = clients.find(session->Id());
    // The older session leaves the map before it is dropped. When Closed then runs for it, the
    // lookup finds no entry or finds the new session, so Closed returns early and the client is
    // not marked offline by its own reconnection.
    if (it != clients.end() && it->second != session) {
      recorder.Note(session->Id() + ": replaces its older connection");
      std::shared_ptr<SignallingSession> old = it->second;
      clients.erase(it);
      old->Drop();
    }
    clients[session->Id()] = session;
    // Messages kept by Push go out in the order they were pushed, and the entry is erased so that
    // the next sign-on does not send them again.
    auto pending = pushes.find(session->Id());
    if (pending != pushes.end()) {
      for (const ConnectServerMesg& message : pending->second) session->Send(message);
      pushes.erase(pending);
    }
    {
      // The count is raised before Poke, so that a WaitForSignOn predicate evaluated after the
      // wake-up sees this sign-on. The lock is needed because that predicate does not go through
      // the I/O thread.
      std::lock_guard lock(stateMutex);
      ++signOns[session->Id()];
    }
    recorder.Poke();
  }

  void Closed(SignallingSession* session) override {
    auto it = clients.find(session->Id());
    // A session that never signed on, or that a newer one has replaced, is not the one in the map
    // and must leave the client's state alone.
    if (it == clients.end() || it->second.get() != session) return;
    // Holds a reference across the erase, since the map's pointer may be the last one and the
    // session is still used below.
    std::shared_ptr<SignallingSession> keep = it->second;
    clients.erase(it);
    if (session->IsDevice()) views[session->Id()].online = false;
    session->PresenceToSharing(false);
    {
      std::lock_guard lock(stateMutex);
      online.erase(session->Id());
    }
    recorder.Poke();
  }

  std::shared_ptr<SignallingSession> Find(const std::string& clientId) override {
    auto it = clients.find(clientId);
    return it == clients.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<SignallingSession>> Online() override {
    std::vector<std::shared_ptr<SignallingSession>> all;
    for (const auto& [id, session] : clients) all.push_back(session);
    return all;
  }

  // Runs `f` on the I/O thread and waits for its result.
  template <class F>
  auto OnIo(F f) -> decltype(f()) {
    // On the I/O thread itself, posting and then waiting would deadlock, as the waiting thread is
    // the one that must run the task. Before Start and after Stop no loop would pick the task up,
    // so f runs on the caller's thread.
    if (std::this_thread::get_id() == ioThreadId || !running) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // Capturing the local task by reference is sound because get() below does not return until the
    // task has run. An exception thrown by f travels through the future to the caller.
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  void Push(const std::string& client, const ConnectServerMesg& message) {
    OnIo([&] {
      // Being in the map is not enough: a session that is not signed on counts as absent, and the
      // message is kept. The test and the queueing happen in one step on the I/O thread, so a
      // sign-on cannot slip in between and miss the message.
      if (auto session = Find(client); session && session->IsSignedOn()) {
        session->Send(message);
        recorder.Note("push to " + client);
      } else {
        pushes[client].push_back(message);
        recorder.Note("push to " + client + " kept for its next sign-on");
      }
    });
  }

  std::string IssueFor(const std::string& email) { return directory.IssueAccountToken(email); }

  std::string CompleteAuth(const DeviceId& device, const std::string& state,
                           const std::string& email) {
    // The same token is pushed to the device and returned to the caller. For an email without an
    // account in the directory, the peer info carries the email alone.
    const std::string token = directory.IssueAccountToken(email);
    ConnectServerMesg message;
    auto* completed = message.mutable_auth_completed();
    completed->set_state(state);
    completed->set_token(token);
    auto* info = completed->mutable_peer_info();
    info->set_email(email);
    if (const std::optional<Profile> profile = directory.Account(email)) {
      info->set_first_name(profile->firstName);
      info->set_last_name(profile->lastName);
      if (!profile->team.empty()) info->set_team_name(profile->team);
    }
    Push(device, message);
    return token;
  }

  int WebCompleteAuth(const DeviceId& device, const std::string& state, const std::string& email) {
    // An unknown device gives 404 and one that is not signed on gives 409, in both cases before a
    // token is issued. If the device drops between the check and the push, Push keeps the message
    // for its next sign-on.
    if (!directory.HasDevice(device)) return 404;
    const bool isOnline = OnIo([&] {
      auto session = Find(device);
      return session && session->IsSignedOn();
    });
    if (!isOnline) return 409;
    CompleteAuth(device, state, email);
    return 200;
  }

  std::string StateJson() {
    // Starts from the directory's own dump and adds the live parts. Sessions and views are read in
    // two separate trips to the I/O thread, so a client that comes or goes in between can appear
    // in one list and not match the other.
    nlohmann::json json = nlohmann::json::parse(directory.DumpJson());
    json["online"] = OnIo([&] {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [id, session] : clients) list.push_back(id);
      return list;
    });
    json["deviceViews"] = OnIo([&] {
      nlohmann::json all = nlohmann::json::object();
      for (const auto& [id, view] : views) all[id] = DeviceViewJson(view);
      return all;
    });
    json["violations"] = nlohmann::json::array();
    for (const Violation& v : recorder.Violations()) {
      json["violations"].push_back({{"client", v.client}, {"what", v.what}});
    }
    return json.dump();
  }

  // What the service knows of a device, for the state dump: its presence decoded and the
  // tokens it presented as claims with their standing here, never their texts.
  nlohmann::json DeviceViewJson(const DeviceView& view) {
    nlohmann::json json = {{"online", view.online},
                           {"signOns", view.signOns},
                           {"allowUnauthorized", view.allowUnauthorized},
                           {"presenceUpdates", view.presenceUpdates},
                           {"pings", view.pings},
                           {"sends", view.sends.size()}};
    json["tokens"] = nlohmann::json::array();
    for (const std::string& text : view.tokens) {
      const TokenStatus status = directory.Status(text);
      // Decoding is separate from the status check, so a token that is revoked or expired can
      // still show its claims. One that does not decode is listed with its status alone.
      const std::optional<TokenClaims> claims = TokenMint::Decode(text);
      nlohmann::json token = {{"status", TokenStanding(status)}};
      if (claims) {
        token["jti"] = claims->jti;
        token["sub"] = claims->sub;
        token["typ"] = claims->typ;
        if (claims->email) token["email"] = *claims->email;
      }
      json["tokens"].push_back(std::move(token));
    }
    json["presence"] = nullptr;
    zarn::connect::ConnectZarnMesg presence;
    // Presence stays null both when none was stored and when the stored bytes do not parse.
    if (!view.presence.empty() && FrameCodec::ParseDelimited(view.presence, presence)) {
      nlohmann::json decoded = {{"servers", nlohmann::json::array()},
                                {"macAddresses", nlohmann::json::array()},
                                {"rtcVersions", nlohmann::json::array()}};
      for (const auto& server : presence.server_list().servers()) {
        nlohmann::json properties = nlohmann::json::object();
        // If a server repeats a property key, the last value wins.
        for (const auto& pair : server.properties()) properties[pair.key()] = pair.value();
        decoded["servers"].push_back(
            {{"protocol", server.protocol_name()}, {"properties", std::move(properties)}});
      }
      for (const std::string& mac : presence.server_list().mac_addresses())
        decoded["macAddresses"].push_back(MacText(mac));
      for (const int version : presence.server_list().rtc_versions())
        decoded["rtcVersions"].push_back(version);
      if (presence.server_list().has_capability_flag())
        decoded["capabilityFlag"] = presence.server_list().capability_flag();
      json["presence"] = std::move(decoded);
    }
    return json;
  }

  static std::string TokenStanding(const TokenStatus& status) {
    // The order decides which word is reported when several apply: a token that is both revoked
    // and expired reads "revoked", and one that is unknown here with a bad signature reads
    // "unknown".
    if (status.check == TokenCheck::Malformed) return "malformed";
    if (status.revoked) return "revoked";
    if (!status.known) return "unknown";
    if (status.check == TokenCheck::BadSignature) return "bad-signature";
    if (status.check == TokenCheck::Expired) return "expired";
    return "valid";
  }

  static std::string MacText(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7f. The bytes 0x0a
    // 0xff become "0a:ff", and no bytes give an empty text.
    for (unsigned char c : bytes) {
      if (!text.empty()) text += ':';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
    return text;
  }

  // A message relayed to a signed-on device from a viewer of `email`'s account that has no
  // socket, marked unauthorised as the relay would mark it. 409 when the device is offline.
  std::pair<int, std::string> RelayFromAccount(const DeviceId& device, const std::string& email,
                                               const zarn::connect::ConnectZarnMesg& relayed) {
    const std::optional<cloud::sim::Profile> profile = directory.Account(email);
    if (!profile) return {404, "unknown account"};
    return OnIo([&]() -> std::pair<int, std::string> {
      const std::shared_ptr<SignallingSession> target = Find(device);
      // Unlike Push, this refuses instead of keeping the message for later. The viewer id is taken
      // after this test, so a refused relay does not use up an id queued by SetNextViewerId.
      if (!target || !target->IsDevice() || !target->IsSignedOn()) return {409, "device offline"};
      const std::string from = NextViewerId();
      ConnectServerMesg message;
      auto* incoming = message.mutable_incomming();
      incoming->set_client_id(from);
      incoming->set_data(relayed.SerializeAsString());
      auto* info = incoming->mutable_peer_info();
      info->set_email(email);
      info->set_ip_address("127.0.0.1");
      info->set_avatar_url(Ep().webUrl + "/avatar/" + from + ".png");
      info->set_first_name(profile->firstName);
      info->set_last_name(profile->lastName);
      if (!profile->team.empty()) info->set_team_name(profile->team);
      // The viewer counts as authorised only if the target session lists the email among its
      // accounts.
      incoming->set_unauthorized(target->Accounts().count(email) == 0);
      recorder.Note("relay " + from + " (" + email + ") -> " + device +
                    (incoming->unauthorized() ? " (unauthorized)" : ""));
      target->Send(message);
      // On success the text is the viewer id, so the caller can match the device's later replies
      // to this relay.
      return {200, from};
    });
  }

  std::pair<int, std::string> Control(const std::string& route,
                                      const std::multimap<std::string, std::string>& query);

  // Declaration order is construction order here: directory reads options, and rest and web take
  // references to directory and recorder. Moving options, recorder, faults or directory below
  // their users would hand out members that are not yet constructed.
  CloudOptions options;
  mutable std::mutex endpointsMutex;
  Endpoints endpoints;
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; Stop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::thread::id ioThreadId;
  bool running = false;
  // The mux receives a raw pointer to this context, so it must be declared before mux and thereby
  // destroyed after it.
  std::unique_ptr<asio::ssl::context> tls;
  Recorder recorder;
  cloud::sim::Faults faults;
  Directory directory;
  RestApi rest;
  WebApp web;
  std::unique_ptr<PortMux> mux;
  std::map<std::string, std::shared_ptr<SignallingSession>> clients;
  std::map<DeviceId, DeviceView> views;
  // Messages waiting for a client's next sign-on, in push order, keyed by client id.
  std::map<std::string, std::vector<ConnectServerMesg>> pushes;
  zarn::connect::ConnectServerMesgIceServers iceServers;
  std::deque<std::string> viewerIds;

  std::mutex stateMutex;  // what the waiters read
  // Counts every sign-on of a client since construction; closing a connection does not lower it.
  std::map<std::string, int> signOns;
  std::set<std::string> online;
  // Counts the connections handed to signalling and does not go down when they close.
  int connections = 0;
};

CloudServer::CloudServer(CloudOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// The I/O thread must be joined before Impl goes, since destroying a joinable std::thread
// terminates the program.
CloudServer::~CloudServer() { Stop(); }

Endpoints CloudServer::Start() {
  Impl& d = *impl_;
  // A second call while running changes nothing and returns the endpoints already in use.
  if (d.running) return d.Ep();
  asio::error_code error;
  const asio::ip::address bind = asio::ip::make_address(d.options.bind, error);
  // Checked before any port is opened, so a refused address leaves nothing to undo.
  if (error || !AddressAllowed(bind)) {
    throw std::runtime_error("bind address " + d.options.bind +
                             " refused: only loopback outside a test network namespace");
  }
  if (d.options.tls) {
    d.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    d.tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                       asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // The chain and key come from the PEM texts in the options; the file paths beside them are not
    // read here.
    d.tls->use_certificate_chain(asio::buffer(d.options.tls->certPem));
    d.tls->use_private_key(asio::buffer(d.options.tls->keyPem), asio::ssl::context::pem);
  }
  d.mux = std::make_unique<PortMux>(d.io, d.tls.get(), d.faults, d.recorder);
  uint16_t cloudPort = 0;
  try {
    // The returned port, not the option, goes into the endpoints, because the option may be 0 and
    // leave the choice to the system.
    cloudPort = d.mux->Listen(bind, d.options.cloudPort);
  } catch (const std::system_error& e) {
    throw std::runtime_error("port " + std::to_string(d.options.cloudPort) + " on " +
                             d.options.bind + " is in use by another program (" + e.what() + ")");
  }
  d.mux->SetRestBackend(d.rest.Start());
  d.mux->SetSignallingHandler([&d](std::shared_ptr<Channel> channel, std::string bytes, int n) {
    {
      // Counted before the session starts, so WaitForConnections also sees a connection that never
      // signs on.
      std::lock_guard lock(d.stateMutex);
      ++d.connections;
    }
    auto session = std::make_shared<SignallingSession>(d, std::move(channel), n);
    session->Start(std::move(bytes));
    d.recorder.Poke();
  });
  const uint16_t webPort = d.web.Start(d.options.bind, d.options.webPort);

  const std::string scheme = d.options.tls ? "https" : "http";
  // An IPv6 address needs brackets to set it apart from the port: "::1" with port 8080 becomes
  // "[::1]:8080".
  const std::string host = bind.is_v6() ? "[" + d.options.bind + "]" : d.options.bind;
  // The REST and web servers have already been started, so their hooks may call Ep at the same
  // time. The lock must be released before the Ep call further down, which takes the same
  // non-recursive mutex.
  std::unique_lock endpointsLock(d.endpointsMutex);
  d.endpoints.signallingAddress = host + ":" + std::to_string(cloudPort);
  d.endpoints.signallingUrl = scheme + "://" + d.endpoints.signallingAddress;
  d.endpoints.restBaseUrl = scheme + "://" + host + ":" + std::to_string(cloudPort);
  d.endpoints.webUrl = "http://" + host + ":" + std::to_string(webPort);
  d.endpoints.tls = d.options.tls.has_value();
  d.endpoints.cloudPort = cloudPort;
  d.endpoints.webPort = webPort;
  endpointsLock.unlock();

  // Taken before the thread exists, since run() returns as soon as it finds no work left.
  d.work.emplace(d.io.get_executor());
  d.running = true;
  std::promise<void> started;
  d.thread = std::thread([&d, &started] {
    // Linux limits a thread name to 15 characters; this one has 12.
    pthread_setname_np(pthread_self(), "sim.cloud.io");
    d.ioThreadId = std::this_thread::get_id();
    started.set_value();
    d.io.run();
  });
  // Waits until ioThreadId is written, so that OnIo can compare against it once Start has
  // returned. It also keeps the local promise alive until the thread has signalled it.
  started.get_future().wait();
  const Endpoints endpoints = d.Ep();
  d.recorder.Note("started: cloud " + endpoints.signallingUrl + ", web " + endpoints.webUrl);
  return endpoints;
}

void CloudServer::Stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  d.faults.ReleaseAll();
  // The HTTP servers stop while the I/O loop still runs, because their hooks wait in OnIo for
  // results from it. With the loop stopped first, such a hook would wait for a task that is not
  // going to run.
  d.web.Stop();
  d.rest.Stop();
  d.OnIo([&d] {
    d.mux->Close();
    // Walks a copy of the map, since Closed erases from clients and a Drop that led to it would
    // otherwise invalidate the iterator.
    for (auto& [id, session] : std::map(d.clients)) session->Drop();
    d.clients.clear();
    d.work.reset();
  });
  d.io.stop();
  d.thread.join();
  // Cleared after the join: from here OnIo runs on the caller's thread, which must not happen
  // while the loop can still touch the same maps. Views can therefore still be read after Stop.
  d.running = false;
}

Endpoints CloudServer::GetEndpoints() const { return impl_->Ep(); }
RestApi& CloudServer::Rest() { return impl_->rest; }
cloud::sim::Faults& CloudServer::Faults() { return impl_->faults; }
Recorder& CloudServer::Rec() { return impl_->recorder; }
Directory& CloudServer::Dir() { return impl_->directory; }

AccountId CloudServer::AddAccount(Profile profile) {
  impl_->directory.AddAccount(profile);
  // An account is identified by its email, so that is what the caller gets as its id.
  return profile.email;
}

std::string CloudServer::IssueAccountToken(const std::string& email, MintOptions options) {
  return impl_->directory.IssueAccountToken(email, options);
}

DeviceId CloudServer::EnrolDevice(std::optional<std::string> id) {
  return impl_->directory.EnrolDevice(std::move(id));
}

std::string CloudServer::DeviceToken(const DeviceId& id) {
  return impl_->directory.DeviceToken(id);
}

void CloudServer::CreateInvite(const std::string& code, const std::string& email, InviteFlow flow) {
  impl_->directory.CreateInvite(code, email, flow);
}

void CloudServer::SetNextViewerId(std::string id) {
  impl_->OnIo([&] { impl_->viewerIds.push_back(std::move(id)); });
}

std::optional<DeviceView> CloudServer::Device(const DeviceId& id) {
  return impl_->OnIo([&]() -> std::optional<DeviceView> {
    // Uses find rather than View, so that asking about an unknown device does not create an empty
    // view. The result is a copy made on the I/O thread and does not follow later changes.
    auto it = impl_->views.find(id);
    if (it == impl_->views.end()) return std::nullopt;
    return it->second;
  });
}

bool CloudServer::WaitForSignOn(const DeviceId& id, Timeout timeout, int signOns) {
  return impl_->recorder.WaitFor(
      [&] {
        std::lock_guard lock(impl_->stateMutex);
        auto it = impl_->signOns.find(id);
        // The count is cumulative, so waiting for a reconnection after the first sign-on means
        // passing 2, not 1.
        return it != impl_->signOns.end() && it->second >= signOns;
      },
      timeout);
}

bool CloudServer::WaitForConnections(int n, Timeout timeout) {
  return impl_->recorder.WaitFor(
      [&] {
        std::lock_guard lock(impl_->stateMutex);
        // Also cumulative: two connections that have both closed still satisfy n = 2.
        return impl_->connections >= n;
      },
      timeout);
}

std::vector<Violation> CloudServer::Violations() { return impl_->recorder.Violations(); }
std::string CloudServer::Transcript() { return impl_->recorder.Transcript(); }

void CloudServer::SetIceServers(const zarn::connect::ConnectServerMesgIceServers& list) {
  impl_->OnIo([&] {
    // Stores the list for sessions that ask through IceServers later and sends it to those in the
    // map, in one step on the I/O thread, so that no sign-on falls between the two.
    impl_->iceServers = list;
    ConnectServerMesg message;
    *message.mutable_ice_servers() = list;
    for (const auto& [id, session] : impl_->clients) session->Send(message);
  });
}

void CloudServer::SetDeviceConfig(const DeviceId& device,
                                  const zarn::connect::ConnectDeviceConfig& config) {
  // The policy is stored before the push. A device that is offline gets the message at its next
  // sign-on.
  impl_->directory.SetPolicy(device, config.SerializeAsString());
  ConnectServerMesg message;
  *message.mutable_device_config()->mutable_config() = config;
  impl_->Push(device, message);
}

void CloudServer::RemoveDeviceConfig(const DeviceId& device) {
  impl_->directory.SetPolicy(device, std::nullopt);
  ConnectServerMesg message;
  message.mutable_device_config()->set_remove(true);
  impl_->Push(device, message);
}

void CloudServer::SetDeviceName(const DeviceId& device, const std::string& name) {
  ConnectServerMesg message;
  message.mutable_set_device_name()->set_name(name);
  impl_->Push(device, message);
}

void CloudServer::ForceDisconnect(const DeviceId& device,
                                  const cloud::sim::ForceDisconnect& which) {
  ConnectServerMesg message;
  auto* force = message.mutable_force_session_disconnect();
  // Fields left empty in the request stay unset in the message, so the device can tell an absent
  // filter from an empty one.
  if (!which.connectionId.empty()) force->set_connection_id(which.connectionId);
  if (!which.email.empty()) force->set_email(which.email);
  if (which.all) force->set_all_sessions(true);
  impl_->Push(device, message);
}

void CloudServer::RequestDiagnostics(const DeviceId& device, const std::string& nonce) {
  ConnectServerMesg message;
  message.mutable_request_diagnostics()->set_nonce(nonce);
  impl_->Push(device, message);
}

void CloudServer::RequestRedeem(const DeviceId& device, const std::string& code,
                                const std::string& replaceTokenId) {
  ConnectServerMesg message;
  message.mutable_request_redeem_auth_code()->set_auth_code(code);
  // The second mutable_ call returns the same submessage, so the code set above is kept.
  if (!replaceTokenId.empty()) {
    message.mutable_request_redeem_auth_code()->set_replace_token_id(replaceTokenId);
  }
  impl_->Push(device, message);
}

void CloudServer::RequireIdToken(const DeviceId& device, const std::string& state,
                                 const std::string& code) {
  ConnectServerMesg message;
  message.mutable_redeem_auth_code_id_token_required()->set_state(state);
  message.mutable_redeem_auth_code_id_token_required()->set_auth_code(code);
  impl_->Push(device, message);
}

std::string CloudServer::CompleteAuth(const DeviceId& device, const std::string& state,
                                      const std::string& email) {
  return impl_->CompleteAuth(device, state, email);
}

void CloudServer::UpdateTokens(const DeviceId& device, const std::vector<std::string>& tokens) {
  ConnectServerMesg message;
  for (const std::string& text : tokens) message.mutable_update_tokens()->add_tokens(text);
  impl_->Push(device, message);
}

void CloudServer::RotateTokens(const DeviceId& device) {
  // Works on the tokens the device was last seen to hold, taken from a copy of its view; a device
  // without a view is left alone.
  const std::optional<DeviceView> view = Device(device);
  if (!view) return;
  UpdateTokens(device, impl_->directory.Rotate(view->tokens));
}

void CloudServer::RevokeToken(const std::string& jti) {
  impl_->directory.RevokeJti(jti);
  ConnectServerMesg message;
  message.mutable_token_revoked()->set_token_id(jti);
  // Every device holding a token with that jti is told.
  const std::vector<DeviceId> holders = impl_->OnIo([&] {
    std::vector<DeviceId> ids;
    for (const auto& [id, view] : impl_->views) {
      for (const std::string& text : view.tokens) {
        // Holders are found by decoding the claims, without regard to signature or expiry. The
        // break keeps a device with several tokens of the same jti from being told twice.
        const auto claims = TokenMint::Decode(text);
        if (claims && claims->jti == jti) {
          ids.push_back(id);
          break;
        }
      }
    }
    return ids;
  });
  for (const DeviceId& id : holders) impl_->Push(id, message);
}

void CloudServer::PresenceAllOffline(const std::string& client) {
  ConnectServerMesg message;
  // Calling mutable_ is enough to mark the empty submessage as present.
  message.mutable_presence_all_offline();
  impl_->Push(client, message);
}

void CloudServer::Inject(const DeviceId& device, const std::string& fromPeer,
                         const zarn::connect::ConnectZarnMesg& relayed,
                         std::optional<zarn::connect::ConnectServerMesgPeerInfo> profile,
                         bool unauthorized) {
  ConnectServerMesg message;
  auto* incoming = message.mutable_incomming();
  incoming->set_client_id(fromPeer);
  incoming->set_data(relayed.SerializeAsString());
  if (profile) *incoming->mutable_peer_info() = *profile;
  // The caller decides the flag here, whereas RelayFromAccount derives it from the target's
  // accounts. Going through Push, the message is also kept for a device that is offline.
  incoming->set_unauthorized(unauthorized);
  impl_->Push(device, message);
}

void CloudServer::SendRaw(const std::string& client, const std::string& bytes) {
  impl_->OnIo([&] {
    // Raw bytes for a client that is not connected are dropped, not kept as Push would do.
    if (auto session = impl_->Find(client)) session->SendRaw(bytes);
  });
}

void CloudServer::CloseClient(const std::string& client, int code, const std::string& text) {
  impl_->OnIo([&] {
    // Codes outside 1 to 5 are moved to the nearest end: 0 becomes 1 and 9 becomes 5.
    if (auto session = impl_->Find(client)) session->CloseWith(std::clamp(code, 1, 5), text);
  });
}

bool CloudServer::IsOnline(const std::string& client) {
  return impl_->OnIo([&] { return impl_->Find(client) != nullptr; });
}

std::pair<int, std::string> CloudServer::Impl::Control(
    const std::string& route, const std::multimap<std::string, std::string>& query) {
  // A missing parameter reads as an empty string, so the routes below cannot tell it from one
  // given empty.
  auto get = [&](const std::string& key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  if (route == "account") {
    directory.AddAccount({get("email"), get("first"), get("last"), get("team")});
    return {200, get("email")};
  }
  if (route == "token") {
    if (!directory.Account(get("email"))) return {404, "unknown account"};
    return {200, directory.IssueAccountToken(get("email"))};
  }
  if (route == "device-token") {
    const std::string token = directory.DeviceToken(get("device"));
    // An empty token is how the directory's answer for an unknown device is recognised.
    return token.empty() ? std::pair{404, std::string("unknown device")} : std::pair{200, token};
  }
  if (route == "invite") {
    directory.CreateInvite(
        get("code"), get("email"),
        get("flow") == "idtoken" ? InviteFlow::IdTokenRequired : InviteFlow::Direct);
    return {200, get("code")};
  }
  // Makes no check that the device is known or online, unlike WebCompleteAuth; for an absent
  // device the message is kept.
  if (route == "complete-auth")
    return {200, CompleteAuth(get("device"), get("state"), get("email"))};
  if (route == "device-name") {
    ConnectServerMesg message;
    message.mutable_set_device_name()->set_name(get("name"));
    Push(get("device"), message);
    return {200, "ok"};
  }
  if (route == "diagnostics") {
    ConnectServerMesg message;
    message.mutable_request_diagnostics()->set_nonce(get("nonce"));
    Push(get("device"), message);
    return {200, "ok"};
  }
  if (route == "device-config") {
    if (!directory.HasDevice(get("device"))) return {404, "unknown device"};
    if (get("remove") == "1" || get("remove") == "true") {
      directory.SetPolicy(get("device"), std::nullopt);
      ConnectServerMesg message;
      message.mutable_device_config()->set_remove(true);
      Push(get("device"), message);
      return {200, "ok"};
    }
    // The policy as base64 of its encoded ConnectDeviceConfig (protoc --encode makes one).
    const std::optional<std::string> bytes = Base64Decode(get("config"));
    ConnectServerMesg message;
    // The config is parsed into the outgoing message before SetPolicy runs, so a text that is not
    // valid leaves the stored policy as it was.
    if (!bytes || !message.mutable_device_config()->mutable_config()->ParseFromString(*bytes)) {
      return {400, "config is not base64 of a ConnectDeviceConfig"};
    }
    directory.SetPolicy(get("device"), *bytes);
    Push(get("device"), message);
    return {200, "ok"};
  }
  if (route == "revoke-my-access") {
    if (get("email").empty()) return {400, "email missing"};
    zarn::connect::ConnectZarnMesg relayed;
    relayed.mutable_revoke_my_access();
    return RelayFromAccount(get("device"), get("email"), relayed);
  }
  if (route == "wol") {
    if (get("email").empty()) return {400, "email missing"};
    zarn::connect::ConnectZarnMesg relayed;
    auto* wol = relayed.mutable_send_wol();
    // The mac parameter may be repeated, and each value is added as six raw bytes. One bad address
    // refuses the whole request, since the relay is sent only after the loop.
    for (auto [it, end] = query.equal_range("mac"); it != end; ++it) {
      const std::optional<std::string> mac = ParseMac(it->second);
      if (!mac) return {400, "not a MAC address: " + it->second};
      wol->add_mac_addresses(*mac);
    }
    if (wol->mac_addresses_size() == 0) return {400, "mac missing"};
    return RelayFromAccount(get("device"), get("email"), relayed);
  }
  if (route == "upload") {
    const std::optional<std::string> bytes = rest.KeptUpload(get("id"));
    return bytes ? std::pair{200, *bytes} : std::pair{404, std::string("no upload")};
  }
  if (route == "force-disconnect") {
    ConnectServerMesg message;
    auto* force = message.mutable_force_session_disconnect();
    if (!get("connection").empty()) force->set_connection_id(get("connection"));
    if (!get("email").empty()) force->set_email(get("email"));
    if (get("all") == "1" || get("all") == "true") force->set_all_sessions(true);
    Push(get("device"), message);
    return {200, "ok"};
  }
  if (route == "redeem") {
    ConnectServerMesg message;
    message.mutable_request_redeem_auth_code()->set_auth_code(get("code"));
    if (!get("replace").empty()) {
      message.mutable_request_redeem_auth_code()->set_replace_token_id(get("replace"));
    }
    Push(get("device"), message);
    return {200, "ok"};
  }
  if (route == "revoke") {
    // Records the revocation and pushes nothing itself; CloudServer::RevokeToken is the call that
    // also tells the holders.
    directory.RevokeJti(get("jti"));
    return {200, "ok"};
  }
  if (route == "close") {
    // atoi gives 0 for a missing or non-numeric code, which the clamp turns into 1.
    const int code = std::clamp(std::atoi(get("code").c_str()), 1, 5);
    OnIo([&] {
      if (auto session = Find(get("client"))) session->CloseWith(code, get("text"));
    });
    return {200, "ok"};
  }
  if (route == "hold") {
    // Returns at once; the gate stays held until the release route or Stop's ReleaseAll.
    faults.Hold(get("gate"));
    return {200, "ok"};
  }
  if (route == "release") {
    faults.Release(get("gate"));
    return {200, "ok"};
  }
  if (route == "fault") {
    const auto trigger = ParseFaultTrigger(get("trigger"));
    const auto action = ParseFaultAction(get("action"));
    if (!trigger || !action) return {400, "unknown trigger or action"};
    FaultRule rule;
    rule.trigger = *trigger;
    rule.action = *action;
    rule.kind = get("kind");
    rule.client = get("client");
    // Count and close code keep the defaults of FaultRule when they are not given.
    if (!get("count").empty()) rule.count = std::atoi(get("count").c_str());
    if (!get("code").empty()) rule.closeCode = std::clamp(std::atoi(get("code").c_str()), 1, 5);
    rule.closeText = get("text");
    rule.gate = get("gate");
    // A missing delay_ms reads as 0, so the rule adds no delay.
    rule.delay = std::chrono::milliseconds(std::atoi(get("delay_ms").c_str()));
    faults.Add(rule);
    return {200, "ok"};
  }
  return {404, "unknown control route"};
}

}  // namespace cloud::sim
