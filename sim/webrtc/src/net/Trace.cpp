/*
 * Passes trace messages whose level shares a bit with a global filter to one global callback, with
 * creation and return of the trace doing nothing.
 */
#include "webrtc/Trace.h"

#include <atomic>
#include <mutex>

#include "rtc/NetSim.h"

namespace webrtc {

namespace {

std::atomic<int> g_filter{kTraceDefault};
std::mutex g_mutex;  // guards the callback and serialises its calls
TraceCallback* g_callback = nullptr;

}  // namespace

void Trace::CreateTrace() {}
void Trace::ReturnTrace() {}
void Trace::set_level_filter(int filter) { g_filter.store(filter); }
int Trace::level_filter() { return g_filter.load(); }

// Waits for a Print in progress, so once this returns the previous callback is no longer in use
// and may be destroyed.
int32_t Trace::SetTraceCallback(TraceCallback* callback) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_callback = callback;
  return 0;
}

void Trace::Add(TraceLevel level, const std::string& text) {
  // Tested before locking, so filtered messages never wait for a slow callback.
  if ((level & g_filter.load()) == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Runs under the mutex, which is not recursive: Print must not call Add with an enabled level,
  // or SetTraceCallback.
  if (g_callback) g_callback->Print(level, text.c_str(), static_cast<int>(text.size()));
}

}  // namespace webrtc

namespace rtc::sim {

bool TraceCallbackInstalled() {
  std::lock_guard<std::mutex> lock(webrtc::g_mutex);
  return webrtc::g_callback != nullptr;
}

}  // namespace rtc::sim
