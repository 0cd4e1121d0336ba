/*
 * Models windows, thread message queues and sends between threads on one mutex-guarded State. A
 * posted message waits in the owning thread's Queue until that thread's GetMessageW or
 * PeekMessageW takes it. A sent message runs the window procedure directly on the owner's thread;
 * from another thread it is queued as a SentMessage while the sender blocks in Await, until the
 * owner peeks, gets or itself awaits an answer. Calls are recorded through detail::ApiCall, which
 * can also inject a fault. Because the lock is dropped around procedures, pointers into the state
 * must be looked up again after Deliver.
 */
#include "win32/Messages.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/Errors.h"
#include "win32/MessagesSim.h"
#include "win32/Processes.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"
#include "win32/internal/Messages.h"
#include "win32/internal/Sas.h"
#include "win32/internal/Text.h"
#include "win32/internal/Windows.h"

namespace win32 {
namespace {

// Limits posted messages only: a post to a queue already holding 10000 fails with
// ERROR_NOT_ENOUGH_QUOTA, while sent messages and a pending quit are not counted.
constexpr size_t kQueueQuota = 10000;
// Window handles: a base of their own plus four per window, apart from kernel handles and the
// shell windows.
constexpr uintptr_t kWindowBase = 0x00A00000;
// As a window filter it selects messages posted without a window. ValidFilter accepts it although
// no window has this handle.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(~uintptr_t{0});  // (HWND)-1
// A class name pointer at or below this value is an atom, not an address, and must not be read as
// a string.
constexpr uintptr_t kLastAtom = 0xFFFF;

using Clock = std::chrono::steady_clock;

// A message sent to another thread's window, or with `call` a call the thread makes in its
// message calls (a low-level hook); the sender waits for `done`.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // Id of the thread whose queue is notified once the answer is ready; a sender that has ended is
  // simply not found.
  DWORD sender;
  // Meaningful once done is set; it stays 0 when the receiving thread ends before taking the
  // message.
  LRESULT result = 0;
  bool done = false;
  std::function<LRESULT()> call = {};
};

// Held by shared_ptr because a waiting thread releases the lock, and ForgetThread may erase the
// map entry meanwhile; the waiter's own copy keeps the queue and its condition variable alive.
struct Queue {
  DWORD threadId = 0;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  // Kept as a flag rather than a posted entry, so that Take can hold WM_QUIT back behind the
  // posted messages.
  bool quit = false;
  int quitCode = 0;
  bool newInput = false;  // input arrived since the thread last looked
  // Waited on by the owning thread with State::mutex held. It signals posts, incoming sends and a
  // quit, and also answers to the messages this thread sent.
  std::condition_variable cv;
};

// A window made by CreateWindowExW, whose creating thread alone may destroy it or dispatch its
// messages. Width and height are the client size as requested, with no frame subtracted, and no
// position is kept.
struct Window {
  HWND hwnd;
  DWORD threadId;
  WNDPROC proc;
  LONG_PTR userData;
  // May be HWND_MESSAGE, which marks a message-only window and is not a handle found in the map.
  HWND parent;
  bool messageOnly;
  // Decided at creation from the parent and WS_CHILD; a later change of GWL_STYLE does not alter
  // it.
  bool topLevel;
  DWORD style;
  DWORD exStyle;
  HINSTANCE instance;
  std::u16string className;
  // Kept in step with the WS_EX_TOPMOST bit of exStyle by each call that changes either.
  bool topmost;
  DWORD displayAffinity;
  // Counts SetWindowPos calls that asked for HWND_TOPMOST, repeats included; setting the style bit
  // directly does not count.
  int topmostCalls;
  int width;
  int height;
};

// A toolkit's own window, known to the style calls only.
struct ForeignWindow {
  DWORD exStyle = 0;
  bool topmost = false;
  DWORD displayAffinity = WDA_NONE;
  int topmostCalls = 0;
  std::optional<RECT> client;  // once SetWindowPos sized it
};

// Key and instance together are unique, so two instances may each register the same name.
struct WindowClass {
  ATOM atom;
  std::u16string name;
  std::u16string key;  // the name folded to lower case
  HINSTANCE instance;
  WNDPROC proc;
};

// One mutex guards everything; window procedures always run with it released.
struct State {
  std::mutex mutex;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::map<uintptr_t, Window> windows;  // by handle, so in creation order
  std::vector<WindowClass> classes;
  // Wider than ATOM so that it can step past 0xFFFF and show that the range is used up. From
  // 0xC000 that allows 16384 registrations; unregistering a class does not give its atom back.
  uintptr_t nextAtom = 0xC000;
  // Not rewound by a reset, because windows survive one and a reused handle would overwrite a live
  // entry.
  uintptr_t nextWindow = kWindowBase;
  bool acceptForeign = false;
  std::map<uintptr_t, ForeignWindow> foreign;
};

DWORD ResolveOwner(HWND hwnd, DWORD* processId);

State& GetState() {
  static State* state = [] {
    auto* s = new State;  // outlives every thread's exit clean-up
    detail::SetWindowOwnerResolver(&ResolveOwner);
    // Windows keep their procedure, so the classes can go; windows and queues belong to
    // threads that are still running.
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->classes.clear();
      s->nextAtom = 0xC000;
      s->acceptForeign = false;
      s->foreign.clear();
    });
    return s;
  }();
  return *state;
}

