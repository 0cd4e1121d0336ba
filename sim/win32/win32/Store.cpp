#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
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

bool ReadAll(const std::filesystem::path& path, std::string& out, struct stat& info, bool& exists) {
  out.clear();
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

std::optional<std::string> StoreFile::Read() {
  std::string content;
  // No version is 0 once the file exists, and an absent file reads empty either way.
  if (!ReadUnlessVersion(0, content)) return std::nullopt;
  return content;
}

StoreFile::~StoreFile() {
  if (sequence_) ::munmap(sequence_, sizeof(std::atomic<uint64_t>));
}

namespace {
// Moves at every sim::Reset(): a test may remove the root and a later one make files at the same
// place again, which a mapping of the old lock file would never see written.
std::atomic<uint64_t> gSequenceEpoch{0};
}  // namespace

std::atomic<uint64_t>* StoreFile::Sequence(const std::filesystem::path& path) {
  static const bool hooked = (OnReset([] { ++gSequenceEpoch; }), true);
  (void)hooked;
  const uint64_t epoch = gSequenceEpoch.load();
  if (sequence_ && sequencePath_ == path.native() && sequenceEpoch_ == epoch) return sequence_;
  if (sequence_) ::munmap(sequence_, sizeof(std::atomic<uint64_t>));
  sequence_ = nullptr;
  sequencePath_.clear();
  sequenceSeen_ = kNoSequence;
  sequenceEpoch_ = epoch;
  // The lock file holds nothing else; its first eight bytes are the write sequence.
  const auto lockPath = path.native() + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &info) == 0 &&
      (info.st_size >= off_t{sizeof(uint64_t)} || ::ftruncate(fd, sizeof(uint64_t)) == 0))
    map = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return nullptr;
  sequence_ = static_cast<std::atomic<uint64_t>*>(map);
  sequencePath_ = path.native();
  return sequence_;
}

std::optional<uint64_t> StoreFile::ReadUnlessVersion(uint64_t known, std::string& content) {
  // Versions are unique in the process, so one never stands for another file's content.
  static std::atomic<uint64_t> lastVersion{0};
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
  std::lock_guard guard(mutex_);
  content.clear();
  // The folders are only needed to read the file again: a file that is there has them.
  const auto path = RootLocation() / relative_;
  // Writers make the sequence odd while they replace the file and even again after: an even
  // sequence that has not moved since the cached content was read means the file is the same,
  // seen without a system call. Anything else takes the look at the file below. A file read
  // once only (no content of it cached yet) does not map the sequence.
  const bool cachedHere = !cachedPath_.empty() && path.native() == cachedPath_.native();
  std::atomic<uint64_t>* sequence = cachedHere ? Sequence(path) : nullptr;
  const uint64_t seen = sequence ? sequence->load() : kNoSequence;
  if (cachedHere && seen % 2 == 0 && seen == sequenceSeen_) {
    if (version_ != known) content = cached_;
    return version_;
  }
  sequenceSeen_ = kNoSequence;
  auto same = [&](const struct stat& info) {
    const int64_t mtime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    return path.native() == cachedPath_.native() && info.st_ino == inode_ &&
           uint64_t(info.st_size) == size_ && mtime == mtime_;
  };
  auto absent = [&] {
    absentPath_ = path;
    cachedPath_.clear();
    cached_.clear();
    version_ = 0;
    return uint64_t{0};
  };
  // Writers replace the file by a rename, so a file that still looks as it did when it was read
  // holds what was read, and a file still missing is still absent: no lock is needed to see
  // either.
  if (struct stat info{}; !cachedPath_.empty() || absentPath_ == path) {
    if (::stat(path.c_str(), &info) == 0) {
      if (same(info)) {
        sequenceSeen_ = seen;
        if (version_ != known) content = cached_;
        return version_;
      }
    } else if (errno == ENOENT && absentPath_ == path) {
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
    if (!ReadAll(path, fresh, info, exists)) return std::nullopt;
    if (!exists) return absent();  // gone between the two looks
    cachedPath_ = path;
    inode_ = info.st_ino;
    size_ = uint64_t(info.st_size);
    mtime_ = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    cached_ = std::move(fresh);
    version_ = ++lastVersion;
  }
  sequenceSeen_ = seen;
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
  // Odd while the file is replaced. A writer killed in between leaves it odd, which only sends
  // readers to look at the file; the next writer makes it even again.
  std::atomic<uint64_t>* sequence = Sequence(path);
  uint64_t writing = 0;
  if (sequence) {
    writing = (sequence->load() + 1) | 1;
    sequence->store(writing);
  }
  const bool written = WriteAtomically(path, content);
  if (sequence) sequence->store(writing + 1);
  cachedPath_.clear();  // re-read next time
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
