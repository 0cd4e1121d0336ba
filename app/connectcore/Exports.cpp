/*
 * Holds the C entry points through which a host process runs and controls the core.
 * StartConnectApp wires the optional parts into a ConnectApp and blocks in Main until the app
 * ends. The others are called from outside that flow, to stop the loop, report power changes or
 * store an event handle.
 */
#include <QCoreApplication>
#include <QMetaObject>

#include "DesktopProxyRoleClient.h"
#include "ZarnConnectCore.h"
#include "win32/LoaderSim.h"
#include "zarn/audio/RtAudioCapture.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/connect/app/ConnectApp.h"
#include "zarn/connect/app/UpdateChecker.h"
#include "zarn/platform/win/PowerNotifications.h"

namespace {

constexpr uint32_t kPowerEvent = 13;       // SERVICE_CONTROL_POWEREVENT
constexpr uint32_t kSuspend = 4;           // PBT_APMSUSPEND
constexpr uint32_t kResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC

}  // namespace

#define ZARN_EXPORT __attribute__((visibility("default")))

extern "C" {

ZARN_EXPORT int StartConnectApp(int argc, char** argv, bool perfTraceOptOut) {
  // The AV1 encoder loads libaom from the core's folder, by full path, when it first encodes.
  win32::sim::MapRealLibrary("aom.dll", "libaom.so.3", zarn::WideToUtf8(zarn::GetCoreFolder()));
  ConnectApp app(argc, argv, perfTraceOptOut);
  // The factory holds app by reference, which works because Main runs inside this frame.
  app.SetUpdateCheckerFactory([&app]() -> std::unique_ptr<zarn::UpdateCheckerInterface> {
    return std::make_unique<zarn::UpdateChecker>(app.Log());
  });
  ConnectApp::RoleParts parts;
  parts.makeProxyClient = zarn::MakeProxyRoleClient;
  // A desktop proxy that quits while capturing lets the audio library close its stream first.
  parts.drainAudioControlThread = zarn::RtAudioCapture::DrainAudioControlThread;
  app.SetRoleParts(std::move(parts));
  return app.Main();
}

ZARN_EXPORT void StopConnectApp() {
  // Queued, so quit runs on the application's own thread whichever thread calls this; with no
  // application there is nothing to stop.
  if (QCoreApplication* application = QCoreApplication::instance())
    QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
}

ZARN_EXPORT void ServiceControlCallback(uint32_t controlCode, uint32_t eventType, void*, void*) {
  // Control 13 with type 18 signals a resume; control 14 with type 18 stops here.
  if (controlCode != kPowerEvent) return;
  if (eventType == kResumeAutomatic) zarn::PowerNotifications::Instance().SystemResumed();
  if (eventType == kSuspend) zarn::PowerNotifications::Instance().SystemSuspending();
}

ZARN_EXPORT void SetServiceInitCompleteEvent(void* event) {
  zarn::SetServiceInitCompleteEvent(static_cast<win32::HANDLE>(event));
}

}  // extern "C"
