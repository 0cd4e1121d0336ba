/*
 * Runs a table of vendor names, each under its own simulated root, and checks the return value,
 * the runtimes that can be reached afterwards and the single adapter's vendor id. Unknown names
 * expect no runtime and an untouched adapter list.
 */
#include <gtest/gtest.h>

#include <string>

#include "dx/DxSim.h"
#include "gpu/GpuSim.h"
#include "gpu/Vpl.h"
#include "win32/Loader.h"
#include "win32/SimCore.h"

namespace gpu {
namespace {

// Which runtimes this process can reach, as the encoders look for them.
struct Reachable {
  bool nvenc = false, amf = false, vpl = false;
  friend bool operator==(const Reachable&, const Reachable&) = default;
};

// NVENC and AMF count as reachable when their DLL loads, VPL when MFXLoad returns a loader. Each
// handle is given back at once, so probing leaves nothing open.
Reachable Runtimes() {
  Reachable out;
  for (auto [name, flag] :
       {std::pair{u"nvEncodeAPI64.dll", &out.nvenc}, std::pair{u"amfrt64.dll", &out.amf}}) {
    if (win32::HMODULE module = win32::LoadLibraryW(name)) {
      *flag = true;
      win32::FreeLibrary(module);
    }
  }
  if (vpl::mfxLoader loader = vpl::MFXLoad()) {
    out.vpl = true;
    vpl::MFXUnload(loader);
  }
  return out;
}

TEST(InstallVendorTest, OneVendorsRuntimeAndAdapterOrNothingForAnUnknownName) {
  const struct {
    std::string name;
    bool known;
    Reachable runtimes;
    dx::UINT vendor;
  } cases[] = {
      {"nvidia", true, {true, false, false}, 0x10de},
      {"amd", true, {false, true, false}, 0x1002},
      {"intel", true, {false, false, true}, 0x8086},
      // Names are exact; the default machine stays (its one adapter of vendor 0x10de).
      {"NVIDIA", false, {}, 0x10de},
      {"quantum", false, {}, 0x10de},
      {"", false, {}, 0x10de},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win32::sim::ScopedSimRoot root;
    EXPECT_EQ(sim::InstallVendor(c.name), c.known);
    EXPECT_EQ(Runtimes(), c.runtimes);
    const auto adapters = dx::sim::Adapters();
    // ASSERT rather than EXPECT, since the lines below index adapters[0].
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].vendor, c.vendor);
    EXPECT_TRUE(adapters[0].monitors.empty());
  }
}

}  // namespace
}  // namespace gpu