uintptr_t Key(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

// The caller must hold the lock. The pointer survives insertions, as map nodes do not move, but
// not the erasure of the window, which can happen whenever the lock is released.
Window* FindWindow(State& s, HWND hwnd) {
  auto it = s.windows.find(Key(hwnd));
  return it == s.windows.end() ? nullptr : &it->second;
}

// A created window's client width or height; the default size is not modelled.
int ClientExtent(int requested) { return requested == CW_USEDEFAULT ? 0 : std::max(requested, 0); }

// A toolkit's window, recorded the first time a style call names it while they are accepted.
ForeignWindow* FindForeign(State& s, HWND hwnd) {
  // A window already recorded is still found after accepting is switched off; only new handles are
  // refused then.
  auto it = s.foreign.find(Key(hwnd));
  if (it != s.foreign.end()) return &it->second;
  if (!s.acceptForeign || !hwnd || FindWindow(s, hwnd)) return nullptr;
  return &s.foreign[Key(hwnd)];
}

// Folds ASCII letters only: "MyClass" and "MYCLASS" share the key "myclass", while names differing
// in the case of an accented letter stay distinct.
std::u16string Fold(std::u16string_view name) {
  std::u16string key(name);
  for (char16_t& c : key) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return key;
}

// Milliseconds on the monotonic clock, so 2 s and 345678901 ns give 2345. The cast keeps 32 bits,
// and the value wraps after about 49.7 days.
DWORD Tick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void ForgetThread(DWORD threadId);

// Removes the thread's queue and windows when the thread ends, as the platform does.
struct QueueOwner {
  DWORD threadId = 0;
  // The id stays 0 on a thread that never made a queue, and there is nothing to remove then.
  ~QueueOwner() {
    if (threadId) ForgetThread(threadId);
  }
};
thread_local QueueOwner tQueueOwner;

// The calling thread's queue, made on its first message call.
std::shared_ptr<Queue> EnsureQueue(State& s) {
  const DWORD threadId = GetCurrentThreadId();
  // A reference into the map: a first call creates an empty slot, which is filled below before the
  // lock can be released.
  std::shared_ptr<Queue>& queue = s.queues[threadId];
  if (!queue) {
    queue = std::make_shared<Queue>();
    queue->threadId = threadId;
    // Arms the clean-up at thread exit; without it the queue and windows would outlive their
    // thread, and senders would wait for an answer that cannot come.
    tQueueOwner.threadId = threadId;
  }
  return queue;
}

// Wakes the sender through its own queue, because Await sleeps there and not on the receiver's.
// Set done first, under the lock, or the sender finds nothing changed and sleeps again.
void NotifySender(State& s, const SentMessage& sent) {
  auto it = s.queues.find(sent.sender);
  if (it != s.queues.end()) it->second->cv.notify_all();
}

// Erases the thread's windows directly, so their procedures see neither WM_DESTROY nor
// WM_NCDESTROY. It takes the lock itself and must not be called with it held.
void ForgetThread(DWORD threadId) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.queues.find(threadId);
  if (it != s.queues.end()) {
    // Senders waiting on the thread get 0.
    for (const auto& sent : it->second->sent) {
      sent->done = true;
      NotifySender(s, *sent);
    }
    s.queues.erase(it);
  }
  std::erase_if(s.windows,
                [threadId](const auto& entry) { return entry.second.threadId == threadId; });
}

// Returns 0 for an unknown window and then leaves processId untouched. It locks the state's
// non-recursive mutex, so a caller already holding it would deadlock.
DWORD ResolveOwner(HWND hwnd, DWORD* processId) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const Window* window = FindWindow(s, hwnd);
  if (!window) return 0;
  if (processId) *processId = GetCurrentProcessId();
  return window->threadId;
}

// Calls the window's procedure on the calling thread, with the lock released.
LRESULT Deliver(std::unique_lock<std::mutex>& lock, State& s, HWND hwnd, UINT message,
                WPARAM wParam, LPARAM lParam) {
  const Window* window = FindWindow(s, hwnd);
  // A window that has gone, or has no procedure, answers 0, which the caller cannot tell from a
  // real 0.
  if (!window || !window->proc) return 0;
  // Copied before unlocking, since the procedure may destroy its own window or replace itself
  // through GWLP_WNDPROC while it runs.
  const WNDPROC proc = window->proc;
  lock.unlock();
  const LRESULT result = proc(hwnd, message, wParam, lParam);
  lock.lock();
  return result;
}

// Handles the messages other threads sent to the calling thread's windows.
void HandleIncomingSent(std::unique_lock<std::mutex>& lock, State& s, Queue& queue) {
  // Tested afresh on each round, because more messages can arrive while a procedure runs unlocked.
  while (!queue.sent.empty()) {
    std::shared_ptr<SentMessage> sent = queue.sent.front();
    // Taken out before it runs. A procedure that makes message calls of its own re-enters this
    // function and would otherwise handle the same message twice.
    queue.sent.pop_front();
    if (sent->call) {
      lock.unlock();
      sent->result = sent->call();
      lock.lock();
    } else {
      sent->result = Deliver(lock, s, sent->hwnd, sent->message, sent->wParam, sent->lParam);
    }
    // Set after the result and under the lock, so a sender that sees done also sees the answer.
    sent->done = true;
    NotifySender(s, *sent);
  }
}

