#pragma once

#include <QDateTime>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/connect/app/UpdateCheckerInterface.h"
#include "zarn/net/core/Url.h"

namespace zarn {

// Decides when to start the external updater ("ZarnUpdater.exe" beside the host executable) and
// with which arguments; the updater itself fetches the channel's update information, compares
// versions and installs. The service calls Start once: the updater gets its retry count, one
// silent check runs, and a timer repeats it at the channel's period. A silent check runs only
// when "SilentUpdateInstall" is on, the checker is not suppressed (remote connections are
// active) and the channel's minimum interval has passed since "LastAutoUpdateCheckTime"; that
// time is kept in UTC, so changing the clock's time zone or daylight saving does not move it.
// The agent's windows start the updater interactively through the two UI slots and never call
// Start. Lives on the Qt main thread; starting the updater never waits for it.
class UpdateChecker : public QObject, public UpdateCheckerInterface {
  Q_OBJECT

 public:
  // Update channels, by the value of "UpdateType"; any other value is treated as kProd.
  enum Channel : uint32_t { kProd = 0, kBeta = 1, kAlpha = 2, kCanary = 3 };
  // The rollout group that stands for none.
  static constexpr uint32_t kNoRolloutGroup = 0xFFFFFFFFu;

  // `utcNow` reads the calendar time (UTC); by default the system clock.
  explicit UpdateChecker(std::shared_ptr<Logger::LogComponent> parentLog,
                         std::function<QDateTime()> utcNow = {});
  ~UpdateChecker() override;

  // Sets the updater's retry count, runs one silent check and starts the periodic timer with
  // the channel's period (read only here).
  void Start() override;
  bool SuppressSilentUpdates() const override { return suppressed; }
  void SetSuppressSilentUpdates(bool suppress) override { suppressed = suppress; }

  // While true, silent checks are skipped; the service sets it while remote connections are
  // active and runs a check when it clears it.
  bool suppressed = false;

  static const char* ChannelName(uint32_t channel);
  static int64_t TimerPeriodMs(uint32_t channel);
  static int64_t MinimumIntervalSeconds(uint32_t channel);
  // The channel of "UpdateType", unknown values as kProd.
  static uint32_t CurrentChannel();

  static QString GetUpdaterPath();
  QString GetUpdateCheckUrl(bool manual) const;
  static Url BuildUpdateCheckUrl(uint32_t channel, uint32_t rolloutGroup,
                                 const std::string& version, bool manual);

  const QTimer& timer() const { return timer_; }
  // The agent's window plans its own interactive schedule on this timer (the service's Start
  // is never called in the agent).
  QTimer& timer() { return timer_; }
  // Set once the agent's window planned that schedule; it is planned once per run.
  bool scheduleStarted = false;

 public Q_SLOTS:
  void CheckAndInstallSilentUpdate() override;
  void CheckForUpdateWithUIInstaller();
  void ManualUpdateCheckWithUI();

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  QTimer timer_;
  QSettings settings_;
  std::function<QDateTime()> utcNow_;
};

}  // namespace zarn
