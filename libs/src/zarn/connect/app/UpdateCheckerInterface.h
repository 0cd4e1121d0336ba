#pragma once

namespace zarn {

// What the service needs of the update checker: its start, its flag that holds back silent
// update checks, and a silent check on demand (which keeps the checker's own minimum interval).
class UpdateCheckerInterface {
 public:
  virtual ~UpdateCheckerInterface() = default;
  virtual void Start() = 0;
  virtual bool SuppressSilentUpdates() const = 0;
  virtual void SetSuppressSilentUpdates(bool suppress) = 0;
  virtual void CheckAndInstallSilentUpdate() = 0;
};

}  // namespace zarn
