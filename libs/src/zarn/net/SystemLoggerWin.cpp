/*
 * Converts the text to UTF-16 and reports it as a single event string, opening the source handle
 * before the report and closing it within the same call.
 */
#include "zarn/net/SystemLoggerWin.h"

#include "win32/EventLog.h"
#include "zarn/base/StringUtils.h"

namespace zarn {

void SystemLoggerWin::LogEvent(const std::string& text) {
  const std::u16string wide = Utf8ToWide(text);
  win32::HANDLE source = win32::RegisterEventSourceW(nullptr, source_.c_str());
  if (!source) return;
  const win32::WCHAR* strings[] = {wide.c_str()};
  win32::ReportEventW(source, win32::EVENTLOG_INFORMATION_TYPE, 0, eventId_, nullptr, 1, 0, strings,
                      nullptr);
  win32::DeregisterEventSource(source);
}

}  // namespace zarn
