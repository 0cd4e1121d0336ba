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
  // The cores the rest of the system left idle lately, for thread counts whose threads spin
  // while they wait for each other: the idle share of all processors' time (GetSystemTimes)
  // over the last interval measured, times GetCoreCount(), rounded to the nearest core, at
  // least 1. A new interval ends at a call at least 100 ms after the last one ended; calls
  // closer together answer what it measured. The first interval starts when the core count is
  // first computed; a call after it has run 10 ms but before 100 ms measures the part that has
  // run, once the times have moved. Until an interval has been measured (or when the times cannot
  // be read) the answer is GetCoreCount().
  static unsigned GetIdleCoreCount();
  // Writes "<architecture> P-Cores:<n> L-Cores:<n> <features>" at INFO to "CPUInfo", with the
  // architecture and features the feature detection stored.
  static void LogProcessorInfo();

  // Forgets the cached core count, so that a test can compute it again.
  static void ResetForTesting();
};