// Hands a sent message to another thread and waits for its answer, handling messages sent to the
// caller meanwhile. Absent when the deadline passed first.
std::optional<LRESULT> Await(std::unique_lock<std::mutex>& lock, State& s,
                             const std::shared_ptr<Queue>& self,
                             const std::shared_ptr<Queue>& target,
                             const std::shared_ptr<SentMessage>& sent,
                             std::optional<Clock::time_point> deadline) {
  target->sent.push_back(sent);
  // Lets a send also wake a receiver in MsgWaitForMultipleObjectsEx, which ignores input it has
  // already looked at unless asked otherwise.
  target->newInput = true;
  target->cv.notify_all();
  while (!sent->done) {
    // Incoming messages are served before sleeping: if two threads send to each other, each must
    // answer the other while it waits, or both would block for good.
    if (!self->sent.empty()) {
      HandleIncomingSent(lock, s, *self);
      continue;
    }
    // The deadline is tested only while sleeping, so a slow procedure run above can carry the
    // return past it. An answer that arrives together with the timeout still counts.
    if (!deadline) {
      self->cv.wait(lock);
    } else if (self->cv.wait_until(lock, *deadline) == std::cv_status::timeout && !sent->done &&
               self->sent.empty()) {
      // When the receiver has already taken the message, nothing is erased: the procedure runs to
      // its end and its answer is dropped. Shared ownership keeps the message valid until then.
      std::erase(target->sent, sent);  // not taken yet: withdrawn
      return std::nullopt;
    }
  }
  return sent->result;
}

// Sends to a window of another thread and waits for its answer.
std::optional<LRESULT> SendAndWait(std::unique_lock<std::mutex>& lock, State& s,
                                   const std::shared_ptr<Queue>& self,
                                   const std::shared_ptr<Queue>& target, HWND hwnd, UINT message,
                                   WPARAM wParam, LPARAM lParam,
                                   std::optional<Clock::time_point> deadline) {
  // The sender field takes this thread's id, by which NotifySender finds the queue to wake.
  auto sent =
      std::make_shared<SentMessage>(SentMessage{hwnd, message, wParam, lParam, self->threadId});
  return Await(lock, s, self, target, sent, deadline);
}

// Returns a copy in creation order, so callers can release the lock while walking it. A listed
// window may be gone by its turn and has to be looked up again.
std::vector<std::pair<HWND, DWORD>> TopLevelWindows(State& s) {
  std::vector<std::pair<HWND, DWORD>> targets;
  for (const auto& [key, window] : s.windows) {
    if (window.topLevel) targets.emplace_back(window.hwnd, window.threadId);
  }
  return targets;
}

// Sends to every top-level window, one after the other; returns how many procedures ran.
int SendToTopLevel(UINT message, WPARAM wParam, LPARAM lParam,
                   std::optional<Clock::duration> timeout) {
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  const std::shared_ptr<Queue> self = EnsureQueue(s);
  int delivered = 0;
  for (const auto& [hwnd, threadId] : TopLevelWindows(s)) {
    if (!FindWindow(s, hwnd)) continue;  // gone meanwhile
    if (threadId == self->threadId) {
      Deliver(lock, s, hwnd, message, wParam, lParam);
      ++delivered;
      continue;
    }
    auto target = s.queues.find(threadId);
    if (target == s.queues.end()) continue;
    // This copy keeps the queue alive if its thread ends during the wait.
    const std::shared_ptr<Queue> queue = target->second;
    std::optional<Clock::time_point> deadline;
    // Each window gets a fresh deadline: with 100 ms, three windows that do not answer can hold
    // the caller for about 300 ms.
    if (timeout) deadline = Clock::now() + *timeout;
    if (SendAndWait(lock, s, self, queue, hwnd, message, wParam, lParam, deadline)) ++delivered;
  }
  return delivered;
}

// Needs the lock held, and returns the error instead of setting it. ERROR_SUCCESS is 0, so callers
// can test the result directly as a condition.
DWORD PostLocked(Queue& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (queue.posted.size() >= kQueueQuota) return ERROR_NOT_ENOUGH_QUOTA;
  queue.posted.push_back(MSG{hwnd, message, wParam, lParam, Tick(), POINT{0, 0}});
  queue.newInput = true;
  queue.cv.notify_all();
  return ERROR_SUCCESS;
}

// A pending quit counts as a posted message. Just the posted and sent bits of the mask matter
// here: with QS_SENDMESSAGE alone, a queue holding nothing but posted messages reports no input.
bool HasInput(const Queue& queue, DWORD wakeMask) {
  if ((wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!queue.posted.empty() || queue.quit))
    return true;
  return (wakeMask & QS_SENDMESSAGE) && !queue.sent.empty();
}

bool ValidFilter(State& s, HWND filter) {
  return filter == nullptr || filter == kThreadMessagesOnly || FindWindow(s, filter);
}

// The first posted message that passes the filter; WM_QUIT once no other posted one does.
bool Take(Queue& queue, MSG* out, HWND filter, UINT filterMin, UINT filterMax, bool remove) {
  auto inRange = [&](UINT message) {
    // Two zeros mean no limit; otherwise both ends are included. With 0x400 to 0x4ff, message
    // 0x401 passes and 0x10 does not.
    return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
  };
  auto forWindow = [&](HWND hwnd) {
    if (filter == nullptr) return true;
    return filter == kThreadMessagesOnly ? hwnd == nullptr : hwnd == filter;
  };
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    // Messages that fail the filter are skipped but keep their place, so a later call with a wider
    // filter still gets them in posting order.
    if (!inRange(it->message) || !forWindow(it->hwnd)) continue;
    *out = *it;
    if (remove) queue.posted.erase(it);
    return true;
  }
  // The quit is matched as a thread message, with no window. It stays pending when the filter
  // names a window or the range leaves out WM_QUIT.
  if (queue.quit && inRange(WM_QUIT) && forWindow(nullptr)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, Tick(), POINT{0, 0}};
    // Looking without removing leaves the flag set, so the next call reports the same quit again.
    if (remove) queue.quit = false;
    return true;
  }
  return false;
}

// The failure value of a call that reports its error through the last error.
template <class T>
T Fail(detail::ApiCall& call, DWORD code, T value) {
  SetLastError(code);
  return call.Return(value);
}

