#include "zarn/base/ZipArchive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "zarn/base/FileSystem.h"
#include "zarn/base/Logger.h"

namespace zarn {
namespace {

constexpr zip_uint32_t kCompressionLevel = 6;

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const component =
      new LogComponentPtr(Logger::Instance()->CreateComponent("zip", {}));
  return **component;
}

// The data of one entry: an open file read at its own offsets up to the size measured when the
// entry was added. libzip calls it while the archive is written and frees it afterwards.
class FileEntrySource {
 public:
  FileEntrySource(int fd, zip_uint64_t size, time_t modified)
      : fd_(fd), size_(size), modified_(modified) {
    zip_error_init(&error_);
  }
  ~FileEntrySource() {
    close(fd_);
    zip_error_fini(&error_);
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<FileEntrySource*>(state)->Handle(data, length, cmd);
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (stat == nullptr) return -1;
        zip_stat_init(stat);
        stat->size = size_;
        stat->mtime = modified_;
        stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t offset =
            zip_source_seek_compute_offset(offset_, size_, data, length, &error_);
        if (offset < 0) return -1;
        offset_ = static_cast<zip_uint64_t>(offset);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset_);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Open, read, close, stat, error, free, seek, tell and supports.
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Reads at most up to the measured size; a file that shrank since then ends early, and the
  // entry is stored with what was there.
  zip_int64_t Read(char* data, zip_uint64_t length) {
    const zip_uint64_t count = std::min(length, size_ - offset_);
    zip_uint64_t done = 0;
    while (done < count) {
      const ssize_t got = pread(fd_, data + done, count - done, static_cast<off_t>(offset_ + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        zip_error_set(&error_, ZIP_ER_READ, errno);
        return -1;
      }
      if (got == 0) break;
      done += static_cast<zip_uint64_t>(got);
    }
    offset_ += done;
    return static_cast<zip_int64_t>(done);
  }

  const int fd_;
  const zip_uint64_t size_;
  const time_t modified_;
  zip_uint64_t offset_ = 0;
  zip_error_t error_;
};

// Adds the open file `fd` (taken over) as the entry `name`, with its size and modification
// time as they are now.
bool AddOpenFile(zip_t* archive, const std::string& name, int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    zip_error_set(zip_get_error(archive), ZIP_ER_READ, errno);
    close(fd);
    return false;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  const zip_uint64_t size = end > 0 ? static_cast<zip_uint64_t>(end) : 0;

  auto* state = new FileEntrySource(fd, size, status.st_mtime);
  zip_source_t* source = zip_source_function(archive, &FileEntrySource::Callback, state);
  if (source == nullptr) {
    delete state;
    return false;
  }
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);  // frees the state too
    return false;
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, kCompressionLevel);
  zip_file_set_mtime(archive, entry, status.st_mtime, 0);
  return true;
}

// Adds `path` only when it is still a regular file when opened: a link or a pipe put in its
// place after the folder was listed is refused.
bool AddRegularFileNoFollow(zip_t* archive, const std::string& name, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    zip_error_set(zip_get_error(archive), ZIP_ER_OPEN, errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    zip_error_set(zip_get_error(archive), ZIP_ER_OPEN, EINVAL);
    close(fd);
    return false;
  }
  return AddOpenFile(archive, name, fd);
}

}  // namespace

bool ZipAddFile(zip_t* archive, const std::string& name, const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    zip_error_set(zip_get_error(archive), ZIP_ER_READ, errno);
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    zip_error_set(zip_get_error(archive), ZIP_ER_OPEN, errno);
    return false;
  }
  return AddOpenFile(archive, name, fd);
}

bool ZipAddDirectory(zip_t* archive, const std::string& folder, const std::string& path,
                     bool recursive) {
  if (!folder.empty() && zip_dir_add(archive, (folder + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) {
    Log().Log(Logger::Error, "Could not add directory entry into archive");
    return false;
  }
  DirectoryIterator entries(path);
  std::string entryPath;
  while (entries.Next(entryPath)) {
    std::string name =
        folder.empty() ? GetFileBaseName(entryPath) : folder + "\\" + GetFileBaseName(entryPath);
    std::replace(name.begin(), name.end(), '\\', '/');

    // The entry itself is looked at, never what a link points to: whoever can write into the
    // folder must not get another file packed by linking it there.
    struct stat status {};
    if (lstat(entryPath.c_str(), &status) != 0) {
      Log().Log(Logger::Error, "Unable to add file: {}", entryPath);
    } else if (S_ISLNK(status.st_mode)) {
      Log().Log(Logger::Warn, "Skipping symbolic link: {}", entryPath);
    } else if (S_ISDIR(status.st_mode)) {
      if (recursive && !ZipAddDirectory(archive, name, entryPath, recursive)) {
        Log().Log(Logger::Error, "Failed to add directory: {}", entryPath);
      }
    } else if (!S_ISREG(status.st_mode)) {
      // A pipe would block the reader for ever; sockets and devices hold no log.
      Log().Log(Logger::Warn, "Skipping special file: {}", entryPath);
    } else if (!AddRegularFileNoFollow(archive, name, entryPath)) {
      Log().Log(Logger::Error, "Unable to add file: {}", entryPath);
    }
  }
  return true;
}

}  // namespace zarn
