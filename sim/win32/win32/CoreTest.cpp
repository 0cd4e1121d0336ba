/*
 * Exercises the simulated Win32 core by calling its Win32 functions and then reading back what
 * they left behind: last errors, open handles, journal records, faults, store files and the
 * identity. The journal, the faults and the identity are shared by the whole process, and
 * sim::Reset puts them back to their starting state. It also takes in the environment's settings,
 * so tests set a variable first and reset afterwards. The store tests use real processes and
 * threads, because locks, caches and change notices only show their worth between them. Tests on
 * the fixture work under a ScopedSimRoot, while the text conversions need no root.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/InChildProcess.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "win32/internal/Call.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

struct TestObject : detail::KernelObject {
  const char* Kind() const override { return "test"; }
};

// Makes a new object for each call, so two handles from here do not share one. The name "TestOpen"
// and the subject are what sim::OpenHandles later reports for the handle, and closing it is up to
// the test.
HANDLE NewHandle(std::string subject = "thing") {
  return detail::AddHandleAs<HANDLE>(std::make_shared<TestObject>(), "TestOpen",
                                     std::move(subject));
}

class CoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so the root is set up before the test body and
  // ends after it.
  sim::ScopedSimRoot root_;
};

TEST_F(CoreTest, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1 because ERROR_SUCCESS is 0: the check below passes only if the new thread really
  // read a clear error.
  DWORD other = 1;
  std::thread([&] {
    other = GetLastError();
    // Set after the read, so that a slot shared between threads would overwrite the main thread's
    // ERROR_ACCESS_DENIED and fail the last check.
    SetLastError(ERROR_INVALID_HANDLE);
  }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(CoreTest, HandlesAreTrackedClosedOnceAndNeverLookLikeDescriptors) {
  HANDLE a = NewHandle("a");
  HANDLE b = NewHandle("b");
  const auto value = reinterpret_cast<uintptr_t>(a);
  // Descriptors are small integers, so a handle of 0x10000 or more passed to a descriptor call by
  // mistake does not hit an open file. Values are multiples of 4, as on Windows.
  EXPECT_GE(value, 0x10000u);
  EXPECT_EQ(value % 4, 0u);
  EXPECT_NE(a, b);
  auto open = sim::OpenHandles();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].kind, "test");
  EXPECT_EQ(open[0].api, "TestOpen");
  EXPECT_EQ(open[0].subject, "a");

  EXPECT_TRUE(CloseHandle(a));
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(nullptr));
  // The current process is a pseudo-handle: closing it succeeds without ending its use, and the
  // duplication below passes it again.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));

  HANDLE dup = nullptr;
  // DUPLICATE_CLOSE_SOURCE closes b within the same call, so one handle stays open rather than
  // two, and the duplicate carries the subject "b" on.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), b, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(detail::FindHandle(b), nullptr);
  ASSERT_EQ(sim::OpenHandles().size(), 1u);
  EXPECT_EQ(sim::OpenHandles()[0].subject, "b");
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(CoreTest, JournalRecordsSubjectResultAndLastError) {
  HANDLE h = NewHandle();
  CloseHandle(h);
  CloseHandle(h);
  const auto calls = sim::Calls("CloseHandle");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, TRUE);
  EXPECT_EQ(calls[1].result, FALSE);
  EXPECT_EQ(calls[1].lastError, ERROR_INVALID_HANDLE);
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  sim::ClearCalls();
  EXPECT_TRUE(sim::Calls().empty());

  // Turned off, calls still act but leave no record; a reset turns the journal on again.
  sim::KeepCallJournal(false);
  // The handle is closed already, so this and the later closes all fail. That is enough here,
  // since a failing call is journalled like any other.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(sim::Calls().empty());
  sim::Reset();
  CloseHandle(h);
  EXPECT_EQ(sim::Calls("CloseHandle").size(), 1u);

  // A process started with ZARN_SIM_JOURNAL=0 (the host program's) keeps none, after a reset too.
  ::setenv("ZARN_SIM_JOURNAL", "0", 1);
  sim::Reset();
  CloseHandle(h);
  EXPECT_TRUE(sim::Calls().empty());
  ::unsetenv("ZARN_SIM_JOURNAL");
  sim::Reset();
  CloseHandle(h);
  EXPECT_EQ(sim::Calls("CloseHandle").size(), 1u);
}

TEST_F(CoreTest, JournalKeepsTheMostRecentRecordsInOrderWithTheirTexts) {
  // Past its limit the journal drops its oldest record for each new one, keeping the order;
  // numbers given for a subject or the arguments read as the text they stand for.
  constexpr int kLimit = 100000;
  // The loop makes 102500 calls, so the first 2500 records are dropped and record i is call i +
  // 2500: the first kept is call 2500, the last call 102499. kLimit has to match the journal's own
  // limit, or the size check fails.
  constexpr int kOver = 2500;
  for (int i = 0; i < kLimit + kOver; ++i) {
    detail::ApiCall call("Numbered", detail::CallText::Number(i), detail::CallText::Sum(i, 32));
    call.Return(i);
  }
  auto calls = sim::Calls("Numbered");
  ASSERT_EQ(calls.size(), size_t{kLimit});
  for (int i = 0; i < kLimit; ++i) {
    if (calls[i].result != kOver + i) {
      // Stops at the first mismatch, as one shifted record would otherwise report a failure for
      // nearly every one after it.
      ADD_FAILURE() << "record " << i << " is call " << calls[i].result;
      break;
    }
  }
  EXPECT_EQ(calls.front().subject, std::to_string(kOver));
  // A sum keeps both of its numbers: Sum(2500, 32) reads "2500+32", not 2532.
  EXPECT_EQ(calls.front().args, std::to_string(kOver) + "+32");
  EXPECT_EQ(calls.back().subject, std::to_string(kLimit + kOver - 1));

  // A name built by its caller is kept after the caller's text is gone.
  sim::ClearCalls();
  {
    std::string name = "Built";
    detail::ApiCall call(name.c_str(), "about", std::string());
    call.Return(7);
    // As long as "Built", so the new text fits the string's present buffer, and a record that kept
    // only the pointer would read "Gone!".
    name = "Gone!";
  }
  calls = sim::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].api, "Built");
  EXPECT_EQ(calls[0].subject, "about");
  EXPECT_EQ(calls[0].args, "");
  EXPECT_EQ(calls[0].result, 7);
}

TEST_F(CoreTest, FaultsByCountSubjectAndForever) {
  HANDLE a = NewHandle();
  std::ostringstream subject;
  // A fault's subject must equal the text the call gives as its own, which for CloseHandle is the
  // handle in hex after "0x".
  subject << "0x" << std::hex << reinterpret_cast<uintptr_t>(a);

  sim::FailNext("CloseHandle", ERROR_ACCESS_DENIED, {.count = 2});
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CloseHandle(a));
  HANDLE b = NewHandle();
  sim::FailNext("CloseHandle", ERROR_BUSY, {.subject = subject.str()});
  // A call with another subject neither fails nor uses the fault up: it is still there for the
  // close of a that follows.
  EXPECT_TRUE(CloseHandle(b));  // another subject
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);

  sim::FailAlways("CloseHandle", ERROR_GEN_FAILURE);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(CloseHandle(a));
  sim::ClearFaults();
  // Succeeds after six failed closes, which shows that an injected fault stops the call before it
  // acts: the handle stayed open all along.
  EXPECT_TRUE(CloseHandle(a));

  // A fault used up leaves those of other calls in place.
  sim::FailNext("First", 1);
  sim::FailNext("Second", 2);
  // Without a count FailNext serves one call, so the second "First" finds nothing.
  EXPECT_EQ(detail::ApiCall("First").Fault(), 1u);
  EXPECT_EQ(detail::ApiCall("First").Fault(), std::nullopt);
  EXPECT_EQ(detail::ApiCall("Second").Fault(), 2u);
  EXPECT_EQ(detail::ApiCall("Second").Fault(), std::nullopt);
}

// Entries are separated by semicolons and read name=code, with an optional *count and @subject.
// "CloseHandle=5*1@0x1" is code 5, once, for subject 0x1; "Broken=" lacks a code and "=3" a name,
// and neither spoils the entries beside it.
TEST_F(CoreTest, FaultsFromTheEnvironment) {
  ::setenv("ZARN_SIM_FAULTS", "CloseHandle=5*1@0x1;Other=1314;Broken=;=3", 1);
  sim::Reset();
  ::unsetenv("ZARN_SIM_FAULTS");
  detail::ApiCall other("Other");
  // Asked twice because an entry without a count does not run out.
  EXPECT_EQ(other.Fault(), 1314u);
  EXPECT_EQ(other.Fault(), 1314u);
  detail::ApiCall close("CloseHandle", "0x2");
  EXPECT_EQ(close.Fault(), std::nullopt);
  // The subject is compared when Fault is asked, not when the call is made, so one call object can
  // miss as "0x2" and then match as "0x1".
  close.SetSubject("0x1");
  EXPECT_EQ(close.Fault(), 5u);
  EXPECT_EQ(close.Fault(), std::nullopt);
  EXPECT_EQ(detail::ApiCall("Broken").Fault(), std::nullopt);
  sim::Reset();
  EXPECT_EQ(detail::ApiCall("Other").Fault(), std::nullopt);
}

TEST_F(CoreTest, UnmodelledCallsAreListedAndFail) {
  HANDLE h = NewHandle();
  HANDLE dup = nullptr;
  // The target process is not the current one, a case the simulation does not model. It must fail
  // and also leave a line in the list, so that a program's reliance on it is noticed.
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), h, reinterpret_cast<HANDLE>(0x40), &dup, 0,
                               FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  ASSERT_EQ(sim::Unmodelled().size(), 1u);
  EXPECT_EQ(sim::Unmodelled()[0], "DuplicateHandle: handles of another process");
  sim::ClearUnmodelled();
  CloseHandle(h);
}

TEST_F(CoreTest, FormatMessageGivesOwnTextsAndLocalFreeReleases) {
  LPWSTR text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast of &text. The call allocates the text, and the caller releases it with
  // LocalFree.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(text), u"Access is denied.\r\n");
  // LocalFree returns null on success and the handle it was given on failure.
  EXPECT_EQ(LocalFree(reinterpret_cast<HLOCAL>(text)), nullptr);

  char small[4];
  // A text that does not fit is not cut short: the call returns 0. The unknown code below gets its
  // own error with the same small buffer.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small,
                           sizeof small, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, 0, small, sizeof small, nullptr),
      0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);

  int notOurs = 0;
  EXPECT_NE(LocalFree(reinterpret_cast<HLOCAL>(&notOurs)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(TextTest, Utf16RoundTripAndInvalidInput) {
  // One character each of one, two, three and four UTF-8 bytes. The ten bytes become five UTF-16
  // units, because the last character needs a surrogate pair.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const std::u16string wide = detail::ToUtf16(text);
  EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(detail::ToUtf8(wide), text);
  EXPECT_EQ(detail::ToUtf16("\xC3"), u"\uFFFD");
  // Taken loosely, these two bytes would decode to "/", so each is replaced on its own instead.
  EXPECT_EQ(detail::ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(detail::ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");   // lone surrogate
}

TEST(TextTest, FilePathsRefuseBackslashes) {
  std::string out;
  EXPECT_EQ(detail::FilePath(u"/tmp/a b.txt", out), ERROR_SUCCESS);
  EXPECT_EQ(out, "/tmp/a b.txt");
  EXPECT_EQ(detail::FilePath(u"C:\\temp\\x.txt", out), ERROR_INVALID_NAME);
  EXPECT_EQ(detail::FilePath(u"/tmp/dir\\x", out), ERROR_INVALID_NAME);
  EXPECT_EQ(detail::FilePath(u"", out), ERROR_INVALID_NAME);
  EXPECT_EQ(detail::FilePath(nullptr, out), ERROR_INVALID_NAME);
}

TEST_F(CoreTest, RootIsTheFixtureFolderAndOwnerOnly) {
  EXPECT_EQ(sim::Root(), root_.path());
  detail::StoreFile file("a/b/c.json");
  // Update hands the callback the present content to change, and its return value decides whether
  // the change is written. The missing folders a and a/b are made on the way.
  ASSERT_TRUE(file.Update([](std::string& s) {
    s = "x";
    return true;
  }));
  struct stat info {};
  ASSERT_EQ(::stat((root_.path() / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CoreTest, StoreSeesOtherWritersAndDeclinedChangesLeaveTheFile) {
  detail::StoreFile mine("state.txt");
  detail::StoreFile theirs("state.txt");
  EXPECT_EQ(mine.Read(), "");
  ASSERT_TRUE(theirs.Update([](std::string& s) {
    s = "one";
    return true;
  }));
  EXPECT_EQ(mine.Read(), "one");
  ASSERT_TRUE(theirs.Update([](std::string& s) {
    s = "two!";
    return true;
  }));
  EXPECT_EQ(mine.Read(), "two!");
  // The callback changes its string but returns false, so the change is dropped and Update reports
  // false.
  EXPECT_FALSE(theirs.Update([](std::string& s) {
    s = "lost";
    return false;
  }));
  EXPECT_EQ(mine.Read(), "two!");
}

TEST_F(CoreTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kChildren = 4, kWrites = 25;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the file for itself and leaves through _exit, which skips the destructors
      // and exit handlers that belong to the parent's test run.
      detail::StoreFile file("counter.txt");
      for (int i = 0; i < kWrites; ++i) {
        if (!file.Update([&](std::string& s) {
              s += std::to_string(c) + ":" + std::to_string(i) + "\n";
              return true;
            }))
          ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> lines;
  std::istringstream in(*detail::StoreFile("counter.txt").Read());
  for (std::string line; std::getline(in, line);) lines.insert(line);
  // Each line names its child and turn, such as "2:17", so 4 children with 25 writes make 100
  // distinct lines. Two updates starting from the same old content would lose some.
  EXPECT_EQ(lines.size(), size_t{kChildren * kWrites});
}

TEST_F(CoreTest, KilledWriterLeavesTheOldContentAndReleasesTheLock) {
  detail::StoreFile file("hive.txt");
  ASSERT_TRUE(file.Update([](std::string& s) {
    s = "old";
    return true;
  }));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    detail::StoreFile("hive.txt").Update([&](std::string& s) {
      s = std::string(1 << 20, 'x');
      // Tells the parent that the callback is running. The parent's blocking read waits for this
      // byte, so the kill cannot come before the lock is taken.
      [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
      ::pause();  // killed here, holding the lock
      return true;
    });
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(file.Read(), "old");
  // Would not get through if the dead process still held the lock.
  EXPECT_TRUE(file.Update([](std::string& s) {
    s = "new";
    return true;
  }));
  EXPECT_EQ(file.Read(), "new");
}

// A reader that holds the file's content keeps it while the file stays the same, so each way the
// file can change must reach it: writes by another process, by this one, the file removed by
// another process, and a root made again at the same place after a reset.
TEST_F(CoreTest, ACachingReaderSeesEveryLaterWrite) {
  detail::StoreFile reader("seen.txt");
  // Opens the file anew for each write, so the reader cannot learn of a change from the object
  // that made it. The texts are all one letter long, so size does not give a change away either.
  auto write = [](const std::string& text) {
    return detail::StoreFile("seen.txt").Update([&](std::string& s) {
      s = text;
      return true;
    });
  };
  ASSERT_TRUE(write("a"));
  EXPECT_EQ(reader.Read(), "a");
  EXPECT_EQ(reader.Read(), "a");

  sim::InChildProcess([&] { write("b"); });
  EXPECT_EQ(reader.Read(), "b");
  EXPECT_EQ(reader.Read(), "b");
  ASSERT_TRUE(write("c"));
  EXPECT_EQ(reader.Read(), "c");

  sim::InChildProcess([&] { std::filesystem::remove(reader.Path()); });
  // A file that is gone reads as empty, as one not yet made does.
  EXPECT_EQ(reader.Read(), "");
  sim::InChildProcess([&] { write("d"); });
  EXPECT_EQ(reader.Read(), "d");
  EXPECT_EQ(reader.Read(), "d");

  // The files removed and made again at the same place after a reset.
  std::filesystem::remove(reader.Path());
  std::filesystem::remove(reader.Path().string() + ".lock");
  sim::Reset();
  ASSERT_TRUE(write("e"));
  EXPECT_EQ(reader.Read(), "e");

  // The root moves to another folder and back: the reader follows it each way.
  {
    sim::ScopedSimRoot other;
    EXPECT_EQ(reader.Read(), "");
    ASSERT_TRUE(write("f"));
    EXPECT_EQ(reader.Read(), "f");
  }
  // Still "e", so the "f" written under the other root went to that root's own file.
  EXPECT_EQ(reader.Read(), "e");
}

// A reader looks at the file it read through its descriptor: whatever takes the file's name away
// (a writer's rename, its folder removed with it) must still be seen, as must another root.
TEST_F(CoreTest, AReaderSeesItsFileGoWithItsFolderAndFollowsTheRoot) {
  detail::StoreFile reader("nested/seen.txt");
  auto write = [](const std::string& text) {
    detail::StoreFile("nested/seen.txt").Update([&](std::string& s) {
      s = text;
      return true;
    });
  };
  const auto folder = reader.Path().parent_path();
  sim::InChildProcess([&] { write("one"); });
  EXPECT_EQ(reader.Read(), "one");
  EXPECT_EQ(reader.Read(), "one");
  sim::InChildProcess([&] { std::filesystem::remove_all(folder); });
  EXPECT_EQ(reader.Read(), "");
  sim::InChildProcess([&] { write("two"); });
  EXPECT_EQ(reader.Read(), "two");
  // Gone with its folder and made again, as big as before.
  sim::InChildProcess([&] {
    // Both steps run in one child with no read between them, so the reader gets no look at the
    // missing file.
    std::filesystem::remove_all(folder);
    write("six");
  });
  EXPECT_EQ(reader.Read(), "six");
  {
    sim::ScopedSimRoot other;
    EXPECT_EQ(reader.Read(), "");
    write("ten");
    EXPECT_EQ(reader.Read(), "ten");
  }
  EXPECT_EQ(reader.Read(), "six");
}

// The stand-in's own threads run beside tests that change the environment: such a thread reads
// the root its program's threads found last, and never the environment itself.
TEST_F(CoreTest, AThreadThatTakesTheRootFromOthersFollowsThemWithoutTheEnvironment) {
  const auto first = detail::RootLocation();
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  std::mutex mutex;
  std::filesystem::path latest;
  std::set<std::string> seen;
  std::thread watcher([&] {
    // Comes before this thread's first look at the root, so that no look of its own goes to the
    // environment.
    detail::TakeRootFromOtherThreads();
    detail::StoreFile file("display/layout.json");
    while (!stop.load()) {
      const auto root = detail::RootLocation();
      file.Read();
      {
        std::lock_guard lock(mutex);
        latest = root;
        seen.insert(root.string());
      }
      ++turns;
    }
  });
  const auto latestAfterTurns = [&] {
    // The turn under way may have read the root before the caller's change. Counting from 10, turn
    // 11 can still hold the old root, while 12 and 13 begin after the call.
    const int from = turns.load();
    while (turns.load() < from + 3) std::this_thread::yield();
    std::lock_guard lock(mutex);
    return latest;
  };
  {
    sim::ScopedSimRoot other;
    const auto second = detail::RootLocation();  // published by this look
    EXPECT_EQ(latestAfterTurns(), second);
    // While the thread reads, new variables move the environment's list, which would pull it
    // from under a getenv on that thread.
    for (int i = 0; i < 2000; ++i) {
      const std::string name = "ZARN_CORE_TEST_" + std::to_string(i);
      ::setenv(name.c_str(), "x", 1);
    }
    for (int i = 0; i < 2000; ++i) ::unsetenv(("ZARN_CORE_TEST_" + std::to_string(i)).c_str());
    // The environment changed without any look of this process's: the thread keeps the root.
    ::setenv("ZARN_SIM_ROOT", "/nonexistent/zarn-root", 1);
    // RootLocation is not called on this thread before the check, since that look would publish
    // the new path to the watcher.
    EXPECT_EQ(latestAfterTurns(), second);
    ::setenv("ZARN_SIM_ROOT", second.c_str(), 1);
  }
  // This look also publishes the restored root, so it has to come before the wait for the watcher
  // below.
  EXPECT_EQ(detail::RootLocation(), first);
  EXPECT_EQ(latestAfterTurns(), first);
  stop = true;
  watcher.join();
  // The first root and the second; had the thread read the environment itself, the nonexistent
  // path could have been a third.
  EXPECT_EQ(seen.size(), 2u);
}

// A thread that reads often looks at the file only once a change was noted: every way the file
// can change, by another process, another thread or another name of it, must still be noted.
TEST_F(CoreTest, AWatchingReaderSeesEveryChangeFromAnywhere) {
  // Watching belongs to a thread, so the test runs on a new one that starts without a watch and
  // takes it along when it ends.
  std::thread([] {
    detail::StoreFile reader("watched/seen.txt");
    auto write = [](const std::string& text) {
      detail::StoreFile("watched/seen.txt").Update([&](std::string& s) {
        s = text;
        return true;
      });
    };
    write("start");
    // Enough reads to count as a thread that reads often, which is when watching starts.
    for (int i = 0; i < 80; ++i) ASSERT_EQ(reader.Read(), "start");
    // Both answers are accepted: the results must be the same, and the trace only tells which way
    // a failing run went.
    const bool watching = detail::ThisThreadWatchesStoreFolders();
    SCOPED_TRACE(watching ? "watching" : "no watch offered: every read looks at the file");
    const auto file = reader.Path();
    const auto folder = file.parent_path();
    const auto otherName = sim::Root() / "other-name.txt";
    struct Step {
      const char* what;
      std::function<void()> change;
      bool inChild;
      std::string expected;
    };
    // The order matters, as each step starts from the state the one before left: "made again"
    // needs the file removed first, and the hard link needs it present.
    const Step steps[] = {
        {"written by another process", [&] { write("one"); }, true, "one"},
        {"removed by another process", [&] { std::filesystem::remove(file); }, true, ""},
        {"made again", [&] { write("two"); }, true, "two"},
        {"rewritten in place", [&] { std::ofstream(file, std::ios::trunc) << "three"; }, true,
         "three"},
        {"removed with its folder", [&] { std::filesystem::remove_all(folder); }, true, ""},
        {"folder and file made again", [&] { write("four"); }, true, "four"},
        {"written by another thread", [&] { std::thread([&] { write("five"); }).join(); }, false,
         "five"},
        {"written here through another reader", [&] { write("six"); }, false, "six"},
        {"written through another name",
         [&] {
           // Both names lead to the same file, but the write goes through one outside the watched
           // folder, where no name changes.
           std::filesystem::create_hard_link(file, otherName);
           std::ofstream(otherName, std::ios::trunc) << "seven";
         },
         true, "seven"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.inChild) {
        sim::InChildProcess(step.change);
      } else {
        step.change();
      }
      EXPECT_EQ(reader.Read(), step.expected);
      // The second read finds no new change noted and must still give the same content.
      EXPECT_EQ(reader.Read(), step.expected);
    }
  }).join();
}

TEST_F(CoreTest, IdentityDefaultsSetAndEncoding) {
  const auto user = sim::CurrentIdentity();
  EXPECT_EQ(user.session, 1u);
  EXPECT_FALSE(user.service);
  EXPECT_EQ(user.integrity, sim::kIntegrityMedium);

  auto system = sim::LocalSystem(0);
  // Gives the group list an entry, so that the round trip below covers it too.
  system.groups = {"S-1-5-6"};
  sim::SetIdentity(system);
  EXPECT_EQ(sim::CurrentIdentity(), system);
  EXPECT_EQ(sim::DecodeIdentity(sim::EncodeIdentity(system)), system);
  EXPECT_EQ(sim::DecodeIdentity("{"), std::nullopt);
  // Valid JSON with a value of the wrong type is refused whole, as is the session given as text
  // below, rather than filled in with a default.
  EXPECT_EQ(sim::DecodeIdentity(R"({"sid": 3})"), std::nullopt);
  EXPECT_EQ(sim::DecodeIdentity(R"({"sid": "S-1-5-18", "session": "x"})"), std::nullopt);
  sim::Reset();
  EXPECT_EQ(sim::CurrentIdentity(), user);
}

}  // namespace
}  // namespace win32
