/*
 * Wraps POSIX calls for paths, file status, directory listing, creation and recursive deletion,
 * and reports failed system calls through return values. ListFiles draws full paths from
 * DirectoryIterator, cuts them back to names for matching and reads the status of those that
 * match. Modes for new directories and for chmod pass through one mask. TempDirectory records
 * ownership in its path: a non-empty path is a directory it must remove, using the same recursion
 * as an explicit deletion.
 */
#include "zarn/base/FileSystem.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "zarn/base/ProcessHelpers.h"

namespace zarn {
namespace {

constexpr mode_t kPermissionBits = 0777;

// Keeps the nine permission bits, which drops set-user-ID, set-group-ID and sticky, then clears
// write for others: 0777 becomes 0775.
mode_t SafeMode(int32_t mode) {
  return static_cast<mode_t>(mode) & kPermissionBits & ~static_cast<mode_t>(S_IWOTH);
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// Removes the directory `name` under the open directory `parentFd`. Opening with O_NOFOLLOW and
// working relative to the open descriptors keeps a link swapped in meanwhile from redirecting the
// deletion elsewhere.
bool RemoveTreeAt(int parentFd, const char* name) {
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns the descriptor and closedir closes it; only after a failure must it
  // be closed by hand.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool removed = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    // An entry whose status cannot be read is passed over. If it has vanished nothing is lost; if
    // it is still there, the directory is not empty and its removal at the end fails.
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    removed =
        S_ISDIR(st.st_mode) ? RemoveTreeAt(fd, entry->d_name) : unlinkat(fd, entry->d_name, 0) == 0;
    if (!removed) break;
  }
  closedir(dir);
  // The directory itself goes last, since the system removes only empty ones.
  return removed && unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

std::string PathJoin(const std::string& directory, const std::string& name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory).append(1, '/').append(name);
  return path;
}

std::string GetFileBaseName(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool GetFileInfo(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  info.name = GetFileBaseName(path);
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = TimeVal(static_cast<int64_t>(st.st_mtim.tv_sec), 0);
  info.accessed = TimeVal(static_cast<int64_t>(st.st_atim.tv_sec), 0);
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DirectoryIterator::DirectoryIterator(std::string directory) : directory_(std::move(directory)) {}

DirectoryIterator::~DirectoryIterator() {
  if (dir_) closedir(dir_);
}

bool DirectoryIterator::Next(std::string& path) {
  if (!opened_) {
    // Set before the attempt, so a directory that could not be opened is not tried again on later
    // calls.
    opened_ = true;
    dir_ = opendir(directory_.c_str());
  }
  if (!dir_) return false;
  while (const dirent* entry = readdir(dir_)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    path = PathJoin(directory_, entry->d_name);
    return true;
  }
  return false;
}

std::vector<FileInfo> ListFiles(const std::string& directory, const std::string& prefix,
                                const std::string& suffix) {
  std::vector<FileInfo> files;
  DirectoryIterator it(directory);
  std::string path;
  while (it.Next(path)) {
    const std::string name = GetFileBaseName(path);
    // Keeps the subtraction for the suffix below from wrapping around. Prefix and suffix may
    // overlap: the name "log" matches when both are "log".
    if (name.size() < prefix.size() || name.size() < suffix.size()) continue;
    const std::string_view view(name);
    if (!EqualIgnoringCase(view.substr(0, prefix.size()), prefix)) continue;
    if (!EqualIgnoringCase(view.substr(name.size() - suffix.size()), suffix)) continue;
    FileInfo info;
    if (GetFileInfo(path, info)) files.push_back(std::move(info));
  }
  return files;
}

bool CreateDirectories(const std::string& path, int32_t mode) {
  if (path.empty()) return true;
  struct stat st {};
  // Whatever exists under this name counts, even a plain file or a dangling link, because lstat
  // does not follow links. If a plain file stands where a parent is needed, the mkdir below it
  // fails.
  if (lstat(path.c_str(), &st) == 0) return true;
  const size_t cut = path.rfind('/');
  const std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
  // Parents are made first: "a/b/c" recurses to "a/b", then "a", then the empty path, which ends
  // the recursion.
  if (!CreateDirectories(parent, mode)) return false;
  // Several processes share the log directory; one that loses the race to create it is fine.
  return mkdir(path.c_str(), SafeMode(mode)) == 0 || errno == EEXIST;
}

bool SetFilePermissions(const std::string& path, int32_t mode) {
  return chmod(path.c_str(), SafeMode(mode)) == 0;
}

std::string SanitizeFileName(const std::string& name) {
  static constexpr std::string_view kTokens[] = {".", "..", ":", "*",   "?",   "\\",  "/",   "\"",
                                                 "<", ">",  "|", "LPT", "CON", "COM", "PRN", "AUX"};
  std::string result = name;
  for (const std::string_view token : kTokens) {
    size_t at = 0;
    // The replacement "_" occurs in no token, so one pass per token is enough and the search can
    // resume right after it. "LPT1AUXPRNCOM" becomes "_1AUXPRNCOM", then "_1AUXPRN_", "_1AUX__"
    // and finally "_1___".
    while ((at = result.find(token, at)) != std::string::npos) {
      result.replace(at, token.size(), "_");
      at += 1;
    }
  }
  return result;
}

bool RemoveDirectoryRecursive(const std::string& directory) {
  if (directory.empty()) return false;
  // AT_FDCWD makes a relative path start at the working directory; an absolute path ignores it.
  return RemoveTreeAt(AT_FDCWD, directory.c_str());
}

TempDirectory::~TempDirectory() {
  if (!path_.empty()) RemoveDirectoryRecursive(path_);
}

bool TempDirectory::Create() {
  if (!path_.empty()) RemoveDirectoryRecursive(std::exchange(path_, {}));
  return CreateWithPrefix("tmp");
}

bool TempDirectory::CreateWithPrefix(const std::string& /*prefix*/) {
  path_.clear();
  // Without a temporary directory the pattern would be relative to the working directory.
  const std::string temp = GetTempDirectory();
  if (temp.empty()) return false;
  // The temporary directory already ends with its separator. mkdtemp picks a name nobody holds
  // and makes the directory 0700 in one step, so no one else can slip in between.
  std::string pattern = temp + "zarn-XXXXXX";
  // mkdtemp overwrites the six X's in place, so the string must be writable. The path is stored
  // only after success, so a failed attempt leaves the destructor nothing to delete.
  if (!::mkdtemp(pattern.data())) return false;
  path_ = std::move(pattern);
  return true;
}

}  // namespace zarn
