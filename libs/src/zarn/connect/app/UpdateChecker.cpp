/*
 * Turns shared configuration values and a stored check time into command lines for the updater
 * process. Start and the timer both lead to the silent check, which passes its gates in order,
 * stores the time and then launches the updater. The two interactive starts bypass those gates and
 * leave the stored time alone. The URLs they pass come from one builder, fed with the channel, the
 * rollout group and the app version as they stand at that moment.
 */
#include "zarn/connect/app/UpdateChecker.h"

#include <QCoreApplication>
#include <QStringList>

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "zarn/base/ProcessHelpers.h"
#include "zarn/config/SecureStorage.h"
#include "zarn/config/SharedValues.h"
#include "zarn/platform/win/core/OSVersion.h"

namespace zarn {
namespace {

// The download mirror of the update information. A placeholder: the real host is set for each
// release build.
constexpr char kUpdateMirrorHost[] = "downloads.example.com";
// The product name fills {1} twice, so the path for the beta channel is
// /downloads/connect/connect-win-beta-relmgr.txt.
constexpr char kUpdateUrlTemplate[] = "https://{0}/downloads/{1}/{1}-{2}-{3}-relmgr.{4}";
constexpr char kUpdaterName[] = "ZarnUpdater.exe";
constexpr char kLastCheckKey[] = "LastAutoUpdateCheckTime";

struct ChannelInfo {
  const char* name;
  int64_t minimumIntervalSeconds;  // the timer period is twice this
};
// Indexed by the UpdateChecker::Channel values, so the order must match that enum. For prod, 32400
// s means a minimum of 9 hours and a timer period of 18.
constexpr ChannelInfo kChannels[] = {
    {"prod", 32400},
    {"beta", 10800},
    {"alpha", 1800},
    {"canary", 90},
};

const ChannelInfo& Info(uint32_t channel) {
  // An index past the table, such as 7, reads as prod instead of running off the array.
  return channel < std::size(kChannels) ? kChannels[channel] : kChannels[UpdateChecker::kProd];
}

void StartUpdater(const std::vector<std::string>& arguments) {
  // The updater reports on its own; a failed start is logged by RunProcess.
  RunProcess(UpdateChecker::GetUpdaterPath().toStdString(), arguments, false, nullptr, true);
}

}  // namespace

UpdateChecker::UpdateChecker(std::shared_ptr<Logger::LogComponent> parentLog,
                             std::function<QDateTime()> utcNow)
    : log_(parentLog->CreateChild("update")),
      settings_(QSettings::UserScope, kSettingsOrganization, kSettingsApplication),
      utcNow_(utcNow ? std::move(utcNow) : [] { return QDateTime::currentDateTimeUtc(); }) {}

UpdateChecker::~UpdateChecker() = default;

const char* UpdateChecker::ChannelName(uint32_t channel) { return Info(channel).name; }

int64_t UpdateChecker::TimerPeriodMs(uint32_t channel) {
  // At twice the minimum, a tick finds the interval since the previous tick's check well past,
  // however coarse the timer. Canary gives 90 * 2 * 1000 = 180000 ms.
  return Info(channel).minimumIntervalSeconds * 2 * 1000;
}

int64_t UpdateChecker::MinimumIntervalSeconds(uint32_t channel) {
  return Info(channel).minimumIntervalSeconds;
}

uint32_t UpdateChecker::CurrentChannel() {
  const uint64_t value = ReadSharedUInt64("UpdateType", 0);
  // Compared at 64 bits before narrowing: 4294967297 would otherwise be cut to 1 and taken for
  // beta.
  return value < std::size(kChannels) ? static_cast<uint32_t>(value) : kProd;
}

QString UpdateChecker::GetUpdaterPath() {
  return QCoreApplication::applicationDirPath() + QChar(kPathSeparator) + kUpdaterName;
}

void UpdateChecker::Start() {
  // Launched even when silent installs are disabled, since the gates apply only to the check that
  // follows.
  StartUpdater({"/set", "retryattempts", "8"});
  CheckAndInstallSilentUpdate();
  connect(&timer_, &QTimer::timeout, this, &UpdateChecker::CheckAndInstallSilentUpdate);
  timer_.setSingleShot(false);
  timer_.setTimerType(Qt::VeryCoarseTimer);
  // A later change of UpdateType alters the URL and the minimum interval, but not this running
  // period.
  timer_.start(static_cast<int>(TimerPeriodMs(CurrentChannel())));
}

void UpdateChecker::CheckAndInstallSilentUpdate() {
  if (!ReadSharedBool("SilentUpdateInstall")) {
    log_->Log(Logger::Info, "Skipping update check, silent installs are disabled");
    return;
  }
  const QDateTime last = settings_.value(kLastCheckKey).toDateTime();
  // Returns before a time is stored, so a due check can run as soon as the suppression is lifted.
  if (suppressed) {
    log_->Log(Logger::Info, "Silent install is temporarily suppressed - delaying checking");
    return;
  }
  // Both sides in UTC: a stored time is an instant, not a wall-clock reading.
  const QDateTime now = utcNow_().toUTC();
  // A missing or unreadable time is invalid and counts as due. The comparison is strict: on
  // canary, a check exactly 90 s after the last is skipped.
  const bool due =
      !last.isValid() || last.toUTC().addSecs(MinimumIntervalSeconds(CurrentChannel())) < now;
  if (!due) {
    log_->Log(Logger::Info, "Skipping update check, minimum interval has not expired.");
    return;
  }
  log_->Log(Logger::Info, "Checking for updates");
  // Stored before the updater starts, so a failed start still counts as a check.
  settings_.setValue(kLastCheckKey, now);
  // Written out now, so the time is not lost if the process ends before QSettings saves it by
  // itself.
  settings_.sync();
  StartUpdater(
      {"/silentall", "-nogui", "-nofreqcheck", "-url", GetUpdateCheckUrl(false).toStdString()});
}

void UpdateChecker::CheckForUpdateWithUIInstaller() {
  StartUpdater({"/silent", "-url", GetUpdateCheckUrl(false).toStdString()});
}

void UpdateChecker::ManualUpdateCheckWithUI() {
  StartUpdater({"/checknow", "-url", GetUpdateCheckUrl(true).toStdString()});
}

QString UpdateChecker::GetUpdateCheckUrl(bool manual) const {
  // The default lies above 999, so an unset value ends as kNoRolloutGroup, just as 1000 does.
  const uint64_t group =
      ReadSharedUInt64("UpdateRolloutGroup", std::numeric_limits<uint64_t>::max());
  const uint32_t rolloutGroup = group <= 999 ? static_cast<uint32_t>(group) : kNoRolloutGroup;
  const Url url =
      BuildUpdateCheckUrl(CurrentChannel(), rolloutGroup, GetAppVersionString(), manual);
  return QString::fromStdString(url.ToString());
}

Url UpdateChecker::BuildUpdateCheckUrl(uint32_t channel, uint32_t rolloutGroup,
                                       const std::string& version, bool manual) {
  Url url;
  url.Parse(fmt::format(kUpdateUrlTemplate, kUpdateMirrorHost, "connect", "win",
                        ChannelName(channel), "txt"));
  Url::QueryTable query;
  // Group 0 is a real group and is sent; kNoRolloutGroup fails this test, which leaves g out.
  if (rolloutGroup < 1000) query["g"] = std::to_string(rolloutGroup);
  if (manual) query["m"] = "1";
  if (!version.empty()) query["v"] = version;
  url.SetQuery(query);
  return url;
}

}  // namespace zarn
