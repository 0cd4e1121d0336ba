#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/Directory.h"

namespace httplib {
class Server;
}

namespace cloud::sim {

class Recorder;

// What the web application needs of the rest of the stand-in.
struct WebHooks {
  // Completes a device sign-in as `email`: 200, or 404 for an unknown device, 409 offline.
  std::function<int(const DeviceId&, const std::string& state, const std::string& email)>
      completeAuth;
  std::function<std::string()> webUrl;
  std::function<std::string()> stateJson;
  // The /_sim/ control routes beyond health and state: (route after /_sim/, query) -> status,
  // body.
  std::function<std::pair<int, std::string>(const std::string&,
                                            const std::multimap<std::string, std::string>&)>
      control;
};

// Sign-in links, short links, avatars and the /_sim/ control, plain HTTP on the web port.
class WebApp {
 public:
  WebApp(Directory& directory, Recorder& recorder, WebHooks hooks);
  ~WebApp();
  // Throws when the port cannot be had.
  uint16_t Start(const std::string& bind, uint16_t port);
  void Stop();

  void RegisterShortLink(const std::string& path, const std::string& target);
  // The 1x1 PNG served for avatars.
  static const std::string& AvatarPng();

 private:
  Directory& directory_;
  Recorder& recorder_;
  WebHooks hooks_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  // Set once the listening thread has left its loop.
  std::shared_ptr<std::atomic<bool>> listenDone_;
  std::mutex mutex_;
  std::map<std::string, std::string> shortLinks_;  // "/abcdefghi" -> "collab#..."
};

}  // namespace cloud::sim
