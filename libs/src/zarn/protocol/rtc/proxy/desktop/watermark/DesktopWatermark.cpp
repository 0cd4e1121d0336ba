/*
 * Fits the local desktop's concrete parts to the interfaces that the desktop proxy client calls.
 * The wrappers in the unnamed namespace each own one concrete object and forward to it,
 * translating names where the two sides differ, as from RestoreForSessionEnd to OnSessionEnd. The
 * RoleDesktopParts factories return such a wrapper, or the concrete extension itself where the
 * client takes a plain RtcControlExtension. DesktopWatermark forwards in the same way and follows
 * its changes with a refresh.
 */
#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/display/guiparts/GuiParts.h"
#include "zarn/protocol/rtc/input/RtcPhysicalScreenControl.h"
#include "zarn/protocol/rtc/proxy/desktop/local/RtcLocalDesktop.h"
#include "zarn/protocol/rtc/session/setdisplay/RtcSetDisplayWin.h"

#include <utility>

namespace zarn {
namespace {

// The black windows of privacy mode: the display library's shields, on the Qt main thread.
// Without the Qt GUI module there are none, and the blanker refuses to blank.
ScreenShieldSource DisplayShields() {
  // The module is looked up when shields are asked for, not when this source is built, so one
  // installed in between is still found. Both checks are needed, because the parts can be present
  // and still have no maker for shields.
  return {[](const LogComponentPtr& log) -> std::shared_ptr<ScreenShields> {
            const GuiParts* gui = GetGuiParts();
            if (!gui || !gui->makeScreenShields) {
              log->Log(Logger::Error, "No Qt GUI module: screens not blanked");
              return nullptr;
            }
            return gui->makeScreenShields(log);
          },
          ThreadRunnerQt::Main()};
}

// Privacy mode behind the client's seam; the lock is shared by every desktop proxy of the
// Windows session.
class RolePhysicalScreenControl : public desktopproxy::PhysicalScreenControl {
 public:
  explicit RolePhysicalScreenControl(const LogComponentPtr& log)
      : control_(log, "physicalscreencontrol", DisplayShields()) {}
  void SetControl(std::shared_ptr<RtcControl> control) override {
    control_.SetControl(std::move(control));
  }
  void EnforcePrivacyMode() override { control_.EnforcePrivacyMode(); }
  void RestoreForSessionEnd(TimeVal lockConfirm) override { control_.OnSessionEnd(lockConfirm); }

 private:
  RtcPhysicalScreenControl control_;
};

// The local desktop's injector behind the client's seam.
class RoleInputInjector : public desktopproxy::InputInjector {
 public:
  // The injector must not be null, since both methods below use it unchecked.
  explicit RoleInputInjector(std::unique_ptr<RtcInputInjector> injector)
      : injector_(std::move(injector)) {}
  void SetControl(std::shared_ptr<RtcControl> control) override {
    injector_->SetControl(std::move(control));
  }
  void SetStylusEnabled(bool enabled) override { injector_->SetStylusAllowed(enabled); }

 private:
  std::unique_ptr<RtcInputInjector> injector_;
};

}  // namespace

std::unique_ptr<desktopproxy::InputInjector> RoleDesktopParts::CreateInputInjector(
    const LogComponentPtr& log) {
  // The RtcLocalDesktop is a temporary that ends with this statement; the injector it made lives
  // on in the wrapper.
  return std::make_unique<RoleInputInjector>(RtcLocalDesktop(log).CreateInputInjector());
}

std::unique_ptr<RtcControlExtension> RoleDesktopParts::CreateClipboardExtension(
    const LogComponentPtr& log) {
  return RtcLocalDesktop(log).CreateClipboardExtension();
}

std::unique_ptr<desktopproxy::PhysicalScreenControl> RoleDesktopParts::CreatePhysicalScreenControl(
    const LogComponentPtr& log) {
  return std::make_unique<RolePhysicalScreenControl>(log);
}

std::unique_ptr<RtcControlExtension> RoleDesktopParts::CreateDisplayChanger(
    const LogComponentPtr& log, SessionChangeNotify* notifier, bool allowDisplayChanges,
    bool allowVirtualDisplays) {
  // Either permission is enough: false and true make a changer, false and false give null, which
  // the caller has to expect. Both flags are passed on so that the changer still knows which kind
  // was allowed.
  if (!allowDisplayChanges && !allowVirtualDisplays) return nullptr;
  return std::make_unique<RtcSetDisplayWin>(log, "dp_setdisp_instance", notifier,
                                            allowDisplayChanges, allowVirtualDisplays);
}

void DesktopWatermark::SetControl(std::shared_ptr<RtcControl> control) {
  watermark_.SetControl(std::move(control));
}

void DesktopWatermark::SetPlaceholders(const std::string& computerName,
                                       const std::string& deviceId) {
  // The placeholders are refreshed after each value, so the first refresh runs with the new host
  // name while the new computer id has not been given yet.
  watermark_.SetProductHostName(computerName);
  watermark_.UpdatePlaceholders();
  watermark_.SetComputerId(deviceId);
  watermark_.UpdatePlaceholders();
}

void DesktopWatermark::ApplyConfig(const connect::ConnectDeviceConfig_WatermarkConfig& config) {
  // The policy goes in first; the other way round the update would run before the new policy had
  // arrived.
  watermark_.SetPolicy(config);
  watermark_.UpdateWatermark();
}

}  // namespace zarn
