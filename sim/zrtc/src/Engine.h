#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/peer_connection_interface.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc_base/network.h"
#include "rtc_base/thread.h"

namespace zrtcimpl {

// The library's three threads, its network managers and its process-wide state. Created with
// the first factory and shared by every factory; lives until the process exits.
class Engine {
 public:
  static Engine& Get();

  rtc::Thread* network() { return network_.get(); }
  rtc::Thread* worker() { return worker_.get(); }
  rtc::Thread* signal() { return signal_.get(); }

  // The network manager of the mode chosen before the first factory, and the socket factory;
  // both live on the network thread.
  rtc::NetworkManager* networkManager() { return networkManager_.get(); }
  rtc::PacketSocketFactory* socketFactory() { return socketFactory_.get(); }

  // Runs `task` later on the signalling thread (deferred destructions).
  void Defer(std::function<void()> task);
  // Drains the three threads and the deferred destructions.
  bool WaitIdle(int64_t timeoutMs);

  const std::string& networkMode() const { return mode_; }

  // "default", "all" or "loopback"; only before the first factory.
  static bool SetNetworkMode(const std::string& mode);

 private:
  Engine();

  std::string mode_;
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signal_;
  std::unique_ptr<rtc::NetworkManager> networkManager_;
  std::unique_ptr<rtc::PacketSocketFactory> socketFactory_;
};

}  // namespace zrtcimpl
