#include <poll.h>

#include <cerrno>
#include <chrono>

#include "win32/Errors.h"
#include "win32/Sync.h"
#include "win32/internal/Call.h"
#include "win32/internal/HandleTable.h"

namespace win32 {

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  detail::ApiCall call("WaitForSingleObject", {}, std::to_string(milliseconds));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(WAIT_FAILED);
  }
  auto object = detail::FindHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return call.Return(WAIT_FAILED);
  }
  call.SetSubject(object->Kind());
  const int fd = object->WaitFd();
  if (fd < 0) {
    call.Unmodelled(std::string("waiting on a ") + object->Kind());
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return(WAIT_FAILED);
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return call.Return(WAIT_FAILED);
    }
    return call.Return(n > 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  }
}

}  // namespace win32
