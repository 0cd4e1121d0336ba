#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/TimeVal.h"

namespace zarn {

// Joins a directory and a name with one separator, without looking at separators already there
// (an empty directory gives "/name", a directory ending in "/" a doubled separator).
std::string PathJoin(const std::string& directory, const std::string& name);

// The text after the last "/", else after the last "\", else the whole path.
std::string GetFileBaseName(const std::string& path);

// One file's status: its name without the directory, size in bytes, and the times of last
// modification and access in whole seconds since 1970 (microseconds 0).
struct FileInfo {
  std::string name;
  int64_t size = 0;
  TimeVal modified;
  TimeVal accessed;
};

// Reads the status of `path` (following links). On failure returns false and leaves `info`
// unchanged.
bool GetFileInfo(const std::string& path, FileInfo& info);

// True when `path` (following links) can be examined and is a directory; false for a file, a
// missing path or one that cannot be examined.
bool IsDirectory(const std::string& path);

// Walks the entries of one directory, files and subdirectories alike, in the order the system
// gives them, skipping "." and "..".
class DirectoryIterator {
 public:
  explicit DirectoryIterator(std::string directory);
  ~DirectoryIterator();
  DirectoryIterator(const DirectoryIterator&) = delete;
  DirectoryIterator& operator=(const DirectoryIterator&) = delete;

  // Stores the next entry's full path (the directory joined with its name) and returns true;
  // returns false when the directory cannot be read or has no more entries.
  bool Next(std::string& path);

 private:
  std::string directory_;
  DIR* dir_ = nullptr;
  bool opened_ = false;
};

// The entries of `directory` whose names begin with `prefix` and end with `suffix`, both
// compared without regard to ASCII case; an empty prefix or suffix matches every name. Entries
// whose status cannot be read are left out.
std::vector<FileInfo> ListFiles(const std::string& directory, const std::string& prefix,
                                const std::string& suffix);

// Creates a directory and its missing parents with the permission bits `mode` (lowered by the
// process umask; the write bit for others is never set). An empty or existing path counts as
// created.
bool CreateDirectories(const std::string& path, int32_t mode);

// Sets the permission bits of a file or directory to `mode` (owner, group and others, in octal
// 0777 form). The write bit for others is always cleared: nothing made here is world-writable.
bool SetFilePermissions(const std::string& path, int32_t mode);

// The name with every ".", "..", ":", "*", "?", "\\", "/", "\"", "<", ">", "|", "LPT", "CON",
// "COM", "PRN" and "AUX" replaced by "_", token by token in that order, case-sensitively. Nothing
// of a name that went through here can leave its directory or name a device.
std::string SanitizeFileName(const std::string& name);

// Deletes a directory with everything below it. Entries are examined without following links: a
// link is deleted itself, never what it points to, and a link given as `directory` is refused.
// Stops at the first entry that cannot be deleted and answers false, leaving the directory.
bool RemoveDirectoryRecursive(const std::string& directory);

// Holds one fresh directory under the temporary directory, made atomically with a random name
// and only the owner's access, and removes it with its content when destroyed unless Release
// took it first.
class TempDirectory {
 public:
  TempDirectory() = default;
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  // Removes a held directory, then makes a new one.
  bool Create();
  // Forgets a held directory (it stays on disk) and makes "zarn-XXXXXX" in the temporary
  // directory; the prefix is not part of the name. False, holding nothing, when the temporary
  // directory is unknown or the directory could not be made.
  bool CreateWithPrefix(const std::string& prefix);
  const std::string& Path() const { return path_; }
  // Hands the directory over: it outlives the holder, which then holds nothing.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

}  // namespace zarn
