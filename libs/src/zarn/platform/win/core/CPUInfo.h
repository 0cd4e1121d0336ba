#pragma once

// The processor's core counts, which size the thread counts of encoders, decoders and the
// capture compositor, and the processor summary line of the log.
class CPUInfo {
 public:
  // The number of processor cores, computed once and cached (2 when it cannot be found out);
  // never 0.
  static unsigned GetCoreCount();
  // The processor cores the system reports; the hardware-thread count when it cannot say.
  static int GetPhysicalCoreCount();
  // The number of hardware threads (logical processors).
  static int GetLogicalCoreCount();
  // Writes "<architecture> P-Cores:<n> L-Cores:<n> <features>" at INFO to "CPUInfo", with the
  // architecture and features the feature detection stored.
  static void LogProcessorInfo();

  // Forgets the cached core count, so that a test can compute it again.
  static void ResetForTesting();
};
