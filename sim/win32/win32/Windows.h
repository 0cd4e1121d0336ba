#pragma once

// Every declaration of the Windows user-mode API stand-in.

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Types.h"
