#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "win32/SimCore.h"
#include "win32/internal/Call.h"
#include "win32/internal/Store.h"

namespace win32 {
namespace detail {
namespace {

// Holds a flock on <file>.lock for its lifetime.
class FileLock {
 public:
  FileLock(const std::filesystem::path& file, bool exclusive) {
    const auto lockPath = file.string() + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// `kept`, when given, receives the open descriptor of the file read (-1 when none) instead of
// closing it.
bool ReadAll(const std::filesystem::path& path, std::string& out, struct stat& info, bool& exists,
             int* kept = nullptr) {
  out.clear();
  if (kept) *kept = -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    exists = false;
    return errno == ENOENT;
  }
  exists = true;
  bool ok = ::fstat(fd, &info) == 0;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  if (ok && kept)
    *kept = fd;
  else
    ::close(fd);
  return ok;
}

bool WriteAtomically(const std::filesystem::path& path, const std::string& content) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto temp = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(random() & 0xFFFFFFFF);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool EnsureDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !EnsureDir(dir.parent_path()))
    return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(dir, ec);
}

std::filesystem::path RootLocation() {
  if (const char* env = std::getenv("ZARN_SIM_ROOT"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / "zarn-sim";
  // The temporary folder is looked up (and checked) once.
  static const auto* fallback = new std::filesystem::path(
      std::filesystem::temp_directory_path() / ("zarn-sim-" + std::to_string(::getuid())));
  return *fallback;
}

// Looked up on every access, without creating the folder: a read finds no file in a missing
// folder, and the slow paths create it.
std::filesystem::path StoreFile::Path() const { return RootLocation() / relative_; }

const std::filesystem::path& StoreFile::CurrentPath() {
  // Joining the root and the relative path splits both into components: keep the joined path
  // while the root named in the environment stays the same. A root found another way (no
  // ZARN_SIM_ROOT) is looked up again each time.
  const char* env = std::getenv("ZARN_SIM_ROOT");
  if (env && *env && joinedRoot_ == env) return joinedPath_;
  joinedPath_ = RootLocation() / relative_;
  joinedRoot_ = env && *env ? env : "";
  return joinedPath_;
}

std::optional<std::string> StoreFile::Read() {
  std::string content;
  // No version is 0 once the file exists, and an absent file reads empty either way.
  if (!ReadUnlessVersion(0, content)) return std::nullopt;
  return content;
}

StoreFile::~StoreFile() { Forget(); }

void StoreFile::Forget() {
  cachedPath_.clear();
  if (readFd_ >= 0) ::close(readFd_);
  readFd_ = -1;
}

std::optional<uint64_t> StoreFile::ReadUnlessVersion(uint64_t known, std::string& content) {
  // Versions are unique in the process, so one never stands for another file's content.
  static std::atomic<uint64_t> lastVersion{0};
  std::lock_guard guard(mutex_);
  content.clear();
  // The folders are only needed to read the file again: a file that is there has them.
  const auto& path = CurrentPath();
  auto same = [&](const struct stat& info) {
    const int64_t mtime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    return path.native() == cachedPath_.native() && info.st_ino == inode_ &&
           uint64_t(info.st_size) == size_ && mtime == mtime_;
  };
  auto absent = [&] {
    absentPath_ = path;
    Forget();
    cached_.clear();
    version_ = 0;
    return uint64_t{0};
  };
  // Writers replace the file by a rename, and every removal unlinks it (alone or with its
  // folders), so a file read that still has a name and still looks as it did holds what was
  // read: a look through its descriptor sees that without walking the path again.
  if (struct stat info{}; readFd_ >= 0 && path.native() == cachedPath_.native() &&
                          ::fstat(readFd_, &info) == 0 && info.st_nlink > 0 && same(info)) {
    if (version_ != known) content = cached_;
    return version_;
  }
  // A file that still looks as it did when it was read holds what was read, and a file still
  // missing is still absent: no lock is needed to see either.
  if (struct stat info{}; !cachedPath_.empty() || absentPath_.native() == path.native()) {
    if (::stat(path.c_str(), &info) == 0) {
      if (same(info)) {
        if (version_ != known) content = cached_;
        return version_;
      }
    } else if (errno == ENOENT && absentPath_.native() == path.native()) {
      return uint64_t{0};
    }
  }
  absentPath_.clear();
  if (!EnsureDir(path.parent_path())) return std::nullopt;
  FileLock lock(path, false);
  if (!lock.ok()) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::nullopt;
    return absent();
  }
  if (!same(info)) {
    std::string fresh;
    bool exists = false;
    int fd = -1;
    if (!ReadAll(path, fresh, info, exists, &fd)) return std::nullopt;
    if (!exists) return absent();  // gone between the two looks
    Forget();
    readFd_ = fd;
    cachedPath_ = path;
    inode_ = info.st_ino;
    size_ = uint64_t(info.st_size);
    mtime_ = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    cached_ = std::move(fresh);
    version_ = ++lastVersion;
  }
  if (version_ != known) content = cached_;
  return version_;
}

bool StoreFile::Update(const std::function<bool(std::string& content)>& change) {
  std::lock_guard guard(mutex_);
  const auto path = Path();
  if (!EnsureDir(path.parent_path())) return false;
  FileLock lock(path, true);
  if (!lock.ok()) return false;
  std::string content;
  struct stat info {};
  bool exists = false;
  if (!ReadAll(path, content, info, exists)) return false;
  if (!change(content)) return false;
  const bool written = WriteAtomically(path, content);
  Forget();  // re-read next time
  absentPath_.clear();
  return written;
}

}  // namespace detail

namespace sim {

std::filesystem::path Root() {
  auto root = detail::RootLocation();
  detail::EnsureDir(root);
  return root;
}

}  // namespace sim
}  // namespace win32
