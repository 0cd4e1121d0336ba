#include <fcntl.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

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

// Versions are unique in the process, so one never stands for another file's content.
std::atomic<uint64_t> gLastVersion{0};

// Ids of watch states, unique in the process: a reader compares the one it looked under.
std::atomic<uint64_t> gLastWatchId{0};

// The process's inotify descriptor, which receives every change made in the folders any
// thread watches, by any process. One for all threads: the system allows a user few of them.
struct Notes {
  std::mutex mutex;
  int fd = -1;  // guarded by mutex
};

Notes& SharedNotes() {
  static auto* notes = [] {
    auto* n = new Notes;  // outlives exiting threads' calls
    // A child makes its own: reading the parent's would take the parent's notes away. The lock
    // is held over the fork, so that the child's copy is free.
    ::pthread_atfork([] { SharedNotes().mutex.lock(); }, [] { SharedNotes().mutex.unlock(); },
                     [] {
                       auto& child = SharedNotes();
                       if (child.fd >= 0) ::close(child.fd);
                       child.fd = -1;
                       child.mutex.unlock();
                     });
    return n;
  }();
  return *notes;
}

// The folders this thread's reads rely on, watched so that a read finding nothing noted looks
// at no file. The thread's io_uring polls the process's inotify descriptor, and the kernel posts
// that poll's completion into the ring's memory as work of this thread, run before the thread
// next returns to its own code from any system call or interruption. So any change made before
// something this thread then learns through the kernel (a child's exit, a pipe, a lock it
// waited for, the change being its own) is in the ring by the time it looks, with no system
// call of its own.
class FolderWatch {
 public:
  // This thread's watch once it has looked at files often enough to gain from one; null before
  // that and where the system refuses one (its reads then look at the file each time).
  static FolderWatch* ForThisThread() {
    if (tWatch) return tWatch.get();
    if (tRefused || ++tLooks < kLooksBeforeWatching) return nullptr;
    static const bool forkHandled = [] {
      // A child shares the ring's memory with its parent, whose thread the kernel serves: it
      // drops its copy of the watch and makes its own.
      ::pthread_atfork(nullptr, nullptr, [] { tWatch.reset(); });
      return true;
    }();
    (void)forkHandled;
    auto watch = std::unique_ptr<FolderWatch>(new FolderWatch);
    if (!watch->Open()) {
      tRefused = true;
      return nullptr;
    }
    tWatch = std::move(watch);
    return tWatch.get();
  }

  // Whether this thread's reads go through a working watch.
  static bool Working() { return tWatch && !tWatch->broken_; }

