#include "zarn/platform/win/DebuggerWait.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "win32/Processes.h"

namespace zarn {

namespace {

constexpr int kDebugWaitTries = 60;

struct Waited {
  std::mutex mutex;
  std::set<std::string> gates;
};

Waited& WaitedGates() {
  static auto* waited = new Waited;
  return *waited;
}

}  // namespace

void WaitForDebuggerOnce(const std::string& gate, Logger::LogComponent& log) {
  {
    Waited& waited = WaitedGates();
    std::lock_guard<std::mutex> lock(waited.mutex);
    if (!waited.gates.insert(gate).second) return;
  }
  const LogComponentPtr component = Logger::Instance()->CreateComponent(gate, {});
  if (component->Threshold() > Logger::Debug) return;
  for (int i = 0; i < kDebugWaitTries; ++i) {
    log.Log(Logger::Debug, "Waiting to debug...");
    if (win32::IsDebuggerPresent()) {
      log.Log(Logger::Debug, "Found debugger");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

void ForgetDebuggerWaitsForTesting() {
  Waited& waited = WaitedGates();
  std::lock_guard<std::mutex> lock(waited.mutex);
  waited.gates.clear();
}

}  // namespace zarn
