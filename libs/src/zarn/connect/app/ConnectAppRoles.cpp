// The proxy and session-services roles of ConnectApp.

#include <QCoreApplication>
#include <QMetaObject>
#include <system_error>

#include "rtc/Thread.h"
#include "win32/Errors.h"
#include "zarn/base/Event.h"
#include "zarn/base/KeepForever.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/connect/app/ConnectApp.h"
#include "zarn/connect/app/SessionServices.h"
#include "zarn/connect/app/UnavailableProxyRoleClient.h"
#include "zarn/connect/cloud/InitRtcStack.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"

using zarn::Logger;
using SC = zarn::SignalConnections;

// Call this before a role starts, since StartEventLoop copies testLoop_ at that moment.
void ConnectApp::SetEventLoopForTesting(EventLoop loop) {
  connections_->SetRunner(loop.runner);
  testLoop_ = std::move(loop);
}

// Fills loop_, which later steps of a role read from both threads, so it has to run before any
// work is posted.
ConnectApp::EventLoop& ConnectApp::StartEventLoop() {
  if (testLoop_) {
    loop_ = *testLoop_;
    return loop_;
  }
  loop_.runner = zarn::ThreadRunnerQt::Current();
  loop_.exec = [] { return QCoreApplication::exec(); };
  // Queued, so a quit asked for before exec() is running is kept until the loop handles it; a
  // direct quit() would be lost then.
  loop_.quit = [] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
  };
  // The desktop proxy connects from the rtc thread. With the application as context object, the
  // slot still runs on the application's thread.
  loop_.onAboutToQuit = [](std::function<void()> slot) {
    QCoreApplication* application = QCoreApplication::instance();
    QObject::connect(application, &QCoreApplication::aboutToQuit, application, std::move(slot));
  };
  return loop_;
}

int ConnectApp::StartRtcSessionProxyClient() {
  const std::string endpoint = parser_.value(rtcProxy_).toStdString();
  return RunProxyRole("Starting in Rtc session proxy client mode",
                      [this, endpoint] { BuildRtcSessionProxyClient(endpoint); });
}

int ConnectApp::StartDesktopProxyClient() {
  const std::string endpoint = parser_.value(desktopProxy_).toStdString();
  return RunProxyRole("Starting in Desktop proxy mode",
                      [this, endpoint] { BuildDesktopProxyClient(endpoint); });
}

// Runs a proxy role on two threads: the calling thread keeps the event loop, while a delayed task
// starts the rtc thread and hands it buildClient. A failure flagged in roleFailed_ turns a loop
// result of 0 into 1; a nonzero result is passed on as it is.
int ConnectApp::RunProxyRole(const char* startLine, std::function<void()> buildClient) {
  log_->Log(Logger::Info, "{}", startLine);
  zarn::RaiseProcessPriority();
  EventLoop& loop = StartEventLoop();
  std::shared_ptr<rtc::Thread> rtcThread;
  // The start task refers to this frame: it is dropped when the loop ends before it runs.
  auto frame = std::make_shared<int>(0);
  loop.runner->RunAsyncTracked(
      [this, &rtcThread, build = std::move(buildClient)] {
        SafeStartRtcThreadAndExec(rtcThread, build);
      },
      std::weak_ptr<int>(frame), kRtcThreadStartDelay);
  const int result = loop.exec();
  frame.reset();
  // Joining a thread whose client never returned from its shutdown would hang the exit.
  if (rtcThread && rtcThreadStuck_.load())
    zarn::KeepForever(new std::shared_ptr<rtc::Thread>(std::move(rtcThread)));
  rtcThread.reset();
  if (result == 0 && roleFailed_.load()) return 1;
  return result;
}

// Runs on the event loop's thread and stores the new thread in RunProxyRole's local variable,
// which is still there because that function is waiting inside exec().
void ConnectApp::SafeStartRtcThreadAndExec(std::shared_ptr<rtc::Thread>& thread,
                                           std::function<void()> buildClient) {
  log_->Log(Logger::Info, "Starting RTC Thread...");
  thread = std::make_shared<rtc::Thread>();
  thread->SetName("RtcThread", nullptr);
  if (!thread->Start()) {
    // The last error of a failed start is the system's error number.
    const win32::DWORD error = win32::GetLastError();
    log_->Log(Logger::Error, "Thread start failed: {:x} ({})", error,
              std::generic_category().message(static_cast<int>(error)));
    roleFailed_ = true;
    loop_.quit();
    return;
  }
  zarn::ThreadRunnerRtc::RunnerFor(thread.get())->RunAsync(std::move(buildClient));
}

// Never returns null: if the factory is unset or gives nothing, a substitute client is returned
// and the role is marked failed. The caller gets an owning raw pointer, which the Done handlers
// pass to Dispose.
zarn::InProcessProxyClient* ConnectApp::MakeProxyClient(zarn::InProcessProxyClient::Kind kind) {
  std::unique_ptr<zarn::InProcessProxyClient> client;
  if (parts_.makeProxyClient) client = parts_.makeProxyClient(kind, log_);
  if (!client) {
    roleFailed_ = true;
    client = std::make_unique<zarn::UnavailableProxyRoleClient>(kind, log_);
  }
  return client.release();
}

