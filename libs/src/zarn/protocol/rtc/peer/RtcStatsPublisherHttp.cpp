#include "zarn/protocol/rtc/peer/RtcStatsPublisherHttp.h"

#include <httplib.h>
#include <json/json.h>

#include "zarn/base/Event.h"
#include "zarn/protocol/rtc/peer/HttplibLibrary.h"

namespace zarn {
namespace {

constexpr size_t kWorkerThreads = 4;

// The Host header of a request sent to the loopback server by its address or as "localhost",
// with or without the port.
bool IsLoopbackHost(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (host == name || host == name + suffix) return true;
  }
  return false;
}

}  // namespace

RtcStatsPublisherHttp::RtcStatsPublisherHttp(const LogComponentPtr& log)
    : log_(log->CreateChild("stats_httppub")) {}

RtcStatsPublisherHttp::~RtcStatsPublisherHttp() {
  if (workers_) {
    // Start returned only once the accept loop ran, so stop() finds it running and ends it.
    server_->stop();
    workers_->shutdown();
  }
}

bool RtcStatsPublisherHttp::Start() {
  if (workers_) return false;
  if (!server_) server_ = NewHttplibServer();  // opens the HTTP library the first time
  if (!server_) {
    log_->Log(Logger::Error, "Could not start local stats publisher: no HTTP library");
    return false;
  }
  // No option at all on the listening socket: in particular no address reuse, so a port another
  // program holds is never shared.
  server_->set_socket_options([](socket_t) {});
  workers_ = std::make_unique<httplib::ThreadPool>(kWorkerThreads);

  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (IsLoopbackHost(request.get_header_value("Host"), port_)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      });
  server_->Options("/(.*)", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Connection", "close");
  });
  server_->Get("/stats", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(StatsBody(), "application/json");
  });

  for (int port = kFirstPort; port <= kLastPort; ++port) {
    if (!server_->bind_to_port("127.0.0.1", port)) continue;
    port_ = port;
    log_->Log(Logger::Info, "Starting stats publisher on port: {}", port);
    // The server asks for its request queue once its accept loop runs: from then on stop()
    // ends the loop, so the destructor cannot miss it.
    auto running = std::make_shared<Event>();
    server_->new_task_queue = [running] {
      running->Set();
      return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    };
    workers_->enqueue([this] { server_->listen_after_bind(); });
    running->Wait(false);
    return true;
  }
  log_->Log(Logger::Error, "Could not find port for local stats publisher");
  return false;
}

void RtcStatsPublisherHttp::SetStats(const std::string& key,
                                     const zrtc::PeerConnectionStats& stats) {
  std::lock_guard lock(mutex_);
  stats_[key] = stats;
}

void RtcStatsPublisherHttp::RemoveStats(const std::string& key) {
  std::lock_guard lock(mutex_);
  stats_.erase(key);
}

std::string RtcStatsPublisherHttp::StatsBody() {
  Json::Value body;  // null until the first report
  {
    std::lock_guard lock(mutex_);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const auto& [key, stats] : stats_) {
      const std::string text = stats.ToJSON();
      Json::Value parsed;
      std::string errors;
      bool ok = false;
      try {
        ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
      } catch (const Json::Exception&) {
        ok = false;  // nested deeper than the reader allows
      }
      if (!ok) {
        log_->Log(Logger::Error, "Could not parse stats json");
        continue;
      }
      body[key] = std::move(parsed);
    }
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, body) + "\n";
}

}  // namespace zarn
