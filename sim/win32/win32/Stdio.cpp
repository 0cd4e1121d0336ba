/*
 * Opens a regular file as a C stream by way of a descriptor, so that the file can be examined
 * before anything in it changes. Arguments are checked first, then the file is opened, verified,
 * truncated for "w" and wrapped in the stream. Every failure leaves through one lambda that sets
 * errno and returns null through the call record.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "win32/Stdio.h"
#include "win32/internal/Call.h"

namespace win32 {

FILE* _fsopen(const char* fileName, const char* mode, int shareFlag) {
  const std::string_view path = fileName ? fileName : "";
  const std::string_view how = mode ? mode : "";
  detail::ApiCall call("_fsopen", std::string(path), std::string(how));
  auto fail = [&](int error) {
    errno = error;
    return call.Return(static_cast<FILE*>(nullptr));
  };
  if (auto code = call.Fault()) return fail(static_cast<int>(*code));
  if (shareFlag != _SH_DENYNO) {
    call.Unmodelled("share flag " + std::to_string(shareFlag));
    return fail(ENOSYS);
  }
  if (path.empty() || path.find('\\') != std::string_view::npos) return fail(EINVAL);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a peer; it is cleared once the file
  // proves regular.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const char* fdMode = nullptr;
  const std::string_view base = how.substr(0, 1);
  const std::string_view rest = how.size() > 1 ? how.substr(1) : std::string_view{};
  // "rb" splits into "r" and "b", while "r+" leaves "+" and fails. An empty mode passes here and
  // fails below.
  if (!(rest.empty() || rest == "t" || rest == "b")) return fail(EINVAL);
  if (base == "r") {
    flags |= O_RDONLY;
    fdMode = "r";
  } else if (base == "w") {
    flags |= O_WRONLY | O_CREAT;
    fdMode = "w";
  } else if (base == "a") {
    flags |= O_WRONLY | O_CREAT | O_APPEND;
    fdMode = "a";
  } else {
    return fail(EINVAL);
  }
  const std::string name(path);
  const int fd = ::open(name.c_str(), flags, 0600);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(EACCES);
  }
  // Truncated only once it is known to be a regular file of our own choosing.
  if (base == "w" && ::ftruncate(fd, 0) != 0) {
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the stream owns the descriptor, and fclose closes it.
  FILE* file = ::fdopen(fd, fdMode);
  if (!file) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  return call.Return(file);
}

}  // namespace win32
