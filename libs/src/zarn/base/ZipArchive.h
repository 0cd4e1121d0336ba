#pragma once

#include <string>

#include <zip.h>

namespace zarn {

// Helpers that add the file system's contents to a libzip archive the caller opened for writing
// (and later closes with zip_close, which is when the data is read and compressed).

// Adds the file at `path` as the entry `name` ("/" separated), deflated at level 6 with the
// file's size and modification time as they are now. The file is opened here and kept open
// until the archive is closed or discarded, so a file that another process keeps appending to
// (a log file) is stored with the size measured now, and one that is removed meanwhile is still
// stored whole. On failure sets the archive's error (ZIP_ER_READ when the file's status cannot
// be read, ZIP_ER_OPEN when it cannot be opened, each with errno) and returns false.
bool ZipAddFile(zip_t* archive, const std::string& name, const std::string& path);

// Adds the entries of the directory `path` under the folder `folder` (its own entry "folder/"
// first; no folder entry and no prefix when empty), descending into subdirectories only when
// `recursive`. Only regular files and directories are packed, and links are never followed:
// a symbolic link (to a file or a folder) or a special file (pipe, socket, device) is skipped
// with a WARN line, and a file replaced by one of them after the listing is refused. Entries
// that cannot be added are logged on the component "zip" and skipped. False only when the
// folder entry cannot be added.
bool ZipAddDirectory(zip_t* archive, const std::string& folder, const std::string& path,
                     bool recursive);

}  // namespace zarn
