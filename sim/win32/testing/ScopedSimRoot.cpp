/*
 * Gives a test its own temporary sim root through ZARN_SIM_ROOT, and on destruction fails the test
 * for each unmodelled call, then restores the variable and deletes the directory.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"

namespace win32::sim {

ScopedSimRoot::ScopedSimRoot() {
  if (const char* old = std::getenv("ZARN_SIM_ROOT")) previous_ = old;
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-sim-test-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which the destructor checks.
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "could not create a temporary sim root";
    return;
  }
  path_ = pattern;
  ::setenv("ZARN_SIM_ROOT", path_.c_str(), 1);
  Reset();
  // A known machine, so that tests know the SIDs of its accounts.
  SetMachineSid("S-1-5-21-1000-2000-3000");
}

ScopedSimRoot::~ScopedSimRoot() {
  const auto unmodelled = Unmodelled();
  for (const auto& call : unmodelled) ADD_FAILURE() << "unmodelled stand-in call: " << call;
  Reset();
  if (previous_) {
    ::setenv("ZARN_SIM_ROOT", previous_->c_str(), 1);
  } else {
    ::unsetenv("ZARN_SIM_ROOT");
  }
  // Makes a failed removal set ec instead of throwing from the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace win32::sim
