/*
 * Maps a pipe name to a Unix socket path inside one per-account folder and guards that path while
 * a server starts. Clients only have the name, folder and length checked, and nothing on disk
 * changes. Servers go through a fixed sequence: check name and length, prepare the folder, lock
 * it, probe the path, unlink a stale socket, then run the listen callback with the lock still
 * held. A step that fails fills the error text and ends the sequence.
 */
#include "zarn/ipc/LocalSocketPath.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zarn {

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kReachableMode = 0711;

bool ValidName(const std::string& name) {
  // The explicit length 2 puts the NUL byte in the forbidden set; a name holding one would be cut
  // short by c_str() in the system calls.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string PathOf(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

std::string Errno(int code) { return std::strerror(code); }

// Makes the folder exist as this account's own, never readable or writable by others.
bool PrepareDirectory(const std::string& directory, bool world_access, std::string& error) {
  if (::mkdir(directory.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    error = fmt::format("cannot create {}: {}", directory, Errno(errno));
    return false;
  }
  struct stat st;
  if (::lstat(directory.c_str(), &st) != 0) {
    error = fmt::format("cannot inspect {}: {}", directory, Errno(errno));
    return false;
  }
  // lstat does not follow links, so a symbolic link is refused here even when it points to a
  // folder of this account.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = fmt::format("{} is not a folder of this account", directory);
    return false;
  }
  const mode_t current = st.st_mode & 07777;
  // A folder that others can already enter stays enterable for a private pipe too, since another
  // pipe may depend on it: 0755 becomes 0711, while 0700 stays 0700 unless world_access is set.
  const bool reachable = world_access || (current & 0011) != 0;
  const mode_t wanted = reachable ? kReachableMode : kPrivateMode;
  if (current != wanted && ::chmod(directory.c_str(), wanted) != 0) {
    error = fmt::format("cannot set the access of {}: {}", directory, Errno(errno));
    return false;
  }
  return true;
}

enum class Probe { kNothing, kStale, kLive, kRefused };

// Tells a socket file with a live server from one that a dead server left behind.
Probe ProbeSocket(const std::string& path, std::string& error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Probe::kNothing;
    error = fmt::format("cannot inspect {}: {}", path, Errno(errno));
    return Probe::kRefused;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    error = fmt::format("{} is in the way and is not a socket of this account", path);
    return Probe::kRefused;
  }
  // Non-blocking, so a live server with a full backlog gives EAGAIN at once instead of stalling a
  // caller that holds the folder lock.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = fmt::format("cannot create a socket: {}", Errno(errno));
    return Probe::kRefused;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating NUL as well, so the path must be shorter than sun_path;
  // ListenOnLocalPipe checks that before probing.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved before close(), which may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (result == 0 || code == EAGAIN || code == EINPROGRESS) {
    error = fmt::format("a server is already listening on {}", path);
    return Probe::kLive;
  }
  if (code == ECONNREFUSED) return Probe::kStale;
  if (code == ENOENT) return Probe::kNothing;
  error = fmt::format("cannot probe {}: {}", path, Errno(code));
  return Probe::kRefused;
}

// Holds an exclusive lock on the folder's lock file for its lifetime.
class FolderLock {
 public:
  explicit FolderLock(const std::string& directory) {
    fd_ = ::open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    // Closing the descriptor drops the lock; the lock file itself stays for the next server.
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::string LocalPipeDirectory() {
  if (const char* dir = std::getenv("ZARN_PIPE_DIR"); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/zarn-pipes";
  }
  const char* temp = std::getenv("TMPDIR");
  return fmt::format("{}/zarn-pipes-{}", temp && *temp ? temp : "/tmp", ::geteuid());
}

std::string LocalPipeClientPath(const std::string& name, std::string& error) {
  if (!ValidName(name)) {
    error = fmt::format("invalid pipe name \"{}\"", name);
    return {};
  }
  const std::string directory = LocalPipeDirectory();
  struct stat st;
  // A folder that cannot be inspected, such as one not created yet, skips these checks and the
  // path is still returned.
  if (::lstat(directory.c_str(), &st) == 0) {
    const bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
    // Group and others may have execute permission but not read or write: 0711 passes, 0755 fails
    // because 0755 & 0066 is 0044.
    if (!S_ISDIR(st.st_mode) || !owner_ok || (st.st_mode & 0066) != 0) {
      error = fmt::format("{} is not a private pipe folder", directory);
      return {};
    }
  }
  const std::string path = PathOf(directory, name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    error = fmt::format("pipe path {} is too long", path);
    return {};
  }
  return path;
}

bool ListenOnLocalPipe(const std::string& name, bool world_access,
                       const std::function<bool(const std::string& path)>& listen,
                       std::string& error) {
  if (!ValidName(name)) {
    error = fmt::format("invalid pipe name \"{}\"", name);
    return false;
  }
  const std::string directory = LocalPipeDirectory();
  const std::string path = PathOf(directory, name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    error = fmt::format("pipe path {} is too long", path);
    return false;
  }
  if (!PrepareDirectory(directory, world_access, error)) return false;
  FolderLock lock(directory);
  if (!lock.Held()) {
    error = fmt::format("cannot lock {}: {}", directory, Errno(errno));
    return false;
  }
  switch (ProbeSocket(path, error)) {
    case Probe::kNothing:
      break;
    case Probe::kStale:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = fmt::format("cannot remove the stale socket {}: {}", path, Errno(errno));
        return false;
      }
      break;
    case Probe::kLive:
    case Probe::kRefused:
      return false;
  }
  // The callback must return only once the socket is listening: one that is merely bound refuses
  // connections, so the next server would take it for stale and unlink it. It must not start
  // another pipe in this folder either, as the nested lock would wait forever.
  if (!listen(path)) {
    error = fmt::format("cannot listen on {}", path);
    return false;
  }
  return true;
}

}  // namespace zarn
