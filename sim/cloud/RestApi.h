#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Directory.h"
#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/messages/cloud_server.pb.h"

namespace httplib {
class Server;
}

namespace cloud::sim {

class Faults;
class Recorder;

struct RestRequest {
  std::string method;
  std::string path;  // the raw request target: "%2F" stays visible
  std::multimap<std::string, std::string> headers;
  std::string body;
  int status = 0;  // what was answered
};

// A scripted answer for the paths that start with a prefix.
struct RestScript {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Paths answered with 302 one after the other before the final answer.
  std::vector<std::string> redirects;
  std::string holdGate;  // held until this gate opens
  int times = -1;        // -1: every time
};

enum class AckPolicy { All, None, FirstN, Predicate, AsObject };

// What the REST side needs of the rest of the stand-in.
struct RestHooks {
  std::function<void(const DeviceId&, const zarn::connect::ConnectServerMesg&)> push;
  std::function<std::string()> restBaseUrl;
  std::function<std::string()> webUrl;
  std::function<void(const std::string& path, const std::string& target)> registerShortLink;
  std::filesystem::path uploadDir;  // empty: uploads kept in memory only
};

// The four REST endpoints on a loopback backend that only the cloud port relays to.
class RestApi {
 public:
  RestApi(Directory& directory, Recorder& recorder, Faults& faults, RestHooks hooks);
  ~RestApi();

  uint16_t Start();  // 127.0.0.1, ephemeral port
  void Stop();
  uint16_t Port() const { return port_; }

  void Script(const std::string& pathPrefix, RestScript script);
  void SetAckPolicy(AckPolicy policy, size_t firstN = 0,
                    std::function<bool(const zarn::connect::ConnectClientMesgEvent&)> keep = {});

  std::vector<RestRequest> Requests() const;
  std::vector<zarn::connect::ConnectClientMesgEvent> Events() const;
  std::vector<std::string> Uploads() const;
  // Waits until `n` requests whose path starts with `prefix` were answered.
  bool WaitForRequest(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
  };
  Answer Route(const RestRequest& request);
  Answer Redeem(const RestRequest& request, const std::string& code);
  Answer ShortUrl(const RestRequest& request);
  Answer Events(const RestRequest& request);
  Answer Upload(const RestRequest& request, const std::string& id);
  std::optional<DeviceId> Bearer(const RestRequest& request);
  void Violate(const std::string& what);
  void Record(RestRequest request);

  Directory& directory_;
  Recorder& recorder_;
  Faults& faults_;
  RestHooks hooks_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  // Set once the listening thread has left its loop.
  std::shared_ptr<std::atomic<bool>> listenDone_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RestRequest> requests_;
  std::vector<zarn::connect::ConnectClientMesgEvent> events_;
  std::vector<std::string> uploads_;
  std::vector<std::pair<std::string, RestScript>> scripts_;
  std::map<std::string, std::string> hops_;   // redirect path -> next path ("" for the final)
  std::map<std::string, RestScript> finals_;  // last redirect path -> its script
  AckPolicy ackPolicy_ = AckPolicy::All;
  size_t ackFirstN_ = 0;
  std::function<bool(const zarn::connect::ConnectClientMesgEvent&)> ackKeep_;
  std::map<std::string, std::string> idTokenStates_;  // state -> invite code, awaiting an ID token
};

// Percent-decoding of a path segment or query value ("+" is a space in query values).
std::string UrlDecode(const std::string& text, bool plusIsSpace);

}  // namespace cloud::sim