// Appends "0x" and the value in lower-case hex digits.
void AppendHex(std::string& out, uintptr_t value) {
  // Room for the prefix and two digits per byte, 18 characters for a 64-bit value. No terminator
  // is written, hence the append by range: 255 gives "0xff" and 0 gives "0x0".
  char text[2 + 2 * sizeof value];
  text[0] = '0';
  text[1] = 'x';
  const auto end = std::to_chars(text + 2, text + sizeof text, value, 16).ptr;
  out.append(text, end);
}

void AppendDecimal(std::string& out, int value) {
  // The longest int, -2147483648, takes 11 characters.
  char text[12];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string Hex(uintptr_t value) {
  std::string text;
  AppendHex(text, value);
  return text;
}

// The signed lParam is printed by its bits, so -1 appears as a row of f digits and not as a
// negative number.
std::string MessageArgs(UINT message, WPARAM wParam, LPARAM lParam) {
  return "message " + Hex(message) + " wParam " + Hex(wParam) + " lParam " +
         Hex(static_cast<uintptr_t>(lParam));
}

// Order matters: the window hears WM_DESTROY before its children go and WM_NCDESTROY after them.
// Its entry stays until the end, so that Deliver and the procedures can still find it.
void DestroyLocked(std::unique_lock<std::mutex>& lock, State& s, HWND hwnd) {
  Deliver(lock, s, hwnd, WM_DESTROY, 0, 0);
  // Handles are gathered first because each delivery releases the lock and may change the map,
  // which would break an iteration in progress.
  std::vector<HWND> children;
  for (const auto& [key, window] : s.windows) {
    if (window.parent == hwnd) children.push_back(window.hwnd);
  }
  for (HWND child : children) {
    // An earlier procedure may already have destroyed this child.
    if (FindWindow(s, child)) DestroyLocked(lock, s, child);
  }
  Deliver(lock, s, hwnd, WM_NCDESTROY, 0, 0);
  // Messages already posted to the window stay queued; DispatchMessageW later refuses them with
  // ERROR_INVALID_WINDOW_HANDLE.
  s.windows.erase(Key(hwnd));
}

}  // namespace

