// A core library for the host program's tests: StartConnectApp prints "started" with its
// arguments, waits for StopConnectApp, prints "stopped" and returns 7. With the argument
// "--dynamic-tls" it first starts a thread that never ends, whose block of the library's
// thread-local storage (dynamic: the host loads the library) starts 16 bytes into a page, and
// prints "tls block at a page start" or "tls block elsewhere" on its own line.

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ZarnConnectCore.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_stopped;
bool g_stop = false;

// The library's thread-local storage, one block per thread, allocated with malloc on first use.
thread_local char t_block[100] = {1};

// Starts the thread; returns once it has its block. Allocations of the block's size follow each
// other at a fixed distance, so the thread allocates until the next one starts 16 bytes into a
// page, and then touches its block. The blocks it allocated stay with it.
bool StartThreadWithBlockAtPageStart() {
  std::mutex mutex;
  std::condition_variable placed;
  bool done = false;
  bool atPageStart = false;
  std::thread([&] {
    std::vector<void*> kept;
    kept.reserve(200000);
    uintptr_t previous = 0;
    for (int i = 0; i < 200000; ++i) {
      void* block = std::malloc(sizeof t_block);
      kept.push_back(block);
      const uintptr_t address = reinterpret_cast<uintptr_t>(block);
      if (previous && (2 * address - previous) % 4096 == 16) break;
      previous = address;
    }
    const bool atStart = reinterpret_cast<uintptr_t>(&t_block[0]) % 4096 == 16;
    {
      // Notified under the lock: the waiting frame goes once it sees `done`.
      std::lock_guard lock(mutex);
      atPageStart = atStart;
      done = true;
      placed.notify_all();
    }
    for (;;) pause();
  }).detach();
  std::unique_lock lock(mutex);
  placed.wait(lock, [&] { return done; });
  return atPageStart;
}

}  // namespace

#define ZARN_EXPORT __attribute__((visibility("default")))

extern "C" {

ZARN_EXPORT int StartConnectApp(int argc, char** argv, bool perfTraceOptOut) {
  std::printf("started%s", perfTraceOptOut ? " opt-out" : "");
  for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
  std::printf("\n");
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--dynamic-tls") == 0)
      std::printf(StartThreadWithBlockAtPageStart() ? "tls block at a page start\n"
                                                    : "tls block elsewhere\n");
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
