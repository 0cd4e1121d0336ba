// A core library for the host program's tests: StartConnectApp prints "started" with its
// arguments, waits for StopConnectApp, prints "stopped" and returns 7.

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "ZarnConnectCore.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_stopped;
bool g_stop = false;

}  // namespace

#define ZARN_EXPORT __attribute__((visibility("default")))

extern "C" {

ZARN_EXPORT int StartConnectApp(int argc, char** argv, bool perfTraceOptOut) {
  std::printf("started%s", perfTraceOptOut ? " opt-out" : "");
  for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  std::unique_lock lock(g_mutex);
  g_stopped.wait(lock, [] { return g_stop; });
  std::printf("stopped\n");
  std::fflush(stdout);
  return 7;
}

ZARN_EXPORT void StopConnectApp() {
  std::lock_guard lock(g_mutex);
  g_stop = true;
  g_stopped.notify_all();
}

ZARN_EXPORT void ServiceControlCallback(uint32_t, uint32_t, void*, void*) {}
ZARN_EXPORT void SetServiceInitCompleteEvent(void*) {}

}  // extern "C"