namespace detail {

// Runs the call directly, without the lock, when already on the target thread. Otherwise the
// target must have a queue and reach a message call in time; the result is absent if it has no
// queue or the timeout passes.
std::optional<LRESULT> CallOnThread(DWORD threadId, std::function<LRESULT()> call,
                                    std::chrono::milliseconds timeout) {
  if (threadId == GetCurrentThreadId()) return call();
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  auto target = s.queues.find(threadId);
  if (target == s.queues.end()) return std::nullopt;
  const std::shared_ptr<Queue> queue = target->second;
  const std::shared_ptr<Queue> self = EnsureQueue(s);
  // The window and message fields stay empty, since HandleIncomingSent runs the call in their
  // place when one is set.
  auto sent = std::make_shared<SentMessage>(SentMessage{nullptr, 0, 0, 0, self->threadId});
  sent->call = std::move(call);
  return Await(lock, s, self, queue, sent, Clock::now() + timeout);
}

}  // namespace detail

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  detail::ApiCall call("RegisterClassExW");
  if (auto code = call.Fault()) return Fail(call, *code, ATOM{0});
  if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW) || !windowClass->lpszClassName ||
      !windowClass->lpfnWndProc) {
    return Fail(call, ERROR_INVALID_PARAMETER, ATOM{0});
  }
  // Has to come before FromWide, which would follow the atom as if it were an address.
  if (reinterpret_cast<uintptr_t>(windowClass->lpszClassName) <= kLastAtom) {
    call.Unmodelled("class name given as an atom");
    return Fail(call, ERROR_CALL_NOT_IMPLEMENTED, ATOM{0});
  }
  const std::u16string name = detail::FromWide(windowClass->lpszClassName);
  call.SetSubject(detail::ToUtf8(name));
  const std::u16string key = Fold(name);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  for (const WindowClass& existing : s.classes) {
    if (existing.key == key && existing.instance == windowClass->hInstance)
      return Fail(call, ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
  }
  if (s.nextAtom > kLastAtom) return Fail(call, ERROR_NOT_ENOUGH_MEMORY, ATOM{0});
  const ATOM atom = static_cast<ATOM>(s.nextAtom++);
  s.classes.push_back(
      WindowClass{atom, name, key, windowClass->hInstance, windowClass->lpfnWndProc});
  return call.Return(atom);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
  detail::ApiCall call("UnregisterClassW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!className || reinterpret_cast<uintptr_t>(className) <= kLastAtom) {
    call.Unmodelled("class given as an atom");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const std::u16string name = detail::FromWide(className);
  call.SetSubject(detail::ToUtf8(name));
  const std::u16string key = Fold(name);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = std::find_if(s.classes.begin(), s.classes.end(), [&](const WindowClass& c) {
    return c.key == key && c.instance == instance;
  });
  if (it == s.classes.end()) return call.FailBool(ERROR_CLASS_DOES_NOT_EXIST);
  for (const auto& [handle, window] : s.windows) {
    // Windows store the class name as registered, so it is folded before comparing. The instance
    // must match too, or a class of the same name elsewhere would block this one.
    if (Fold(window.className) == key && window.instance == instance)
      return call.FailBool(ERROR_CLASS_HAS_WINDOWS);
  }
  s.classes.erase(it);
  return call.Return(TRUE);
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  detail::ApiCall call("CreateWindowExW");
  if (auto code = call.Fault()) return call.FailNull<HWND>(*code);
  if (!className) return call.FailNull<HWND>(ERROR_INVALID_PARAMETER);
  // An atom identifies the class by itself, while a name must match together with the instance.
  const bool byAtom = reinterpret_cast<uintptr_t>(className) <= kLastAtom;
  const std::u16string key = byAtom ? std::u16string() : Fold(detail::FromWide(className));
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  // Points into the classes vector, so it is good only until the lock is released. The Window
  // below copies the procedure and name before the first Deliver.
  const WindowClass* found = nullptr;
  for (const WindowClass& candidate : s.classes) {
    const bool match = byAtom ? candidate.atom == reinterpret_cast<uintptr_t>(className)
                              : candidate.key == key && candidate.instance == instance;
    if (match) {
      found = &candidate;
      break;
    }
  }
  if (!found) {
    if (!byAtom) call.SetSubject(detail::ToUtf8(detail::FromWide(className)));
    return call.FailNull<HWND>(ERROR_CANNOT_FIND_WND_CLASS);
  }
  call.SetSubject(detail::ToUtf8(found->name));
  const bool messageOnly = parent == HWND_MESSAGE;
  if (!parent && (style & WS_CHILD)) return call.FailNull<HWND>(ERROR_TLW_WITH_WSCHILD);
  if (parent && !messageOnly && !FindWindow(s, parent))
    return call.FailNull<HWND>(ERROR_INVALID_WINDOW_HANDLE);
  // The window's thread needs a queue, or posts and sends to the window would find no target.
  EnsureQueue(s);
  const HWND hwnd = reinterpret_cast<HWND>(s.nextWindow);
  s.nextWindow += 4;
  const bool topLevel = !messageOnly && !(style & WS_CHILD);
  if (topLevel) detail::HearOtherProcessesDisplayChanges();
  // Stored before the first message is sent, because Deliver finds the procedure through the
  // handle.
  s.windows[Key(hwnd)] = Window{hwnd,
                                GetCurrentThreadId(),
                                found->proc,
                                0,
                                parent,
                                messageOnly,
                                topLevel,
                                style,
                                exStyle,
                                instance,
                                found->name,
                                (exStyle & WS_EX_TOPMOST) != 0,
                                WDA_NONE,
                                0,
                                ClientExtent(width),
                                ClientExtent(height)};

  // Lives on this stack frame: the pointer handed to WM_NCCREATE and WM_CREATE is valid only while
  // those are being handled.
  CREATESTRUCTW create{
      param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
      windowName, className, exStyle};
  const auto createArg = reinterpret_cast<LPARAM>(&create);
  if (topLevel) {
    // The procedure gets a zeroed record, and whatever it writes there is not used.
    MINMAXINFO info{};
    Deliver(lock, s, hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  }
  // A procedure that refuses its window leaves no error code, as on the platform.
  if (!Deliver(lock, s, hwnd, WM_NCCREATE, 0, createArg)) {
    // WM_CREATE has not been sent at this point, so the window gets WM_NCDESTROY alone, without
    // WM_DESTROY.
    Deliver(lock, s, hwnd, WM_NCDESTROY, 0, 0);
    s.windows.erase(Key(hwnd));
    return call.FailNull<HWND>(ERROR_SUCCESS);
  }
  if (Deliver(lock, s, hwnd, WM_CREATE, 0, createArg) == -1) {
    // The procedure may have destroyed the window itself during WM_CREATE, hence the lookup before
    // the full teardown.
    if (FindWindow(s, hwnd)) DestroyLocked(lock, s, hwnd);
    return call.FailNull<HWND>(ERROR_SUCCESS);
  }
  return call.Return(hwnd);
}

BOOL DestroyWindow(HWND window) {
  detail::ApiCall call("DestroyWindow", Hex(Key(window)));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  const Window* found = FindWindow(s, window);
  if (!found) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  // Procedures run on their own thread, so another thread may not tear the window down.
  if (found->threadId != GetCurrentThreadId()) return call.FailBool(ERROR_ACCESS_DENIED);
  DestroyLocked(lock, s, window);
  return call.Return(TRUE);
}

// A return of 0 can be a stored value or a failure; on failure the last error is set.
LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  detail::ApiCall call("GetWindowLongPtrW", Hex(Key(window)), "index " + std::to_string(index));
  if (auto code = call.Fault()) return Fail(call, *code, LONG_PTR{0});
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const Window* found = FindWindow(s, window);
  // Extended style is the one index served for a toolkit's window; other indexes on it fail as an
  // invalid handle.
  if (!found && index == GWL_EXSTYLE) {
    if (const ForeignWindow* foreign = FindForeign(s, window))
      return call.Return(static_cast<LONG_PTR>(foreign->exStyle));
  }
  if (!found) return Fail(call, ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  switch (index) {
    case GWLP_USERDATA:
      return call.Return(found->userData);
    case GWLP_WNDPROC:
      return call.Return(reinterpret_cast<LONG_PTR>(found->proc));
    case GWL_STYLE:
      return call.Return(static_cast<LONG_PTR>(found->style));
    case GWL_EXSTYLE:
      return call.Return(static_cast<LONG_PTR>(found->exStyle));
    case GWLP_HINSTANCE:
      return call.Return(reinterpret_cast<LONG_PTR>(found->instance));
    default:
      call.Unmodelled("index " + std::to_string(index));
      return Fail(call, ERROR_CALL_NOT_IMPLEMENTED, LONG_PTR{0});
  }
}

// Returns the value that was replaced, so a caller can chain to an earlier procedure or restore a
// style. A previous value of 0 looks the same as a failure.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  detail::ApiCall call("SetWindowLongPtrW", Hex(Key(window)), "index " + std::to_string(index));
  if (auto code = call.Fault()) return Fail(call, *code, LONG_PTR{0});
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  Window* found = FindWindow(s, window);
  if (!found && index == GWL_EXSTYLE) {
    if (ForeignWindow* foreign = FindForeign(s, window)) {
      const auto previous = static_cast<LONG_PTR>(foreign->exStyle);
      foreign->exStyle = static_cast<DWORD>(value);
      foreign->topmost = (foreign->exStyle & WS_EX_TOPMOST) != 0;
      return call.Return(previous);
    }
  }
  if (!found) return Fail(call, ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  LONG_PTR previous = 0;
  switch (index) {
    case GWLP_USERDATA:
      previous = found->userData;
      found->userData = value;
      break;
    case GWLP_WNDPROC:
      previous = reinterpret_cast<LONG_PTR>(found->proc);
      // Takes effect from the next delivery; a call already running goes on in the procedure it
      // started with.
      found->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWL_STYLE:
      previous = static_cast<LONG_PTR>(found->style);
      found->style = static_cast<DWORD>(value);
      break;
    case GWL_EXSTYLE:
      previous = static_cast<LONG_PTR>(found->exStyle);
      found->exStyle = static_cast<DWORD>(value);
      // Only the flag follows the style bit here; topmostCalls is left alone.
      found->topmost = (found->exStyle & WS_EX_TOPMOST) != 0;
      break;
    default:
      call.Unmodelled("index " + std::to_string(index));
      return Fail(call, ERROR_CALL_NOT_IMPLEMENTED, LONG_PTR{0});
  }
  return call.Return(previous);
}

BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
  // Called for every window at every refresh of some overlays: the record is built in place.
  std::string args = "after ";
  args.reserve(64);
  AppendHex(args, Key(insertAfter));
  args += ' ';
  AppendDecimal(args, x);
  args += ',';
  AppendDecimal(args, y);
  args += ' ';
  AppendDecimal(args, width);
  args += 'x';
  AppendDecimal(args, height);
  args += " flags ";
  AppendHex(args, flags);
  detail::ApiCall call("SetWindowPos", Hex(Key(window)), std::move(args));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // These point into whichever record matches, so the topmost code below serves both kinds of
  // window. They are valid only under the lock.
  DWORD* exStyle = nullptr;
  bool* topmost = nullptr;
  int* topmostCalls = nullptr;
  const bool sized = !(flags & SWP_NOSIZE);
  if (Window* found = FindWindow(s, window)) {
    // Child and message-only windows are refused, as neither is top-level.
    if (!found->topLevel) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
    exStyle = &found->exStyle;
    topmost = &found->topmost;
    topmostCalls = &found->topmostCalls;
    if (sized) {
      // Negative sizes become 0, so -5 by 40 is stored as 0 by 40. The position goes into the call
      // record only.
      found->width = std::max(width, 0);
      found->height = std::max(height, 0);
    }
  } else if (ForeignWindow* foreign = FindForeign(s, window)) {
    exStyle = &foreign->exStyle;
    topmost = &foreign->topmost;
    topmostCalls = &foreign->topmostCalls;
    // Gives the toolkit's window its first client rectangle; until then GetClientRect fails for
    // it.
    if (sized) foreign->client = RECT{0, 0, std::max(width, 0), std::max(height, 0)};
  } else {
    return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  }
  // Only the two topmost markers change anything; another insertAfter value leaves the flag as it
  // was.
  if (!(flags & SWP_NOZORDER)) {
    if (insertAfter == HWND_TOPMOST) {
      *topmost = true;
      *exStyle |= WS_EX_TOPMOST;
      ++*topmostCalls;
    } else if (insertAfter == HWND_NOTOPMOST) {
      *topmost = false;
      *exStyle &= ~WS_EX_TOPMOST;
    }
  }
  return call.Return(TRUE);
}

// The affinity is checked before the window, so a bad value on an unknown handle reports
// ERROR_INVALID_PARAMETER.
BOOL SetWindowDisplayAffinity(HWND window, DWORD affinity) {
  detail::ApiCall call("SetWindowDisplayAffinity", Hex(Key(window)), Hex(affinity));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (affinity != WDA_NONE && affinity != WDA_MONITOR && affinity != WDA_EXCLUDEFROMCAPTURE)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (Window* found = FindWindow(s, window)) {
    if (!found->topLevel) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
    found->displayAffinity = affinity;
  } else if (ForeignWindow* foreign = FindForeign(s, window)) {
    foreign->displayAffinity = affinity;
  } else {
    return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  }
  return call.Return(TRUE);
}

BOOL GetClientRect(HWND window, RECT* rect) {
  detail::ApiCall call("GetClientRect", Hex(Key(window)));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!rect) return call.FailBool(ERROR_INVALID_PARAMETER);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (const Window* found = FindWindow(s, window)) {
    *rect = RECT{0, 0, found->width, found->height};
    return call.Return(TRUE);
  }
  // While toolkit windows are accepted this lookup records the handle, even though the call still
  // fails until a size is known.
  const ForeignWindow* foreign = FindForeign(s, window);
  if (!foreign || !foreign->client) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  *rect = *foreign->client;
  return call.Return(TRUE);
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM param) {
  detail::ApiCall call("EnumWindows");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!proc) return call.FailBool(ERROR_INVALID_PARAMETER);
  std::vector<HWND> windows;
  {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    // Copies the handles, so a window destroyed by an earlier callback is still passed to the
    // later ones.
    for (const auto& [hwnd, threadId] : TopLevelWindows(s)) windows.push_back(hwnd);
  }
  // The callback runs unlocked: it may call back into the window family.
  for (HWND window : windows) {
    // A callback that stops the walk makes the whole call return FALSE, with no error code set
    // here.
    if (!proc(window, param)) return call.Return(FALSE);
  }
  return call.Return(TRUE);
}

