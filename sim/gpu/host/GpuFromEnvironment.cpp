// Linked into the host program's core library: at load, before the process does anything else,
// ZARN_SIM_GPU=nvidia|amd|intel gives the machine that vendor's GPU and runtime, so that the
// hardware encoders are found in the host program. Opt-in: without the variable the machine
// keeps the default adapter and no runtime.

#include <cstdio>
#include <cstdlib>

#include "gpu/GpuSim.h"

namespace {

bool InstallFromEnvironment() {
  const char* vendor = std::getenv("ZARN_SIM_GPU");
  if (!vendor || !*vendor) return false;
  if (gpu::sim::InstallVendor(vendor)) return true;
  std::fprintf(stderr,
               "ZARN_SIM_GPU=%s: unknown GPU vendor (nvidia, amd or intel); no GPU runtime "
               "installed\n",
               vendor);
  return false;
}

[[maybe_unused]] const bool kInstalled = InstallFromEnvironment();

}  // namespace
