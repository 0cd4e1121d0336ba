#pragma once

// Every declaration of the Windows user-mode API stand-in.

#include "win32/Accounts.h"
#include "win32/DataProtection.h"
#include "win32/Desktops.h"
#include "win32/Devices.h"
#include "win32/Errors.h"
#include "win32/Files.h"
#include "win32/Handles.h"
#include "win32/Input.h"
#include "win32/Loader.h"
#include "win32/Messages.h"
#include "win32/Power.h"
#include "win32/Processes.h"
#include "win32/Registry.h"
#include "win32/Rpc.h"
#include "win32/Security.h"
#include "win32/Sessions.h"
#include "win32/Sync.h"
#include "win32/SystemInfo.h"
#include "win32/Time.h"
#include "win32/Types.h"
