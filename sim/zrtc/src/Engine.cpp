/*
 * Starts the three threads and the network objects that all factories share, on the first call to
 * Get. The network mode is read once during that start, from the value set by SetNetworkMode or
 * else from the environment, so it has to be chosen earlier. Afterwards Defer queues work on the
 * signalling thread, and WaitIdle pushes a marker task through each thread to see that earlier
 * work has run.
 */
#include "Engine.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "Journal.h"
#include "rtc_base/fake_network.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {
namespace {

std::mutex gModeMutex;
std::string gMode;  // empty: from ZARN_ZRTC_NETWORK, else "default"
std::atomic<bool> gStarted{false};

std::string NetworkMode() {
  std::lock_guard lock(gModeMutex);
  if (!gMode.empty()) {
    return gMode;
  }
  const char* env = std::getenv("ZARN_ZRTC_NETWORK");
  // An empty variable counts as unset. Its value isn't checked against the known modes: anything
  // but "loopback" gets the real network manager.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("default");
}

}  // namespace

Engine& Engine::Get() {
  static Engine* engine = new Engine;  // its threads live as long as the process
  return *engine;
}

Engine::Engine() {
  // Set before the mode is read, so a SetNetworkMode call that checks the flag from here on is
  // refused.
  gStarted = true;
  // The engine's own debug output stays quiet until the host asks for it.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  network_ = rtc::Thread::CreateWithSocketServer();
  network_->SetName("zrtc-network", nullptr);
  network_->Start();
  worker_ = rtc::Thread::Create();
  worker_->SetName("zrtc-worker", nullptr);
  worker_->Start();
  signal_ = rtc::Thread::Create();
  signal_->SetName("zrtc-signal", nullptr);
  signal_->Start();

  mode_ = NetworkMode();
  const std::string& mode = mode_;
  // Creates both objects on the thread they live on, and blocks so that they exist before the
  // constructor returns.
  network_->BlockingCall([&] {
    auto* sockets = network_->socketserver();
    socketFactory_ = std::make_unique<rtc::BasicPacketSocketFactory>(sockets);
    if (mode == "loopback") {
      auto fake = std::make_unique<rtc::FakeNetworkManager>();
      fake->AddInterface(rtc::SocketAddress("127.0.0.1", 0), "lo");
      networkManager_ = std::move(fake);
    } else {
      networkManager_ = std::make_unique<rtc::BasicNetworkManager>(sockets);
    }
  });
  JournalLine("zrtc engine started network=" + mode);
}

void Engine::Defer(std::function<void()> task) { signal_->PostTask(std::move(task)); }

bool Engine::WaitIdle(int64_t timeoutMs) {
  // Two rounds: a task on one thread may post to another.
  for (int round = 0; round < 2; ++round) {
    for (rtc::Thread* thread : {network_.get(), worker_.get(), signal_.get()}) {
      // Shared with the task, which may still run after a timeout has ended this call.
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      thread->PostTask([done] { done->set_value(); });
      // The timeout applies to each wait, not the whole call: with six waits, 100 ms can add up to
      // nearly 600 ms. Called on one of these threads, the wait for that thread can't succeed.
      if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        return false;
      }
    }
  }
  return true;
}

bool Engine::SetNetworkMode(const std::string& mode) {
  if (mode != "default" && mode != "all" && mode != "loopback") {
    JournalLine("ZRTC_Sim_SetNetworkMode refused: unknown mode " + mode);
    return false;
  }
  if (gStarted) {
    JournalLine("ZRTC_Sim_SetNetworkMode refused: the engine has started");
    return false;
  }
  std::lock_guard lock(gModeMutex);
  gMode = mode;
  return true;
}

}  // namespace zrtcimpl
