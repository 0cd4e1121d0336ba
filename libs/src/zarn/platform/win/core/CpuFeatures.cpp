#include "zarn/platform/win/core/CpuFeatures.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "zarn/platform/win/core/CPUInfo.h"

namespace zarn {
namespace {

std::atomic<uint64_t> g_flags{0};
#if defined(__x86_64__)
std::atomic<uint32_t> g_architecture{kCpuArchX86_64};
#else
std::atomic<uint32_t> g_architecture{0};
#endif
// The forced word while an override lives.
std::atomic<bool> g_overridden{false};
std::atomic<uint64_t> g_override{0};

constexpr uint32_t kOsxsaveBit = 1u << 27;
// XCR0: the SSE (XMM) and AVX (YMM upper halves) register state.
constexpr uint64_t kXmmYmmState = 0x6;

void Detect() {
#if defined(__x86_64__)
  g_architecture.store(kCpuArchX86_64);
  g_flags.store(DetectCpuFeatureFlags(CpuProbe::Native()));
#endif
  CPUInfo::LogProcessorInfo();
}

}  // namespace

CpuProbe CpuProbe::Native() {
  CpuProbe probe;
  probe.cpuid = [](uint32_t leaf, uint32_t subleaf) {
    Registers r;
#if defined(__x86_64__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf, (void)subleaf;
#endif
    return r;
  };
  probe.xgetbv = []() -> uint64_t {
#if defined(__x86_64__)
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (uint64_t{edx} << 32) | eax;
#else
    return 0;
#endif
  };
  return probe;
}

uint64_t DetectCpuFeatureFlags(const CpuProbe& probe) {
  const CpuProbe::Registers leaf0 = probe.cpuid(0, 0);
  const uint32_t maxLeaf = leaf0.eax;
  uint64_t flags = 0;
  if (maxLeaf < 1) return flags;
  const CpuProbe::Registers leaf1 = probe.cpuid(1, 0);
  if (leaf1.edx & (1u << 25)) flags |= kCpuSse;
  if (leaf1.edx & (1u << 26)) flags |= kCpuSse2;
  if (leaf1.ecx & (1u << 0)) flags |= kCpuSse3;
  if (leaf1.ecx & (1u << 9)) flags |= kCpuSsse3;
  if (leaf1.ecx & (1u << 19)) flags |= kCpuSse41;
  if (leaf1.ecx & (1u << 20)) flags |= kCpuSse42;
  // XGETBV itself faults unless OSXSAVE says the operating system enabled it.
  const bool ymmSaved =
      (leaf1.ecx & kOsxsaveBit) != 0 && (probe.xgetbv() & kXmmYmmState) == kXmmYmmState;
  if (!ymmSaved) return flags;
  if (leaf1.ecx & (1u << 28)) flags |= kCpuAvx;
  if (maxLeaf >= 7 && (probe.cpuid(7, 0).ebx & (1u << 5))) flags |= kCpuAvx2;
  return flags;
}

bool CpuHasFeature(uint32_t mask) {
  // Detected once; a static's guard costs one load on every later call, where call_once costs
  // a call through the C library (the pointer capture asks on every picture).
  static const bool detected = (Detect(), true);
  (void)detected;
  if (g_overridden.load(std::memory_order_acquire)) {
    return (g_override.load(std::memory_order_relaxed) & mask) != 0;
  }
  return (g_flags.load(std::memory_order_relaxed) & mask) != 0;
}

uint64_t CpuFeatureFlags() { return g_flags.load(); }
uint32_t CpuArchitecture() { return g_architecture.load(); }

ScopedCpuFeatureOverride::ScopedCpuFeatureOverride(uint64_t flags) {
  hadPrevious_ = g_overridden.load();
  previous_ = g_override.load();
  g_override.store(flags);
  g_overridden.store(true, std::memory_order_release);
}

ScopedCpuFeatureOverride::~ScopedCpuFeatureOverride() {
  g_override.store(previous_);
  g_overridden.store(hadPrevious_, std::memory_order_release);
}

}  // namespace zarn
