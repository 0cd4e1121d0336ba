// The engine headers every source of the library needs; precompiled once.
#pragma once

#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_error.h"
#include "rtc_base/thread.h"
