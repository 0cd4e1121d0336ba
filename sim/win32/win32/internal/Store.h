#pragma once

// Files under $ZARN_SIM_ROOT that processes share. Readers take a shared flock on <file>.lock
// and re-read when the file's inode, size or modification time changed; writers take it
// exclusively, write a temporary file, fsync it and rename it over the old one, so a writer
// killed midway leaves the old file whole. Folders are created 0700, files 0600.
//
// A look at a file that did not change takes no lock: a reader keeps the file it read open and
// looks at it through that descriptor (a file replaced or removed, also with its folders, has no
// name left); a file still missing takes one stat. A thread that reads often watches the files'
// folders (inotify, its readiness polled through an io_uring, whose completions the kernel posts
// into memory before the thread next returns from the kernel), and looks at nothing while no
// change was noted: a change by any process is seen once this thread learnt of anything that
// happened after it through the kernel, as waiting for the changer does. A change made by
// another thread of this process with no system call of this thread's in between may take until
// the thread is next interrupted (the kernel signals it at once). A folder renamed away with the
// file in it and another put in its place is not seen: nothing does that to the root.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace win32::detail {

// Where sim::Root() is, without creating it.
std::filesystem::path RootLocation();

// For a thread of the stand-in's own that runs beside the program's threads: from now on, this
// thread never reads the environment (a getenv racing a setenv on another thread can read freed
// memory); its RootLocation() is the one the program's threads found last.
void TakeRootFromOtherThreads();

// Whether this thread's reads look at files only after a change was noted (see above): false
// until it has read a few times, and where the system offers no such watch.
bool ThisThreadWatchesStoreFolders();

// Creates the folder and its parents owner-only; false on failure.
bool EnsureDir(const std::filesystem::path& dir);

class StoreFile {
 public:
  // `relative` is a path under the root; the root is looked up on every access, so the file
  // follows a test's ZARN_SIM_ROOT.
  explicit StoreFile(std::filesystem::path relative) : relative_(std::move(relative)) {}
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  std::filesystem::path Path() const;
  // The content, empty when the file does not exist; nullopt when it cannot be read.
  std::optional<std::string> Read();
  // The content's version in this process: a new one whenever the content may have changed (the
  // file was replaced, by any process, or written here), 0 while the file does not exist. The
  // content goes to `content` only when the version is not `known`, so a reader that keeps what
  // it made of a version neither copies nor parses it again. nullopt when it cannot be read.
  std::optional<uint64_t> ReadUnlessVersion(uint64_t known, std::string& content);
  // What `Parse` made of the content now, parsed again only when its version changed, and the
  // version in `version` when given; nullopt when the file cannot be read. Every reader of one
  // file passes the same parser: the one parsed form is kept with the file, so that a reader
  // who finds it current takes no other lock.
  template <class T, std::shared_ptr<const T> (*Parse)(const std::string& content)>
  std::optional<std::shared_ptr<const T>> ReadParsed(uint64_t* version = nullptr) {
    auto parsed = ReadParsedAny(
        [](const std::string& content) -> std::shared_ptr<const void> { return Parse(content); },
        version);
    if (!parsed) return std::nullopt;
    return std::static_pointer_cast<const T>(std::move(*parsed));
  }
  // Read-modify-write under the exclusive lock: `change` gets the current content (empty when
  // absent) and edits it; returning false leaves the file untouched and Update returns false,
  // as it does on I/O errors.
  bool Update(const std::function<bool(std::string& content)>& change);

 private:
  using Parser = std::shared_ptr<const void> (*)(const std::string& content);
  std::optional<std::shared_ptr<const void>> ReadParsedAny(Parser parse, uint64_t* version);
  // ReadUnlessVersion with mutex_ held.
  std::optional<uint64_t> ReadLocked(uint64_t known, std::string& content);
  // Drops the kept content's path and descriptor (with mutex_ held).
  void Forget();
  // ReadUnlessVersion's look at the file at `path` (with mutex_ held).
  std::optional<uint64_t> LookUnlessVersion(const std::filesystem::path& path, uint64_t known,
                                            std::string& content);
  // Path() under `mutex_`, kept while the root stays the same.
  const std::filesystem::path& CurrentPath();

  std::filesystem::path relative_;
  std::mutex mutex_;
  std::string joinedRoot_;  // empty: not kept
  std::filesystem::path joinedPath_;
  std::filesystem::path cachedPath_;
  int readFd_ = -1;                   // the file read into cached_, open while cachedPath_ is set
  std::filesystem::path absentPath_;  // where the file was found missing at the last look
  uint64_t inode_ = 0, size_ = 0;
  int64_t mtime_ = -1;
  std::string cached_;
  uint64_t version_ = 0;
  uint64_t watchId_ = 0;  // the id of the reading thread's watch the last look was made under
  std::shared_ptr<const void> parsed_;     // what ReadParsed made of the content
  uint64_t parsedVersion_ = ~uint64_t{0};  // of that content; no version is all ones
};

}  // namespace win32::detail
