#pragma once

#include <functional>
#include <string>

namespace zarn {

// On Linux a pipe name is a socket file in one folder of the account that runs the servers:
// $ZARN_PIPE_DIR when set, else "zarn-pipes" in $XDG_RUNTIME_DIR, else "zarn-pipes-<uid>" in the
// temporary folder. The folder is owner-only (0700); once a pipe open to every local account
// listens there it also lets others reach a known name (0711), never list or create. Sockets of
// other pipes are owner-only files.
std::string LocalPipeDirectory();

// The socket path a client connects to. Empty, with `error` set, when the name is not a plain
// file name or the folder is not a private folder of this account or of root.
std::string LocalPipeClientPath(const std::string& name, std::string& error);

// Prepares the folder for a server on `name` and runs `listen` with the socket path, holding the
// folder's lock so that servers starting at once never remove each other's socket. A socket file
// already at the path is removed first only when no server answers on it (left behind by a
// server that died); a live one makes this fail without calling `listen`. False, with `error`
// set, when the name, the folder or a live server stops it, or when `listen` returns false.
bool ListenOnLocalPipe(const std::string& name, bool world_access,
                       const std::function<bool(const std::string& path)>& listen,
                       std::string& error);

}  // namespace zarn