  ~FolderWatch() {
    if (sqes_ != MAP_FAILED) ::munmap(sqes_, sqesBytes_);
    if (rings_ != MAP_FAILED) ::munmap(rings_, ringsBytes_);
    if (ring_ >= 0) ::close(ring_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The id of the state now: a new one whenever something was noted.
  uint64_t Id() const { return id_; }
  // Nothing noted since the last Settle.
  bool Quiet() const { return __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE) == *cqHead_; }
  // Takes in what was noted (then the id changes) and polls again; false when the watch no
  // longer works.
  bool Settle() {
    if (broken_) return false;
    if (armed_ && Quiet()) return true;
    id_ = ++gLastWatchId;
    // A watch may have ended with what was noted (its folder gone): each is made again.
    watched_.clear();
    {
      // Notes another thread takes away were seen by its poll; this one is made after them.
      auto& notes = SharedNotes();
      std::lock_guard lock(notes.mutex);
      if (notes.fd != notes_) return Break();  // a child's copy of its parent's watch
      char buffer[4096];
      while (::read(notes_, buffer, sizeof buffer) > 0) {
      }
      if (errno != EAGAIN) return Break();
    }
    // Completions: each one a poll that ended, successfully or not; either way it is made anew.
    __atomic_store_n(cqHead_, __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    armed_ = false;
    const unsigned tail = *sqTail_;
    const unsigned index = tail & *sqMask_;
    io_uring_sqe& entry = sqes_[index];
    std::memset(&entry, 0, sizeof entry);
    entry.opcode = IORING_OP_POLL_ADD;
    entry.fd = notes_;
    entry.poll32_events = POLLIN;
    sqArray_[index] = index;
    __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
    if (::syscall(__NR_io_uring_enter, ring_, 1, 0, 0, nullptr, 0) != 1) return Break();
    armed_ = true;
    return true;
  }
  // Watches the file at `path` and its folder from now on; false when the folder cannot be
  // watched (it is missing). The file is watched too where it exists, for changes made through
  // another name of it.
  bool Watch(const std::filesystem::path& path) {
    if (broken_) return false;
    if (std::find(watched_.begin(), watched_.end(), path.native()) != watched_.end()) return true;
    constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(notes_, path.parent_path().c_str(), kChanges | IN_ONLYDIR) < 0)
      return false;
    ::inotify_add_watch(notes_, path.c_str(), kChanges);
    watched_.push_back(path.native());
    return true;
  }

 private:
  // A thread looks at files this often through system calls before it sets up a watch: most
  // threads read a file a few times, the pollers on every turn.
  static constexpr unsigned kLooksBeforeWatching = 64;
  static thread_local std::unique_ptr<FolderWatch> tWatch;
  static thread_local unsigned tLooks;
  static thread_local bool tRefused;

  FolderWatch() = default;

  bool Open() {
    {
      auto& notes = SharedNotes();
      std::lock_guard lock(notes.mutex);
      if (notes.fd < 0) notes.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      notes_ = notes.fd;
    }
    if (notes_ < 0) return false;
    io_uring_params params{};
    ring_ = static_cast<int>(::syscall(__NR_io_uring_setup, 2, &params));
    if (ring_ < 0 || !(params.features & IORING_FEAT_SINGLE_MMAP)) return false;
    ringsBytes_ = std::max(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                           params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    rings_ = ::mmap(nullptr, ringsBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_,
                    IORING_OFF_SQ_RING);
    if (rings_ == MAP_FAILED) return false;
    sqesBytes_ = params.sq_entries * sizeof(io_uring_sqe);
    sqes_ = static_cast<io_uring_sqe*>(::mmap(nullptr, sqesBytes_, PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_SQES));
    if (sqes_ == MAP_FAILED) return false;
    auto* base = static_cast<char*>(rings_);
    sqTail_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    sqMask_ = reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    sqArray_ = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    cqHead_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    cqTail_ = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    return Settle();
  }
  bool Break() {
    broken_ = true;
    return false;
  }

  int notes_ = -1;  // the shared inotify descriptor, not owned
  int ring_ = -1;
  void* rings_ = MAP_FAILED;
  size_t ringsBytes_ = 0;
  io_uring_sqe* sqes_ = static_cast<io_uring_sqe*>(MAP_FAILED);
  size_t sqesBytes_ = 0;
  unsigned* sqTail_ = nullptr;
  unsigned* sqMask_ = nullptr;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  bool armed_ = false;
  bool broken_ = false;
  uint64_t id_ = 0;
  std::vector<std::string> watched_;  // the files watched since the id last changed
};

thread_local std::unique_ptr<FolderWatch> FolderWatch::tWatch;
thread_local unsigned FolderWatch::tLooks = 0;
thread_local bool FolderWatch::tRefused = false;

}  // namespace

bool ThisThreadWatchesStoreFolders() { return FolderWatch::Working(); }

bool EnsureDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !EnsureDir(dir.parent_path()))
    return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(dir, ec);
}

