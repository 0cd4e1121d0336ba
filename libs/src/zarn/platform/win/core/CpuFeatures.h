#pragma once

#include <cstdint>
#include <functional>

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
// summary line to the log. While a ScopedCpuFeatureOverride lives, its word is answered instead.
bool CpuHasFeature(uint32_t mask);

// What the detection stored, without running it: the flag word (0 before the first
// CpuHasFeature) and the architecture code. An override does not change them.
uint64_t CpuFeatureFlags();
uint32_t CpuArchitecture();

// The processor's answers the detection reads: CPUID of a leaf and sub-leaf, and XGETBV of
// register 0 (the register state the operating system saves). XGETBV is asked only when CPUID
// says the instruction is there.
struct CpuProbe {
  struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  };
  std::function<Registers(uint32_t leaf, uint32_t subleaf)> cpuid;
  std::function<uint64_t()> xgetbv;

  // The processor this process runs on.
  static CpuProbe Native();
};

// The flag word of the answers. AVX and AVX2 are claimed only when the operating system saves
// the XMM and YMM registers (OSXSAVE and XCR0 bits 1 and 2): otherwise their instructions fault.
// AVX2 also needs leaf 7 among the leaves the processor answers.
uint64_t DetectCpuFeatureFlags(const CpuProbe& probe);

// Makes CpuHasFeature answer `flags` for the scope's lifetime, so that tests run each code
// variant and SIMD granule on any machine (a test forcing a feature the processor lacks must not
// run code that needs it). Not nested across threads: one override at a time.
class ScopedCpuFeatureOverride {
 public:
  explicit ScopedCpuFeatureOverride(uint64_t flags);
  ~ScopedCpuFeatureOverride();
  ScopedCpuFeatureOverride(const ScopedCpuFeatureOverride&) = delete;
  ScopedCpuFeatureOverride& operator=(const ScopedCpuFeatureOverride&) = delete;

 private:
  bool hadPrevious_ = false;
  uint64_t previous_ = 0;
};

}  // namespace zarn
