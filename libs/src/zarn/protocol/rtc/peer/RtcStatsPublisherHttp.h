#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace httplib {
class Server;
class ThreadPool;
}  // namespace httplib

namespace zarn {

// A small HTTP server on 127.0.0.1 that shows the latest statistics report of every peer
// connection of the process at GET "/stats": one compact JSON object whose members are the
// connection keys and whose values are the library's statistics documents ("null" while there
// are none), with a line feed at the end. Meant for diagnostics only: the owner makes it only
// while its statistics logging is at DEBUG (30) or lower.
//
// The reports hold the addresses of both sides' candidates, so no page of a web browser on the
// machine may read them: the answers carry no access-control headers (an OPTIONS request is
// answered without any as well), and a request whose Host header names anything but the
// loopback address or "localhost" is refused with 403, so a page cannot reach the server under
// a name of its own (DNS rebinding).
//
// SetStats and RemoveStats may be called from any thread; they wait while a request converts
// the reports. The destructor stops the server and waits for its threads: never destroy it on
// one of them.
class RtcStatsPublisherHttp {
 public:
  static constexpr int kFirstPort = 60000;
  static constexpr int kLastPort = 64999;

  // Logs on a child "stats_httppub" of `log`.
  explicit RtcStatsPublisherHttp(const LogComponentPtr& log);
  ~RtcStatsPublisherHttp();
  RtcStatsPublisherHttp(const RtcStatsPublisherHttp&) = delete;
  RtcStatsPublisherHttp& operator=(const RtcStatsPublisherHttp&) = delete;

  // Listens on the first port of 60000-64999 that 127.0.0.1 can bind (logging "Starting stats
  // publisher on port: <port>"). False when it listens already, when no port is free ("Could
  // not find port for local stats publisher" at ERROR), or when the HTTP library, opened by the
  // first Start, cannot be loaded ("Could not start local stats publisher: no HTTP library" at
  // ERROR); the reports are then kept but not served.
  bool Start();
  // The port it listens on; 0 before a successful Start.
  int Port() const { return port_; }

  // Keeps `stats` (a reference of its own) as the latest report under `key`, replacing the one
  // before.
  void SetStats(const std::string& key, const zrtc::PeerConnectionStats& stats);
  // Drops the report under `key`, if any.
  void RemoveStats(const std::string& key);

 private:
  std::string StatsBody();

  std::unique_ptr<httplib::Server> server_;  // made by the first Start
  std::unique_ptr<httplib::ThreadPool> workers_;  // runs the accept loop; empty until Start
  std::mutex mutex_;
  std::map<std::string, zrtc::PeerConnectionStats> stats_;  // guarded by mutex_
  LogComponentPtr log_;
  int port_ = 0;
};

}  // namespace zarn
