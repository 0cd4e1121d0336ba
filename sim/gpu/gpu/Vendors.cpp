/*
 * Turns a vendor name into a simulated machine: an exact match replaces the adapter list with one
 * adapter and then installs that vendor's runtime, while an unknown name changes nothing.
 */
#include "dx/DxSim.h"
#include "gpu/GpuSim.h"

namespace gpu::sim {

bool InstallVendor(std::string_view vendor) {
  constexpr dx::LUID kLuid{0x2b, 0};
  if (vendor == "nvidia") {
    dx::sim::SetAdapters({{kLuid, 0x10de, u"Sim NVIDIA GPU", {}}});
    InstallNvenc();
  } else if (vendor == "amd") {
    dx::sim::SetAdapters({{kLuid, 0x1002, u"Sim AMD GPU", {}}});
    InstallAmf();
  } else if (vendor == "intel") {
    dx::sim::SetAdapters({{kLuid, 0x8086, u"Sim Intel GPU", {}}});
    InstallVpl();
  } else {
    return false;
  }
  return true;
}

}  // namespace gpu::sim