void ConnectApp::BuildRtcSessionProxyClient(const std::string& endpoint) {
  log_->Log(Logger::Info, "...Rtc Thread Started");
  if (parts_.initRtcStack)
    parts_.initRtcStack();
  else
    InitRtcStackOnce();
  zarn::SetThreadPriority(zarn::CurrentThreadId(), zarn::ThreadPriority::Highest);
  zarn::InProcessProxyClient* client =
      MakeProxyClient(zarn::InProcessProxyClient::Kind::RtcSessionProxy);
  // Connected before Start, so a Done raised during Start is not missed.
  connections_->Add(client->Done.connect(SC::SameThreadWithLifetimeCheck(
      *connections_, [this, client] { OnRtcSessionProxyClientDone(client); })));
  client->Start(endpoint);
}

void ConnectApp::BuildDesktopProxyClient(const std::string& endpoint) {
  log_->Log(Logger::Info, "...Rtc Thread Started");
  zarn::InProcessProxyClient* client =
      MakeProxyClient(zarn::InProcessProxyClient::Kind::DesktopProxy);
  zarn::SetThreadPriority(zarn::CurrentThreadId(), zarn::ThreadPriority::Highest);
  connections_->Add(client->Done.connect(SC::SameThreadWithLifetimeCheck(
      *connections_, [this, client] { OnDesktopProxyClientDone(client); })));
  zarn::ThreadRunner* runner = zarn::ThreadRunnerRtc::Current();
  // Registered on the rtc thread but run on the main one, so the rtc runner is captured now. The
  // token keeps the slot from using this object once connections_ is gone.
  loop_.onAboutToQuit([this, token = connections_->GetToken(), client, runner] {
    if (auto alive = token.lock()) DrainDesktopProxyOnQuit(client, runner);
  });
  client->Start(endpoint);
}

void ConnectApp::OnRtcSessionProxyClientDone(zarn::InProcessProxyClient* client) {
  // This runs inside the client's own Done signal, so the deletion is left to the thread instead
  // of being done here.
  rtc::Thread::Current()->Dispose(client);
  QuitAfterDone();
}

void ConnectApp::OnDesktopProxyClientDone(zarn::InProcessProxyClient* client) {
  // Set before the client is disposed of. The drain step reads it on this same thread, so it
  // either sees true or finds the client alive.
  desktopProxyDone_->exchange(true);
  rtc::Thread::Current()->Dispose(client);
  QuitAfterDone();
}

// In the tests nothing happens up to 1999 ms after Done, and the quit comes at 2000 ms. The token
// drops the task if the connections go first.
void ConnectApp::QuitAfterDone() {
  loop_.runner->RunAsyncTracked([this] { loop_.quit(); }, connections_->GetToken(),
                                kQuitDelayAfterDone);
}

// Runs on the main thread while the loop is ending. The client and the audio cleanup each get the
// full kDrainLimit, so with the 2 s the tests expect, the two waits can add up to about 4 s.
void ConnectApp::DrainDesktopProxyOnQuit(zarn::InProcessProxyClient* client,
                                         zarn::ThreadRunner* runner) {
  // Waited for with a limit: a client that does not come back must not hold the exit. The
  // step keeps what it needs should it run after the wait.
  auto finished = std::make_shared<zarn::Event>();
  runner->RunAsync([done = desktopProxyDone_, client, finished] {
    if (!done->load()) client->Shutdown();
    finished->Set();
  });
  if (!finished->Wait(kDrainLimit, false)) {
    log_->Log(Logger::Warn, "Desktop proxy shutdown did not finish before exit");
    // Tells RunProxyRole to keep the thread instead of joining it.
    rtcThreadStuck_ = true;
  }
  const bool drained =
      parts_.drainAudioControlThread ? parts_.drainAudioControlThread(kDrainLimit) : true;
  if (!drained) log_->Log(Logger::Warn, "Audio cleanup did not finish before exit");
}

int ConnectApp::StartSessionServices() {
  log_->Log(Logger::Info, "Starting in session services mode");
  zarn::RaiseProcessPriority();
  EventLoop& loop = StartEventLoop();
  // Shared with the done slot, which may be posted but not yet run when the loop ends.
  auto services = std::make_shared<std::unique_ptr<zarn::SessionServices>>(
      std::make_unique<zarn::SessionServices>(
          log_, std::make_unique<zarn::LocalEndpointQt>(zarn::kSessionServiceEndpoint, true),
          loop.runner, parts_.makeSessionDisplayServer));
  // The slot asks the loop to quit and then empties the shared holder. The reset after the loop
  // finds it empty in that case and does nothing.
  connections_->Add(
      (*services)->Done.connect(SC::AsyncWithLifetimeCheck(*connections_, [this, services] {
        loop_.quit();
        services->reset();
      })));
  (*services)->Start();
  const int result = loop.exec();
  // Stopped from outside while the service was still connected.
  services->reset();
  return result;
}