// Only records the call; no window state changes.
void SwitchToThisWindow(HWND window, BOOL altTab) {
  detail::ApiCall call("SwitchToThisWindow", Hex(Key(window)), std::to_string(altTab));
}

// The TRUE for WM_NCCREATE is needed: CreateWindowExW takes 0 there as a refusal. For WM_CREATE 0
// is right, as only -1 stops the creation.
LRESULT DefWindowProcW(HWND, UINT message, WPARAM, LPARAM) {
  detail::ApiCall call("DefWindowProcW", {}, "message " + Hex(message));
  return call.Return(LRESULT{message == WM_NCCREATE ? TRUE : 0});
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  detail::ApiCall call("PostThreadMessageW", "thread " + std::to_string(threadId),
                       MessageArgs(message, wParam, lParam));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // A thread gets its queue with its first message call or window, so posting to it any earlier
  // fails.
  auto it = s.queues.find(threadId);
  if (it == s.queues.end()) return call.FailBool(ERROR_INVALID_THREAD_ID);
  if (const DWORD error = PostLocked(*it->second, nullptr, message, wParam, lParam))
    return call.FailBool(error);
  return call.Return(TRUE);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  detail::ApiCall call("PostMessageW", Hex(Key(window)), MessageArgs(message, wParam, lParam));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Without a window the message goes to the calling thread's own queue, which is made if needed.
  if (!window) {
    if (const DWORD error = PostLocked(*EnsureQueue(s), nullptr, message, wParam, lParam))
      return call.FailBool(error);
    return call.Return(TRUE);
  }
  if (window == HWND_BROADCAST) {
    if (message == WM_HOTKEY) detail::RecordHotKeyBroadcast(wParam, lParam);
    for (const auto& [hwnd, threadId] : TopLevelWindows(s)) {
      auto it = s.queues.find(threadId);
      // A full queue is passed over and the broadcast still reports success.
      if (it != s.queues.end()) PostLocked(*it->second, hwnd, message, wParam, lParam);
    }
    return call.Return(TRUE);
  }
  const Window* found = FindWindow(s, window);
  if (!found) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  auto it = s.queues.find(found->threadId);
  if (it == s.queues.end()) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  if (const DWORD error = PostLocked(*it->second, window, message, wParam, lParam))
    return call.FailBool(error);
  return call.Return(TRUE);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  detail::ApiCall call("SendMessageW", Hex(Key(window)), MessageArgs(message, wParam, lParam));
  if (auto code = call.Fault()) return Fail(call, *code, LRESULT{0});
  if (window == HWND_BROADCAST) {
    // No timeout: a thread that owns a top-level window but makes no message calls holds the
    // sender here until it ends.
    SendToTopLevel(message, wParam, lParam, std::nullopt);
    return call.Return(LRESULT{0});
  }
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  const Window* found = FindWindow(s, window);
  if (!found) return Fail(call, ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
  // On the owner's thread the procedure is called straight away, ahead of whatever is posted or
  // sent and still waiting.
  if (found->threadId == GetCurrentThreadId())
    return call.Return(Deliver(lock, s, window, message, wParam, lParam));
  auto target = s.queues.find(found->threadId);
  if (target == s.queues.end()) return call.Return(LRESULT{0});
  const std::shared_ptr<Queue> queue = target->second;
  const std::optional<LRESULT> result =
      SendAndWait(lock, s, EnsureQueue(s), queue, window, message, wParam, lParam, std::nullopt);
  return call.Return(result.value_or(0));
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  detail::ApiCall call("PeekMessageW", {}, "flags " + std::to_string(removeFlags));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (removeFlags & ~(PM_REMOVE | PM_NOYIELD)) {
    call.Unmodelled("flags " + Hex(removeFlags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!msg) return call.FailBool(ERROR_INVALID_PARAMETER);
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  if (!ValidFilter(s, window)) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  const std::shared_ptr<Queue> queue = EnsureQueue(s);
  // Runs whatever the filter says, since senders on other threads are blocked until their messages
  // are handled.
  HandleIncomingSent(lock, s, *queue);
  // Marks the input as seen even if messages remain. A following MsgWaitForMultipleObjectsEx then
  // waits for something newer unless MWMO_INPUTAVAILABLE is given.
  queue->newInput = false;
  const bool found = Take(*queue, msg, window, filterMin, filterMax, removeFlags & PM_REMOVE);
  return call.Return(found ? TRUE : FALSE);
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  detail::ApiCall call("GetMessageW");
  // Failure is -1, which is not zero: a loop that tests only for a non-zero result would carry on.
  if (auto code = call.Fault()) return Fail(call, *code, BOOL{-1});
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  if (!msg || !ValidFilter(s, window))
    return Fail(call, msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER, BOOL{-1});
  const std::shared_ptr<Queue> queue = EnsureQueue(s);
  // Goes round again after each wake, which may come from a sent message, a filtered-out post or
  // nothing at all.
  for (;;) {
    HandleIncomingSent(lock, s, *queue);
    queue->newInput = false;
    if (Take(*queue, msg, window, filterMin, filterMax, true))
      return call.Return(msg->message == WM_QUIT ? FALSE : TRUE);
    // No wake-up is lost: the queue was checked under the same lock that the wait releases.
    queue->cv.wait(lock);
  }
}

BOOL TranslateMessage(const MSG* msg) {
  detail::ApiCall call("TranslateMessage");
  if (msg && (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP ||
              msg->message == WM_SYSKEYDOWN || msg->message == WM_SYSKEYUP)) {
    call.Unmodelled("key messages");
  }
  return call.Return(FALSE);
}

LRESULT DispatchMessageW(const MSG* msg) {
  detail::ApiCall call("DispatchMessageW");
  if (auto code = call.Fault()) return Fail(call, *code, LRESULT{0});
  // Returns 0 without an error for a message that has no window, such as one from
  // PostThreadMessageW or a quit.
  if (!msg || !msg->hwnd) return call.Return(LRESULT{0});  // thread messages are not dispatched
  call.SetSubject(Hex(Key(msg->hwnd)));
  call.SetArgs(MessageArgs(msg->message, msg->wParam, msg->lParam));
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  // Looked up again, because the window may have been destroyed after the message was taken from
  // the queue.
  const Window* found = FindWindow(s, msg->hwnd);
  if (!found) return Fail(call, ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
  if (found->threadId != GetCurrentThreadId())
    return Fail(call, ERROR_WINDOW_OF_OTHER_THREAD, LRESULT{0});
  return call.Return(Deliver(lock, s, msg->hwnd, msg->message, msg->wParam, msg->lParam));
}

void PostQuitMessage(int exitCode) {
  detail::ApiCall call("PostQuitMessage", {}, std::to_string(exitCode));
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const std::shared_ptr<Queue> queue = EnsureQueue(s);
  // Only raises the flag, so posted messages that pass the filter are still delivered first. A
  // second call before the quit is taken replaces the exit code.
  queue->quit = true;
  queue->quitCode = exitCode;
  queue->newInput = true;
  queue->cv.notify_all();
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE*, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags) {
  // The subject names the waiting thread, so that a fault can aim at one pump.
  detail::ApiCall call(
      "MsgWaitForMultipleObjectsEx", "thread " + std::to_string(GetCurrentThreadId()),
      std::to_string(milliseconds) + " mask " + Hex(wakeMask) + " flags " + Hex(flags));
  if (auto code = call.Fault()) return Fail(call, *code, WAIT_FAILED);
  if (count != 0 || (flags & ~(MWMO_ALERTABLE | MWMO_INPUTAVAILABLE))) {
    call.Unmodelled(count != 0 ? "waiting on handles" : "flags " + Hex(flags));
    return Fail(call, ERROR_CALL_NOT_IMPLEMENTED, WAIT_FAILED);
  }
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  const std::shared_ptr<Queue> queue = EnsureQueue(s);
  // Needs input that matches the mask and is either new or explicitly allowed to be old. If two
  // messages are posted and one peek removes the first, the second does not wake a wait without
  // MWMO_INPUTAVAILABLE.
  auto ready = [&] {
    return HasInput(*queue, wakeMask) && ((flags & MWMO_INPUTAVAILABLE) || queue->newInput);
  };
  bool woken;
  if (milliseconds == INFINITE) {
    queue->cv.wait(lock, ready);
    woken = true;
  } else {
    // Zero milliseconds tests the condition without sleeping. Sent messages are only reported
    // here; they run at the next peek or get.
    woken = queue->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
  }
  if (!woken) return call.Return(WAIT_TIMEOUT);
  queue->newInput = false;
  // The count is 0 at this point, so the result is WAIT_OBJECT_0, meaning that messages are
  // available.
  return call.Return(WAIT_OBJECT_0 + count);
}

// Checks its arguments and reports success; neither posting nor Deliver consults a filter.
BOOL ChangeWindowMessageFilterEx(HWND window, UINT message, DWORD action,
                                 CHANGEFILTERSTRUCT* status) {
  detail::ApiCall call("ChangeWindowMessageFilterEx", Hex(Key(window)),
                       "message " + Hex(message) + " action " + std::to_string(action));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (action != MSGFLT_ALLOW && action != MSGFLT_DISALLOW && action != MSGFLT_RESET)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  if (status && status->cbSize != sizeof(CHANGEFILTERSTRUCT))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (!FindWindow(s, window)) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  if (status) status->ExtStatus = 0;
  return call.Return(TRUE);
}

BOOL ChangeWindowMessageFilter(UINT message, DWORD flag) {
  detail::ApiCall call("ChangeWindowMessageFilter", {},
                       "message " + Hex(message) + " flag " + std::to_string(flag));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (flag != MSGFLT_ADD && flag != MSGFLT_REMOVE) return call.FailBool(ERROR_INVALID_PARAMETER);
  return call.Return(TRUE);
}

namespace sim {

int Broadcast(UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs) {
  // The timeout applies to each window in turn, not to the broadcast as a whole.
  return SendToTopLevel(message, wParam, lParam, std::chrono::milliseconds(timeoutMs));
}

// Returns copies in creation order, child and message-only windows included.
std::vector<WindowInfo> Windows() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  std::vector<WindowInfo> windows;
  for (const auto& [key, window] : s.windows) {
    windows.push_back(WindowInfo{window.hwnd, window.className, window.threadId, window.messageOnly,
                                 window.topLevel});
  }
  return windows;
}

void AcceptForeignWindows(bool accept) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.acceptForeign = accept;
}

std::optional<WindowStyleRecord> WindowStyles(HWND window) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (const Window* found = FindWindow(s, window))
    return WindowStyleRecord{found->exStyle, found->topmost, found->displayAffinity,
                             found->topmostCalls};
  // Reads the map directly instead of through FindForeign, so that merely asking about a window
  // does not record it.
  auto it = s.foreign.find(Key(window));
  if (it == s.foreign.end()) return std::nullopt;
  return WindowStyleRecord{it->second.exStyle, it->second.topmost, it->second.displayAffinity,
                           it->second.topmostCalls};
}

}  // namespace sim
}  // namespace win32
