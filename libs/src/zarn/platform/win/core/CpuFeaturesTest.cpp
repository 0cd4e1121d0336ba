/*
 * Checks CPU feature detection against scripted register values and checks that scoped overrides
 * nest and unwind. The detection cases go through a fake probe, so their results do not depend on
 * the machine running them. The override test uses the process-wide state and compares with
 * whatever the real processor reported.
 */
#include "zarn/platform/win/core/CpuFeatures.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zarn {
namespace {

// A processor that answers from fixed registers: the highest leaf, leaf 1's ECX and EDX, leaf
// 7's EBX and XCR0. XGETBV on a processor that did not announce it fails the test.
struct ScriptedCpu {
  uint32_t maxLeaf = 7;
  uint32_t leaf1Ecx = 0;
  uint32_t leaf1Edx = 0;
  uint32_t leaf7Ebx = 0;
  uint64_t xcr0 = 0;

  // Both lambdas capture a copy of the struct, so the probe stays usable after the ScriptedCpu is
  // gone.
  CpuProbe Probe() const {
    CpuProbe probe;
    probe.cpuid = [*this](uint32_t leaf, uint32_t subleaf) {
      CpuProbe::Registers r;
      EXPECT_LE(leaf, maxLeaf) << "asked a leaf the processor does not answer";
      if (leaf == 0) r.eax = maxLeaf;
      if (leaf == 1) r.ecx = leaf1Ecx, r.edx = leaf1Edx;
      if (leaf == 7 && subleaf == 0) r.ebx = leaf7Ebx;
      return r;
    };
    probe.xgetbv = [*this] {
      EXPECT_NE(leaf1Ecx & (1u << 27), 0u) << "XGETBV without OSXSAVE faults";
      return xcr0;
    };
    return probe;
  }
};

constexpr uint32_t kSseBits = (1u << 25) | (1u << 26);                           // EDX
constexpr uint32_t kSse3To42 = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20);  // ECX
constexpr uint32_t kAvxBit = 1u << 28, kOsxsave = 1u << 27, kAvx2Bit = 1u << 5;  // ECX, EBX
constexpr uint64_t kBelowAvx = kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuSse42;

TEST(CpuFeatureDetectionTest, AvxNeedsTheOperatingSystemsRegisterState) {
  struct Case {
    const char* name;
    ScriptedCpu cpu;
    uint64_t flags;
  };
  const uint32_t ecx = kSse3To42 | kAvxBit;
  // Both state bits, 0x6, must be set: 0x7 & 0x6 gives 0x6 and passes, while 0x3 leaves 0x2 and
  // 0x4 leaves 0x4, which drop AVX and AVX2 together.
  const Case cases[] = {
      {"everything on",
       {7, ecx | kOsxsave, kSseBits, kAvx2Bit, 0x7},
       kBelowAvx | kCpuAvx | kCpuAvx2},
      {"YMM state off", {7, ecx | kOsxsave, kSseBits, kAvx2Bit, 0x3}, kBelowAvx},
      {"XMM state off", {7, ecx | kOsxsave, kSseBits, kAvx2Bit, 0x4}, kBelowAvx},
      {"no OSXSAVE", {7, ecx, kSseBits, kAvx2Bit, 0x7}, kBelowAvx},
      {"no leaf 7", {6, ecx | kOsxsave, kSseBits, kAvx2Bit, 0x7}, kBelowAvx | kCpuAvx},
      {"SSE2 only", {1, 0, kSseBits, 0, 0}, kCpuSse | kCpuSse2},
      {"no leaf 1", {0, ecx | kOsxsave, kSseBits, kAvx2Bit, 0x7}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectCpuFeatureFlags(c.cpu.Probe()), c.flags) << c.name;
  }
}

TEST(CpuFeatureDetectionTest, OverrideForcesTheAnswerAndEnds) {
  // This call must come first, because it runs the detection that fills the word CpuFeatureFlags
  // returns.
  const bool avx2 = CpuHasFeature(kCpuAvx2);
  const uint64_t detected = CpuFeatureFlags();
  {
    ScopedCpuFeatureOverride none(0);
    EXPECT_FALSE(CpuHasFeature(kCpuSse2 | kCpuAvx2));
    {
      ScopedCpuFeatureOverride ssse3(kCpuSsse3 | kCpuAvx2);
      EXPECT_TRUE(CpuHasFeature(kCpuAvx2));
      EXPECT_FALSE(CpuHasFeature(kCpuSse2));
    }
    // The inner scope restored the outer override's word 0, not the detected flags.
    EXPECT_FALSE(CpuHasFeature(kCpuAvx2));
    EXPECT_EQ(CpuFeatureFlags(), detected);
  }
  EXPECT_EQ(CpuHasFeature(kCpuAvx2), avx2);
}

}  // namespace
}  // namespace zarn
