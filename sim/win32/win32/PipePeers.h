#pragma once
// Pipe peers: who is at the client end of a connected local socket, as the kernel recorded it
// when the connection was made (SO_PEERCRED), never as the client claims. A pipe handle is the
// socket's descriptor (PipeHandle). The client's session comes from the process table (a process
// the stand-in did not start is in the console session), but only for a client running as root,
// as this process's account or as the account the signed-in users' processes run as (the owner
// of the stand-in's root): any other account has no session here, and the session call fails
// with ERROR_ACCESS_DENIED.
#include <sys/types.h>

#include <cstdint>

#include "win32/Types.h"

namespace win32 {

inline HANDLE PipeHandle(intptr_t descriptor) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(descriptor));
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId);
BOOL GetNamedPipeClientSessionId(HANDLE pipe, ULONG* clientSessionId);
// Not a Windows call: the POSIX account of the client, read where Windows would read the
// client's token.
BOOL GetNamedPipeClientUserId(HANDLE pipe, uid_t* clientUserId);

}  // namespace win32
