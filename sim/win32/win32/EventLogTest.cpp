/*
 * Tests the event log through its public calls. One test sends events from two sources to their
 * files and reads them back, including after a damaged last line; the other goes through refused
 * calls and the error each leaves behind. Since reading goes through the files that reporting
 * wrote, comparing the records checks both halves together.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "win32/EventLogSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  // A new fixture is built for each test, so no root is carried over from one to the next.
  sim::ScopedSimRoot root_;
};

// Reports with category 0 and no data. The count comes from the vector, so it matches the array.
bool Report(HANDLE source, WORD type, DWORD id, std::vector<const WCHAR*> strings) {
  return ReportEventW(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                      strings.data(), nullptr);
}

TEST_F(EventLogTest, EventsLandInTheFileOfTheirSourceUnchanged) {
  HANDLE a = RegisterEventSourceW(nullptr, u"Source A");
  HANDLE b = RegisterEventSourceW(u"", u"Source B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The emoji lies outside the basic plane and takes a surrogate pair in UTF-16, so a lossy step
  // on the way through UTF-8 and JSON would show.
  ASSERT_TRUE(Report(a, EVENTLOG_INFORMATION_TYPE, 0x40000000, {u"Grüße, 東京 \U0001F600"}));
  ASSERT_TRUE(Report(b, EVENTLOG_WARNING_TYPE, 7, {u"first", nullptr, u""}));
  const BYTE raw[] = {1, 2, 255};
  // A non-null array with a count of 0: its null element must not turn up as a string, hence the
  // empty `strings` expected below.
  const WCHAR* none = nullptr;
  ASSERT_TRUE(ReportEventW(a, EVENTLOG_ERROR_TYPE, 3, 9, nullptr, 0, sizeof raw, &none,
                           const_cast<BYTE*>(raw)));
  EXPECT_TRUE(DeregisterEventSource(a));
  EXPECT_TRUE(DeregisterEventSource(b));
  EXPECT_TRUE(sim::OpenHandles().empty());

  // The handles are gone by now; the events remain because they live in the files.
  const auto eventsA = sim::Events("Source A");
  ASSERT_EQ(eventsA.size(), 2u);
  EXPECT_EQ(eventsA[0], (sim::EventRecord{EVENTLOG_INFORMATION_TYPE,
                                          0,
                                          0x40000000,
                                          {u"Grüße, 東京 \U0001F600"},
                                          {},
                                          GetCurrentProcessId()}));
  EXPECT_EQ(eventsA[1].category, 3);
  EXPECT_TRUE(eventsA[1].strings.empty());
  EXPECT_EQ(eventsA[1].data, (std::vector<BYTE>{1, 2, 255}));
  const auto eventsB = sim::Events("Source B");
  ASSERT_EQ(eventsB.size(), 1u);
  EXPECT_EQ(eventsB[0].strings, (std::vector<std::u16string>{u"first", u"", u""}));
  EXPECT_TRUE(sim::Events("Source C").empty());

  // Other processes read the same file; like every file of the root it is owner-only.
  struct stat info {};
  ASSERT_EQ(::stat((root_.path() / "eventlog" / "Source A.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Two reports under `a` and one under `b`.
  EXPECT_EQ(sim::Calls("ReportEventW").size(), 3u);

  // A writer killed in the middle of its line leaves the events before it readable.
  std::ofstream(root_.path() / "eventlog" / "Source B.log", std::ios::app) << "{\"type\":4,\"str";
  // The added text is incomplete JSON, so the result must equal what was read before it.
  EXPECT_EQ(sim::Events("Source B"), eventsB);
}

TEST_F(EventLogTest, RefusedCallsReportTheirError) {
  for (const char16_t* name : {u"", u".", u"..", u"a/b", u"..\\up"}) {
    EXPECT_EQ(RegisterEventSourceW(nullptr, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE source = RegisterEventSourceW(nullptr, u"S");
  ASSERT_NE(source, nullptr);
  // 0x20 is one bit above EVENTLOG_AUDIT_FAILURE (0x10), so it is no known type.
  EXPECT_FALSE(Report(source, 0x20, 1, {u"x"}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One string is announced but the array is null.
  EXPECT_FALSE(
      ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The call itself is valid, so the error can only come from the injected fault.
  sim::FailNext("ReportEventW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Report(source, EVENTLOG_INFORMATION_TYPE, 1, {u"x"}));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // None of the three refused reports may have left a line.
  EXPECT_TRUE(sim::Events("S").empty());

  ASSERT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(Report(source, EVENTLOG_INFORMATION_TYPE, 1, {u"x"}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  sim::FailNext("RegisterEventSourceW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u"S"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  EXPECT_EQ(RegisterEventSourceW(u"OTHER-PC", u"S"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  // The remote computer is the one request in this test that counts as unmodelled.
  ASSERT_EQ(sim::Unmodelled().size(), 1u);
  sim::ClearUnmodelled();
}

}  // namespace
}  // namespace win32
