/*
 * Tests the message and window calls from the thread that runs the test and from helper threads
 * that own windows of their own. The windows share one procedure that logs what it receives in a
 * global list under a mutex, so a test makes a call and then reads the log, the call's result and
 * the last error. The fixture empties the log and the queue before a test body starts. Windows of
 * a helper thread go when it ends, while a test that makes windows on its own thread has to
 * destroy them, because later tests count the windows of the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/MessagesSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

// What the test window procedure saw, for every window of the test.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // Thread the procedure ran on, which shows whether a sent message was really handed over to the
  // window's owner.
  DWORD thread;
};
std::mutex gSeenMutex;
std::vector<Seen> gSeen;
// Answer to WM_NCCREATE; FALSE makes the next creation fail. The fixture sets it back to TRUE, so
// a test that changes it does not affect the next one.
LRESULT gNcCreateAnswer = TRUE;
LPVOID gCreateParam = nullptr;

// The lock is held for the whole call and std::mutex is not recursive, so this procedure must not
// send messages to a window that uses it, nor call SeenMessages. The final 0 also accepts
// WM_CREATE, which only -1 would refuse.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(gSeenMutex);
  gSeen.push_back(Seen{hwnd, message, wParam, lParam, GetCurrentThreadId()});
  if (message == WM_NCCREATE) {
    gCreateParam = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams;
    return gNcCreateAnswer;
  }
  // Gives senders a result they can recognise: a wParam of 21 comes back as 42.
  if (message == WM_USER + 1) return static_cast<LRESULT>(wParam) * 2;
  return 0;
}

// Returns a copy in order of arrival, so a test can compare it after the lock is released while
// other threads go on logging.
std::vector<UINT> SeenMessages(HWND hwnd) {
  std::lock_guard lock(gSeenMutex);
  std::vector<UINT> messages;
  for (const Seen& seen : gSeen) {
    if (seen.hwnd == hwnd) messages.push_back(seen.message);
  }
  return messages;
}

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

// Returns 0 on failure and leaves the last error for the caller to check. The class belongs to the
// process, so a window on another thread could use it too.
ATOM Register(const char16_t* name) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &RecordingProc;
  wc.hInstance = Instance();
  wc.lpszClassName = name;
  return RegisterClassExW(&wc);
}

HWND Create(const char16_t* name, HWND parent = nullptr, LPVOID param = nullptr) {
  return CreateWindowExW(0, name, u"", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, parent, nullptr, Instance(),
                         param);
}

// A thread that owns windows and pumps its queue until WM_QUIT.
class PumpThread {
 public:
  // Returns only once the thread has its queue and setUp has finished. Handles that setUp stores
  // in the test's variables can therefore be read right after construction, since the mutex orders
  // those writes before the read.
  explicit PumpThread(std::function<void()> setUp = {}) {
    thread_ = std::thread([this, setUp] {
      MSG msg;
      // Makes the queue before the id is published; without one, the WM_QUIT that Stop() posts
      // would be refused and the join would never end.
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      if (setUp) setUp();
      {
        std::lock_guard lock(mutex_);
        id_ = GetCurrentThreadId();
      }
      ready_.notify_all();
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return id_ != 0; });
  }
  ~PumpThread() { Stop(); }
  void Stop() {
    // Lets a test stop the thread early: the destructor calls Stop() again and finds nothing left
    // to join.
    if (!thread_.joinable()) return;
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  DWORD id() const { return id_; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  DWORD id_ = 0;
  std::thread thread_;
};

class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() {
    {
      std::lock_guard lock(gSeenMutex);
      gSeen.clear();
      gNcCreateAnswer = TRUE;
    }
    MSG msg;
    // Tests run one after another on the same thread and a reset leaves queues alone, so messages
    // of an earlier test would still be here. The quota test, for one, ends with a message queued.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Comes after the drain, so the record of calls starts empty for the test body.
    sim::ClearCalls();
  }
  sim::ScopedSimRoot root_;
};

TEST_F(MessagesTest, ThreadQueueExistsAfterFirstCallAndKeepsPostingOrderWithQuitLast) {
  std::atomic<DWORD> id{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool posted = false, peeked = false;
  std::vector<UINT> received;
  std::thread other([&] {
    id = GetCurrentThreadId();
    cv.notify_all();
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return posted; });
    }
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    {
      std::lock_guard lock(mutex);
      peeked = true;
    }
    cv.notify_all();
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) received.push_back(msg.message);
    // GetMessageW returned 0 but still filled in the message, so the quit message ends the list
    // too.
    received.push_back(msg.message);
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return id != 0; });
  }
  // The other thread has only asked for its id and now waits for `posted`; it has made no message
  // call, so it has no queue yet.
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  {
    std::lock_guard lock(mutex);
    posted = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return peeked; });
  }
  EXPECT_TRUE(PostThreadMessageW(id, WM_USER + 1, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(id, WM_QUIT, 0, 0));  // a posted WM_QUIT is an ordinary message
  // After the join `received` has no writer left and can be read without the lock.
  other.join();
  EXPECT_EQ(received, (std::vector<UINT>{WM_USER + 1, WM_QUIT}));
}

TEST_F(MessagesTest, QuitMessageComesAfterPostedMessagesAndPeekFiltersByRange) {
  MSG msg;
  // Asked for first but delivered last: the quit message is held back while posted messages wait.
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 5, 1, 2));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 6, 3, 4));
  // Nothing posted lies in this range, and the pending quit is not reported either, as two posted
  // messages are still queued.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 7, WM_USER + 9, PM_REMOVE));
  // A range of one value takes the second message out from behind the first, which stays queued.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 6, WM_USER + 6, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
  // Zero for both limits means no filter. PM_NOREMOVE leaves the message in place, so the next
  // peek returns the same one.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  // The quit request is used up once it has been delivered.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessagesTest, PostingStopsAtTheQueueQuota) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD self = GetCurrentThreadId();
  // Posts number 1 to 10,000 fit; the next one is refused until the queue is drained.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostThreadMessageW(self, WM_USER, 0, 0));
  EXPECT_FALSE(PostThreadMessageW(self, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_TRUE(PostThreadMessageW(self, WM_USER, 0, 0));
}

TEST_F(MessagesTest, MsgWaitTimesOutAndSeesNewOrAvailableInput) {
  constexpr DWORD kMask = QS_ALLINPUT | QS_POINTER | QS_TOUCH;
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 10, kMask, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  PostMessageW(nullptr, WM_USER, 0, 0);
  // With no flags the wait reports input that arrived since the last look. The post is already
  // there, so even INFINITE returns at once.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, kMask, 0), WAIT_OBJECT_0);
  // Seen once: only MWMO_INPUTAVAILABLE still reports it.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 10, kMask, 0), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, kMask, MWMO_INPUTAVAILABLE | MWMO_ALERTABLE),
            WAIT_OBJECT_0);

  // A post from another thread ends a wait without a limit.
  const DWORD self = GetCurrentThreadId();
  std::thread poster([self] { PostThreadMessageW(self, WM_USER + 1, 0, 0); });
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);  // takes the first one
  // The second post may arrive before or after the peek above. MWMO_INPUTAVAILABLE covers both
  // cases; without it, a post the peek had already noticed might not count as new and the wait
  // could hang.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, kMask, MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0);
  poster.join();

  sim::FailNext("MsgWaitForMultipleObjectsEx", ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, kMask, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(MessagesTest, ClassesRegisterOncePerNameAndInstance) {
  WNDCLASSEXW wc{};
  // One byte short of the real size, which is enough to be refused.
  wc.cbSize = sizeof(wc) - 1;
  wc.lpfnWndProc = &RecordingProc;
  wc.lpszClassName = u"test.sized";
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // With 8-byte pointers: two 4-byte fields, the procedure pointer and two ints make 24, and seven
  // pointer-sized fields add 56.
  EXPECT_EQ(sizeof(WNDCLASSEXW), 80u);

  EXPECT_NE(Register(u"test.once"), 0);
  EXPECT_EQ(Register(u"TEST.ONCE"), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(Create(u"test.missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(MessagesTest, CreationSendsItsMessagesAndCarriesTheParameter) {
  ASSERT_NE(Register(u"test.create"), 0);
  int param = 0;
  const HWND top = Create(u"test.create", nullptr, &param);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(gCreateParam, &param);
  EXPECT_EQ(SeenMessages(top), (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_CREATE}));
  // A message-only window is not top-level, so its log starts at WM_NCCREATE, without
  // WM_GETMINMAXINFO.
  const HWND messageOnly = Create(u"test.create", HWND_MESSAGE);
  ASSERT_NE(messageOnly, nullptr);
  EXPECT_EQ(SeenMessages(messageOnly), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));

  auto windows = sim::Windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_TRUE(windows[0].topLevel);
  EXPECT_FALSE(windows[1].topLevel);
  EXPECT_TRUE(windows[1].messageOnly);
  EXPECT_EQ(windows[0].className, u"test.create");
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(top, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());

  // A refused window must leave nothing behind: creation returns null and the count stays at two.
  gNcCreateAnswer = FALSE;
  EXPECT_EQ(Create(u"test.create"), nullptr);
  EXPECT_EQ(sim::Windows().size(), 2u);

  EXPECT_TRUE(DestroyWindow(top));
  EXPECT_EQ(SeenMessages(top).back(), WM_NCDESTROY);
  EXPECT_FALSE(DestroyWindow(top));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The test's thread lives on after the test, so this window would otherwise show up in later
  // counts.
  EXPECT_TRUE(DestroyWindow(messageOnly));
}

TEST_F(MessagesTest, WindowDataAndSendingAcrossThreads) {
  HWND hwnd = nullptr;
  PumpThread pump([&] {
    Register(u"test.send");
    hwnd = Create(u"test.send");
  });
  ASSERT_NE(hwnd, nullptr);
  // Returns the previous value, 0 for a new window. The calling thread does not own the window,
  // which these data calls allow.
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 42), 0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 42);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE), static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
  // 0 is also a valid stored value, so only the last error tells that the handle is unknown.
  EXPECT_EQ(GetWindowLongPtrW(reinterpret_cast<HWND>(0x4), GWLP_USERDATA), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 21, 0), 42);  // answered on the pump's thread
  {
    std::lock_guard lock(gSeenMutex);
    EXPECT_EQ(gSeen.back().thread, pump.id());
  }
  EXPECT_FALSE(DestroyWindow(hwnd));  // not this thread's window
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  MSG foreign{hwnd, WM_USER, 0, 0, 0, {}};
  EXPECT_EQ(DispatchMessageW(&foreign), 0);
  EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);

  // Stop() joins the thread, so its windows and queue are gone by the time the next lines look.
  pump.Stop();  // the thread's windows go with it
  EXPECT_TRUE(sim::Windows().empty());
  EXPECT_FALSE(PostThreadMessageW(pump.id(), WM_USER, 0, 0));
}

TEST_F(MessagesTest, StyleCallsKeepTheZOrderAndAffinityOfOwnAndAcceptedForeignWindows) {
  ASSERT_NE(Register(u"test.styles"), 0);
  const HWND top = Create(u"test.styles");
  const HWND child = CreateWindowExW(0, u"test.styles", u"", WS_CHILD, 0, 0, 10, 10, top, nullptr,
                                     Instance(), nullptr);
  ASSERT_NE(child, nullptr);
  const LONG_PTR ex = GetWindowLongPtrW(top, GWL_EXSTYLE);
  SetWindowLongPtrW(top, GWL_EXSTYLE, ex | WS_EX_TOOLWINDOW);
  EXPECT_TRUE(SetWindowPos(top, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));
  // SWP_NOZORDER makes the call ignore HWND_TOPMOST, so the count below stays at 1.
  EXPECT_TRUE(SetWindowPos(top, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOZORDER));  // z-order kept
  EXPECT_TRUE(SetWindowDisplayAffinity(top, WDA_EXCLUDEFROMCAPTURE));
  auto record = sim::WindowStyles(top);
  ASSERT_TRUE(record);
  // Top-most shows up as a style bit: 0x80 | 0x08 = 0x88, and HWND_NOTOPMOST later takes it back
  // to 0x80.
  EXPECT_EQ(record->exStyle, WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
  EXPECT_TRUE(record->topmost);
  EXPECT_EQ(record->topmostCalls, 1);
  EXPECT_EQ(record->displayAffinity, WDA_EXCLUDEFROMCAPTURE);
  EXPECT_TRUE(SetWindowPos(top, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));
  EXPECT_FALSE(sim::WindowStyles(top)->topmost);
  EXPECT_EQ(GetWindowLongPtrW(top, GWL_EXSTYLE), static_cast<LONG_PTR>(WS_EX_TOOLWINDOW));

  struct Case {
    DWORD affinity;
    HWND window;
    DWORD error;
  } cases[] = {{0x7, top, ERROR_INVALID_PARAMETER},
               {WDA_MONITOR, child, ERROR_INVALID_WINDOW_HANDLE},
               {WDA_MONITOR, reinterpret_cast<HWND>(0x8), ERROR_INVALID_WINDOW_HANDLE}};
  for (const Case& c : cases) {
    EXPECT_FALSE(SetWindowDisplayAffinity(c.window, c.affinity));
    EXPECT_EQ(GetLastError(), c.error);
  }
  RECT client{};
  EXPECT_TRUE(GetClientRect(child, &client));
  EXPECT_EQ(client, (RECT{0, 0, 10, 10}));
  // The position (5, 5) does not show in the client rectangle, which starts at (0, 0).
  EXPECT_TRUE(SetWindowPos(top, nullptr, 5, 5, 64, 32, SWP_NOZORDER));
  EXPECT_TRUE(GetClientRect(top, &client));
  EXPECT_EQ(client, (RECT{0, 0, 64, 32}));
  EXPECT_FALSE(SetWindowPos(reinterpret_cast<HWND>(0x8), HWND_TOPMOST, 0, 0, 0, 0, 0));
  EXPECT_FALSE(sim::WindowStyles(reinterpret_cast<HWND>(0x8)));

  // A toolkit's window is recorded the first time a style call names it, once accepted.
  sim::AcceptForeignWindows(true);
  // The same handle that failed above; only the acceptance has changed.
  const HWND foreign = reinterpret_cast<HWND>(0x8);
  EXPECT_EQ(GetWindowLongPtrW(foreign, GWL_EXSTYLE), 0);
  SetWindowLongPtrW(foreign, GWL_EXSTYLE, WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
  EXPECT_TRUE(SetWindowDisplayAffinity(foreign, WDA_EXCLUDEFROMCAPTURE));
  EXPECT_TRUE(SetWindowPos(foreign, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE));
  EXPECT_FALSE(GetClientRect(foreign, &client));  // no size known yet
  record = sim::WindowStyles(foreign);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->exStyle, WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
  EXPECT_EQ(record->displayAffinity, WDA_EXCLUDEFROMCAPTURE);
  // The top-most bit was already set through the style call, but only SetWindowPos adds to this
  // count.
  EXPECT_EQ(record->topmostCalls, 1);
  EXPECT_EQ(GetWindowLongPtrW(foreign, GWLP_USERDATA), 0);  // only the style calls know it
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(sim::Windows().size(), 2u);  // never a message target
  // Ends the acceptance and drops the foreign record, but leaves real windows alone, so `top` can
  // still be destroyed, and its child with it.
  sim::Reset();
  EXPECT_FALSE(sim::WindowStyles(foreign));
  EXPECT_FALSE(SetWindowPos(foreign, HWND_TOPMOST, 0, 0, 0, 0, 0));
  EXPECT_TRUE(DestroyWindow(top));
}

TEST_F(MessagesTest, BroadcastReachesTopLevelWindowsOfEveryThreadOnly) {
  HWND first = nullptr, second = nullptr, hidden = nullptr;
  PumpThread a([&] {
    Register(u"test.bcast.a");
    first = Create(u"test.bcast.a");
    hidden = Create(u"test.bcast.a", HWND_MESSAGE);
  });
  PumpThread b([&] {
    Register(u"test.bcast.b");
    second = Create(u"test.bcast.b");
  });
  // The count covers `first` and `second`. Both threads pump, so the procedures have run and
  // logged by the time the call returns.
  EXPECT_EQ(sim::Broadcast(WM_DISPLAYCHANGE, 32, 0), 2);
  EXPECT_EQ(SeenMessages(first).back(), WM_DISPLAYCHANGE);
  EXPECT_EQ(SeenMessages(second).back(), WM_DISPLAYCHANGE);
  EXPECT_EQ(SeenMessages(hidden).back(), WM_CREATE);
}

TEST_F(MessagesTest, EnumWindowsListsTopLevelWindowsInCreationOrderAndStopsOnFalse) {
  HWND first = nullptr, child = nullptr, hidden = nullptr, second = nullptr;
  PumpThread a([&] {
    Register(u"test.enum.a");
    first = Create(u"test.enum.a");
    hidden = Create(u"test.enum.a", HWND_MESSAGE);
    child = CreateWindowExW(0, u"test.enum.a", u"", WS_CHILD, 0, 0, 0, 0, first, nullptr,
                            Instance(), nullptr);
  });
  // Starts only after the first thread has made its windows, which fixes the creation order the
  // test expects.
  PumpThread b([&] {
    Register(u"test.enum.b");
    second = Create(u"test.enum.b");
  });
  ASSERT_NE(child, nullptr);
  struct Walk {
    std::vector<HWND> seen;
    size_t stopAfter = 100;
  };
  // Captures nothing, so it converts to a plain function pointer; its state travels through
  // `param`. With stopAfter 1, the first call yields 1 < 1, which is FALSE, and ends the walk; the
  // default of 100 is never reached here.
  auto visit = [](HWND window, LPARAM param) -> BOOL {
    auto* walk = reinterpret_cast<Walk*>(param);
    walk->seen.push_back(window);
    return walk->seen.size() < walk->stopAfter;
  };
  Walk all;
  EXPECT_TRUE(EnumWindows(visit, reinterpret_cast<LPARAM>(&all)));
  EXPECT_EQ(all.seen, (std::vector<HWND>{first, second}));
  Walk one{{}, 1};
  EXPECT_FALSE(EnumWindows(visit, reinterpret_cast<LPARAM>(&one)));
  EXPECT_EQ(one.seen, std::vector<HWND>{first});
  EXPECT_FALSE(EnumWindows(nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SwitchToThisWindow(second, FALSE);
  const auto calls = sim::Calls("SwitchToThisWindow");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "0");
}

TEST_F(MessagesTest, BroadcastSkipsAWindowWhoseThreadDoesNotTakeMessages) {
  std::mutex mutex;
  std::condition_variable cv;
  bool created = false, release = false;
  std::thread stuck([&] {
    Register(u"test.stuck");
    Create(u"test.stuck");
    // The thread blocks here without pumping, so its window exists but cannot take a message.
    std::unique_lock lock(mutex);
    created = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return created; });
  }
  // Returns 0 after the 20 ms limit. Waiting for `created` first matters: with no window yet, the
  // result would be 0 as well and prove nothing.
  EXPECT_EQ(sim::Broadcast(WM_POWERBROADCAST, 10, 0, 20), 0);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  stuck.join();
}

}  // namespace
}  // namespace win32
