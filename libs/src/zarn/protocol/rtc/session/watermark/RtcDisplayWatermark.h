#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/session_info.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class ConnectConfig;
class WatermarkOverlays;

// The desktop proxy's watermark: while the host's watermark policy is on, every screen carries
// the policy's text, its placeholders filled from the viewers of this process's Windows session
// and from the host's names, so that a photo of the screen shows who was connected to which
// host.
//
// The desktop proxy client makes it with Create when it builds the video side and keeps it
// until it replaces or drops it. The extension works on the thread of its control (the rtc
// thread): construction, SetControl, the setters, UpdateWatermark, UpdatePlaceholders and the
// control's signals. Its overlay manager is used only on the Qt main thread: every use is a
// task posted there that holds its own reference to the manager it was made for, so that the
// manager is always deleted on the main thread, after the last task that may use it. Tasks not
// yet run when the manager is given up (a new policy, destruction) are dropped.
class RtcDisplayWatermark : public RtcControlExtension {
 public:
  using Placeholders = std::vector<std::pair<std::string, std::string>>;

  // Makes, attaches and starts the watermark of a connection the way the desktop proxy does:
  // the product host name from the setting "ComputerName", the computer id given (the device id
  // of the stored tokens), the policy from "WatermarkConfig". Without a readable policy logs
  // ERROR "Could not parse wmc" on `logger` and returns null. Reads no other setting.
  static std::unique_ptr<RtcDisplayWatermark> Create(const LogComponentPtr& logger,
                                                     std::shared_ptr<RtcControl> control,
                                                     ConnectConfig& config,
                                                     const std::string& computerId);

  explicit RtcDisplayWatermark(const LogComponentPtr& logger);
  ~RtcDisplayWatermark() override;
  RtcDisplayWatermark(const RtcDisplayWatermark&) = delete;
  RtcDisplayWatermark& operator=(const RtcDisplayWatermark&) = delete;

  // Follows the control's active connections (and its state once applied), reads the computer's
  // name and updates the placeholders once.
  void SetControl(std::shared_ptr<RtcControl> control) override;

  // Written by the creator before UpdatePlaceholders / UpdateWatermark take them up.
  void SetProductHostName(std::string name) { productHostName_ = std::move(name); }
  void SetComputerId(std::string id) { computerId_ = std::move(id); }
  void SetPolicy(const connect::ConnectDeviceConfig_WatermarkConfig& policy) { policy_ = policy; }

  // Gives up the current overlays and builds new ones from the policy: none when the policy is
  // off or names no placement.
  void UpdateWatermark();
  // Recomputes the placeholder values and hands them to the current overlays, if any.
  void UpdatePlaceholders();
  void OnActiveConnectionsChanged(const rtcproto::ActiveConnectionInfosMesg& infos);
  // The eleven (key, value) pairs of the template, in their fixed order.
  Placeholders GetPlaceholderAndValues(const rtcproto::ActiveConnectionInfosMesg& infos);
  // Drops the tasks not yet run and has the main thread delete the current overlays.
  void SafelyReleaseManager();

  bool HasManager() const { return manager_ != nullptr; }
  // The current overlays; use them on the Qt main thread only.
  const std::shared_ptr<WatermarkOverlays>& GetManager() const { return manager_; }

 private:
  LogComponentPtr log_;  // "wm"
  std::shared_ptr<RtcControl> control_;
  connect::ConnectDeviceConfig_WatermarkConfig policy_;
  rtcproto::ActiveConnectionInfosMesg connectionInfos_;
  // Shared with the main-thread tasks made for it; the last reference goes on the main thread.
  std::shared_ptr<WatermarkOverlays> manager_;
  TrackedRunner mainRunner_;  // the Qt main thread
  std::string hostName_;
  std::string productHostName_;
  std::string computerId_;
  SignalConnections connections_;
};

}  // namespace zarn
