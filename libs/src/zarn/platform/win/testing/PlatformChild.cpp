// A program the platform tests start as a child process:
//   single-instance <name> <ms>  takes the lock <name>: exits 0 once another instance signals it
//                                (3 when none did within <ms>); when the lock is held elsewhere,
//                                signals the holder and exits 1
#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "win32/Windows.h"
#include "zarn/base/StringUtils.h"
#include "zarn/platform/win/SingleInstance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "single-instance" && argc > 3) {
    SingleInstance lock(argv[2]);
    if (!lock.TryLock()) {
      const std::u16string name = u"Local\\" + zarn::Utf8ToWide(argv[2]);
      const win32::HANDLE event =
          win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, name.c_str());
      if (!event) return 4;
      win32::SetEvent(event);
      win32::CloseHandle(event);
      return 1;
    }
    int code = 3;
    lock.OtherInstanceStarted.connect([&] {
      code = 0;
      app.quit();
    });
    QTimer::singleShot(std::atoi(argv[3]), &app, &QCoreApplication::quit);
    app.exec();
    return code;
  }
  return 100;
}