namespace {

// The root the program's threads found last, for the threads that must not read the
// environment. Published again only when it changed, so a look costs one atomic read.
struct SeenRoot {
  std::mutex mutex;
  std::filesystem::path root;
  std::atomic<uint64_t> publications{0};
};
SeenRoot& Seen() {
  static auto* seen = new SeenRoot;  // read by detached threads until the process ends
  return *seen;
}
thread_local bool tTakesRootFromOtherThreads = false;

std::filesystem::path RootFromEnvironment() {
  if (const char* env = std::getenv("ZARN_SIM_ROOT"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / "zarn-sim";
  // The temporary folder is looked up (and checked) once.
  static const auto* fallback = new std::filesystem::path(
      std::filesystem::temp_directory_path() / ("zarn-sim-" + std::to_string(::getuid())));
  return *fallback;
}

// What this thread published last, and the count of publications then: while both hold, the
// root it finds is already the one published.
thread_local std::string tPublished;
thread_local uint64_t tPublishedAt = ~uint64_t{0};

bool PublishedAlready(std::string_view root) {
  return tPublishedAt == Seen().publications.load(std::memory_order_acquire) &&
         tPublished == root;
}

void Publish(const std::filesystem::path& root) {
  if (PublishedAlready(root.native())) return;
  SeenRoot& seen = Seen();
  std::lock_guard lock(seen.mutex);
  if (seen.root.native() != root.native()) {
    seen.root = root;
    seen.publications.fetch_add(1, std::memory_order_acq_rel);
  }
  tPublished = root.native();
  tPublishedAt = seen.publications.load(std::memory_order_acquire);
}

}  // namespace

std::filesystem::path RootLocation() {
  if (tTakesRootFromOtherThreads) {
    std::lock_guard lock(Seen().mutex);
    return Seen().root;
  }
  auto root = RootFromEnvironment();
  Publish(root);
  return root;
}

void TakeRootFromOtherThreads() { tTakesRootFromOtherThreads = true; }

// Looked up on every access, without creating the folder: a read finds no file in a missing
// folder, and the slow paths create it.
std::filesystem::path StoreFile::Path() const { return RootLocation() / relative_; }

const std::filesystem::path& StoreFile::CurrentPath() {
  // Joining the root and the relative path splits both into components: keep the joined path
  // while the root stays the same.
  if (!tTakesRootFromOtherThreads) {
    // The common case, without making a path: the root named in the environment is the one
    // joined and the one this thread published.
    const char* env = std::getenv("ZARN_SIM_ROOT");
    if (env && *env && joinedRoot_ == env && PublishedAlready(env)) return joinedPath_;
  }
  const std::filesystem::path root = RootLocation();
  if (!joinedRoot_.empty() && joinedRoot_ == root.native()) return joinedPath_;
  joinedPath_ = root / relative_;
  joinedRoot_ = root.native();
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
  std::lock_guard guard(mutex_);
  return ReadLocked(known, content);
}

std::optional<std::shared_ptr<const void>> StoreFile::ReadParsedAny(Parser parse,
                                                                     uint64_t* version) {
  std::lock_guard guard(mutex_);
  std::string content;
  const auto now = ReadLocked(parsedVersion_, content);
  if (!now) return std::nullopt;
  if (*now != parsedVersion_) {
    parsed_ = parse(content);
    parsedVersion_ = *now;
  }
  if (version) *version = *now;
  return parsed_;
}

std::optional<uint64_t> StoreFile::ReadLocked(uint64_t known, std::string& content) {
  content.clear();
  // The folders are only needed to read the file again: a file that is there has them.
  const auto& path = CurrentPath();
  // Nothing changed in the file's folder since this thread last looked at it under its watch:
  // the file is as it was then.
  FolderWatch* const watch = FolderWatch::ForThisThread();
  if (watch != nullptr && watchId_ == watch->Id() && watch->Quiet() &&
      (readFd_ >= 0 ? path.native() == cachedPath_.native()
                    : path.native() == absentPath_.native())) {
    if (version_ != known) content = cached_;
    return version_;
  }
  // The look below counts under the watch only when the folder was watched before it.
  watchId_ = 0;
  const uint64_t watched =
      watch != nullptr && watch->Settle() && watch->Watch(path) ? watch->Id() : 0;
  const auto result = LookUnlessVersion(path, known, content);
  if (result) watchId_ = watched;
  return result;
}

std::optional<uint64_t> StoreFile::LookUnlessVersion(const std::filesystem::path& path,
                                                     uint64_t known, std::string& content) {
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
    version_ = ++gLastVersion;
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
