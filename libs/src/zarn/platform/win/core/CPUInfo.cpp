#include "zarn/platform/win/core/CPUInfo.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "win32/Errors.h"
#include "win32/SystemInfo.h"
#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace {

using zarn::Logger;

const zarn::LogComponentPtr& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const zarn::LogComponentPtr& log =
      *new zarn::LogComponentPtr(Logger::Instance()->CreateComponent("CPUInfo", {}));
  return log;
}

// Concurrent first callers compute the same value; the mutex only keeps them from writing the
// cache at once.
std::mutex g_mutex;
unsigned g_coreCount = 0;

// The start of the idle-core interval and what the last one measured; guarded by g_mutex.
struct IdleSample {
  bool taken = false;
  uint64_t idle = 0;
  uint64_t total = 0;
  zarn::TimeVal at;
  unsigned idleCores = 0;  // 0 until an interval was measured
};
IdleSample g_idle;

constexpr int64_t kIdleIntervalMs = 100;
// The shortest first interval measured before it has run its length: shorter ones hold only a
// tick or two of the system's times.
constexpr int64_t kFirstIntervalMinimumMs = 10;

uint64_t Units(const win32::FILETIME& t) {
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// Under g_mutex: the system's idle and total processor time now.
bool SystemTimes(uint64_t& idle, uint64_t& total) {
  win32::FILETIME i{}, k{}, u{};
  if (!win32::GetSystemTimes(&i, &k, &u)) return false;
  idle = Units(i);
  total = Units(k) + Units(u);  // kernel time holds the idle time
  return true;
}

// Under g_mutex: starts the next interval here.
void TakeIdleSample() {
  g_idle.taken = SystemTimes(g_idle.idle, g_idle.total);
  g_idle.at = zarn::TimeVal::Now();
}

// What the standard hardware-concurrency query answers: the processor count of the system
// information (0 when unknown).
unsigned HardwareThreads() {
  win32::SYSTEM_INFO info{};
  win32::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

}  // namespace

unsigned CPUInfo::GetCoreCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_coreCount != 0) return g_coreCount;
  TakeIdleSample();
  const int cores = GetPhysicalCoreCount();
  if (cores > 0) {
    g_coreCount = static_cast<unsigned>(cores);
    return g_coreCount;
  }
  g_coreCount = 2;
  Log()->Log(Logger::Error, "Could not get cpu core count, defaulting to: {}", g_coreCount);
  return g_coreCount;
}

unsigned CPUInfo::GetIdleCoreCount() {
  const unsigned cores = GetCoreCount();
  std::lock_guard<std::mutex> lock(g_mutex);
  const zarn::TimeVal now = zarn::TimeVal::Now();
  const bool due =
      g_idle.taken && now >= g_idle.at + zarn::TimeVal::FromMilliseconds(kIdleIntervalMs);
  // A process that asks before its first interval has run its length (a new desktop proxy
  // configures its first encoder within tens of milliseconds of starting the measurement) gets
  // the part that has run: answering every core there gave a loaded machine's first encoder
  // the full thread count, whose threads then spun waiting for each other.
  const bool first = g_idle.taken && g_idle.idleCores == 0 &&
                     now >= g_idle.at + zarn::TimeVal::FromMilliseconds(kFirstIntervalMinimumMs);
  if (due || first) {
    uint64_t idle = 0, total = 0;
    if (SystemTimes(idle, total) && total > g_idle.total && idle >= g_idle.idle) {
      const double share = std::min(1.0, double(idle - g_idle.idle) / double(total - g_idle.total));
      g_idle.idleCores = std::max(1u, static_cast<unsigned>(share * cores + 0.5));
      TakeIdleSample();
    } else if (due) {
      TakeIdleSample();
    }
  } else if (!g_idle.taken) {
    TakeIdleSample();
  }
  return g_idle.idleCores != 0 ? std::min(g_idle.idleCores, cores) : cores;
}

int CPUInfo::GetPhysicalCoreCount() {
  constexpr win32::DWORD kBufferBytes = 32768;
  std::vector<win32::SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(
      kBufferBytes / sizeof(win32::SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
  win32::DWORD length = kBufferBytes;
  if (!win32::GetLogicalProcessorInformation(records.data(), &length)) {
    Log()->Log(Logger::Error, "GetLogicalProcessorInformation failed: {}", win32::GetLastError());
    return static_cast<int>(HardwareThreads());
  }
  int cores = 0;
  for (size_t i = 0; i < length / sizeof(records[0]); ++i) {
    if (records[i].Relationship == win32::RelationProcessorCore) ++cores;
  }
  return cores;
}

int CPUInfo::GetLogicalCoreCount() {
  const unsigned threads = HardwareThreads();
  if (threads != 0) return static_cast<int>(threads);
  Log()->Log(Logger::Error, "Could not get number of logical cores");
  return static_cast<int>(GetCoreCount());
}

void CPUInfo::LogProcessorInfo() {
  const auto& log = Log();
  if (!log->IsEnabled(Logger::Info)) return;
  const uint32_t architecture = zarn::CpuArchitecture();
  const uint64_t flags = zarn::CpuFeatureFlags();
  auto feature = [flags](uint32_t bit, const char* text) { return (flags & bit) ? text : ""; };
  const char* name = architecture == zarn::kCpuArchX86_64  ? "x86_64"
                     : architecture == zarn::kCpuArchArm64 ? "arm64"
                                                           : "Unknown";
  log->Log(Logger::Info, "{} P-Cores:{} L-Cores:{} {}{}{}{}{}{}{}", name, GetCoreCount(),
           GetLogicalCoreCount(), feature(zarn::kCpuSse2, "SSE2 "),
           feature(zarn::kCpuSse3, "SSE3 "), feature(zarn::kCpuAvx2, "AVX2 "),
           feature(zarn::kCpuNeon, "NEON "), feature(zarn::kCpuSve, "SVE "),
           feature(zarn::kCpuSve2, "SVE2 "), feature(zarn::kCpuI8mm, "I8MM "));
}

void CPUInfo::ResetForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_coreCount = 0;
  g_idle = {};
}
