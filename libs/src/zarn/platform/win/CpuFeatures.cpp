#include "zarn/platform/win/CpuFeatures.h"

#include <atomic>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "zarn/platform/win/CPUInfo.h"

namespace zarn {
namespace {

std::atomic<uint64_t> g_flags{0};
#if defined(__x86_64__)
std::atomic<uint32_t> g_architecture{kCpuArchX86_64};
#else
std::atomic<uint32_t> g_architecture{0};
#endif

void Detect() {
#if defined(__x86_64__)
  g_architecture.store(kCpuArchX86_64);
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  uint64_t flags = 0;
  if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) {
    if (edx & (1u << 25)) flags |= kCpuSse;
    if (edx & (1u << 26)) flags |= kCpuSse2;
    if (ecx & (1u << 0)) flags |= kCpuSse3;
    if (ecx & (1u << 9)) flags |= kCpuSsse3;
    if (ecx & (1u << 19)) flags |= kCpuSse41;
    if (ecx & (1u << 20)) flags |= kCpuSse42;
    if (ecx & (1u << 28)) flags |= kCpuAvx;
  }
  // Leaf 7 answers zeros on a processor without it, so no feature is claimed there.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 5))) flags |= kCpuAvx2;
  g_flags.store(flags);
#endif
  CPUInfo::LogCpuInfo();
}

}  // namespace

bool CpuHasFeature(uint32_t mask) {
  static std::once_flag once;
  std::call_once(once, Detect);
  return (g_flags.load() & mask) != 0;
}

uint64_t CpuFeatureFlags() { return g_flags.load(); }
uint32_t CpuArchitecture() { return g_architecture.load(); }

}  // namespace zarn
