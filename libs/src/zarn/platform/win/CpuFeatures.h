#pragma once

#include <cstdint>

namespace zarn {

// Processor feature flags, as CpuHasFeature tests them.
enum CpuFeature : uint32_t {
  kCpuSse = 0x1,
  kCpuSse2 = 0x2,
  kCpuSse3 = 0x4,
  kCpuSsse3 = 0x8,
  kCpuSse41 = 0x10,
  kCpuSse42 = 0x20,
  kCpuAvx = 0x40,
  kCpuAvx2 = 0x80,
  kCpuNeon = 0x100,
  kCpuSve = 0x200,
  kCpuSve2 = 0x400,
  kCpuI8mm = 0x800,
};

// Architecture codes of CpuArchitecture.
constexpr uint32_t kCpuArchX86_64 = 1;
constexpr uint32_t kCpuArchArm64 = 2;

// True when any bit of `mask` is a feature of this processor. The first call detects the
// features (once per process; concurrent first callers wait for it) and writes the processor
// summary line to the log.
bool CpuHasFeature(uint32_t mask);

// What the detection stored, without running it: the flag word (0 before the first
// CpuHasFeature) and the architecture code.
uint64_t CpuFeatureFlags();
uint32_t CpuArchitecture();

}  // namespace zarn
